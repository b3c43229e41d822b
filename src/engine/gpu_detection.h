#pragma once
// Graphics hardware probes through outside tools; neither ever fails. Each tool is ended when
// `cancel` turns true or when it runs longer than its time limit (kProbeLimits); a tool ended so
// has found nothing, and after a cancel no further tool is started.

#include "engine/app_context.h"
#include "platform/cancel_token.h"
#include "wire/records.h"

namespace velmora::engine {

wire::EngineStatus detect_engine(const AppContext& context, platform::CancelToken cancel = {});
wire::GpuInfo detect_gpu(const AppContext& context, platform::CancelToken cancel = {});

}  // namespace velmora::engine
