#include "commands/copy_file.h"

namespace velmora::commands {

Status copy_file(const std::string&, const std::string&) { return fail("not implemented"); }

}  // namespace velmora::commands
