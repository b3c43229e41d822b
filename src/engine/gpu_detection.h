#pragma once
// Graphics hardware probes through outside tools; neither ever fails.
#include "engine/app_context.h"
#include "wire/records.h"

namespace velmora::upscale {

EngineStatus detect_engine(const AppContext& context);
GpuInfo detect_gpu(const AppContext& context);

}  // namespace velmora::upscale
