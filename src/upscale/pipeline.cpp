#include "upscale/pipeline.h"

namespace velmora::upscale {

Result<UpscaleResult> run_upscale(const AppContext&, UpscaleRequest) { return fail("not implemented"); }

}  // namespace velmora::upscale
