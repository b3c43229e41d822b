#include "commands/batch.h"

namespace velmora::commands {

Result<upscale::BatchResult> upscale_batch(const upscale::AppContext&, upscale::BatchRequest) {
    return fail("not implemented");
}

}  // namespace velmora::commands
