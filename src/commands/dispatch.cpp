#include "commands/dispatch.h"

namespace velmora::commands {

void dispatch(const Host&, std::string_view name, std::string_view, Reply reply) {
    reply(fail("command " + std::string(name) + " not found"));
}

}  // namespace velmora::commands
