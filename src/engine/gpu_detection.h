#pragma once
// Graphics hardware probes through outside tools; neither ever fails.
#include "engine/app_context.h"
#include "wire/records.h"

namespace velmora::engine {

wire::EngineStatus detect_engine(const AppContext& context);
wire::GpuInfo detect_gpu(const AppContext& context);

}  // namespace velmora::engine
