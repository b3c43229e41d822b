#pragma once
#include "base/result.h"
#include "upscale/app_context.h"
#include "upscale/records.h"

namespace velmora::commands {

// Upscales every input in order into one folder; a failed input never ends the batch.
Result<upscale::BatchResult> upscale_batch(const upscale::AppContext& context, upscale::BatchRequest request);

}  // namespace velmora::commands
