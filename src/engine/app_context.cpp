/*
 * Fills both context folders from a single lookup of the executable's folder; without a result
 * both stay empty.
 */
#include "engine/app_context.h"

#include "platform/platform.h"

namespace velmora::engine {

AppContext default_app_context() {
    AppContext context;
    if (auto dir = platform::executable_dir()) {
        context.resource_dir = *dir;
        context.executable_dir = *dir;
    }
    return context;
}

}  // namespace velmora::engine
