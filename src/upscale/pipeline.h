#pragma once
// One image from request to written file.
#include "base/result.h"
#include "engine/app_context.h"
#include "engine/job_control.h"
#include "wire/records.h"

namespace velmora::upscale {

// With a control, the job reports its stages to it and stops when it is cancelled: then it fails
// with kCancelledText, has written no output (an existing file stays as it was) and has removed
// its temporary folder. It throws nothing: an exception inside is its failure text.
Result<wire::UpscaleResult> run_upscale(const engine::AppContext& context, wire::UpscaleRequest request,
                                        engine::JobControl* control = nullptr);

}  // namespace velmora::upscale
