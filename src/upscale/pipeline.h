#pragma once
// One image from request to written file.
#include "base/result.h"
#include "upscale/app_context.h"
#include "upscale/records.h"

namespace velmora::upscale {

Result<UpscaleResult> run_upscale(const AppContext& context, UpscaleRequest request);

}  // namespace velmora::upscale
