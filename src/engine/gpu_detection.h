#pragma once
// Graphics hardware probes through outside tools; neither ever fails. Each tool is ended when
// `cancel` turns true or when it runs longer than its time limit (kProbeLimits); a tool ended so
// has found nothing, and after a cancel no further tool is started.
#include <atomic>

#include "engine/app_context.h"
#include "wire/records.h"

namespace velmora::engine {

wire::EngineStatus detect_engine(const AppContext& context, const std::atomic<bool>* cancel = nullptr);
wire::GpuInfo detect_gpu(const AppContext& context, const std::atomic<bool>* cancel = nullptr);

}  // namespace velmora::engine
