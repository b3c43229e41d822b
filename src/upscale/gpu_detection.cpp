/*
 * Answers both probes with fixed CPU-only values and ignores the context passed in.
 */
#include "upscale/gpu_detection.h"

namespace velmora::upscale {

EngineStatus detect_engine(const AppContext&) { return {false, "CPU only", "cpu"}; }
GpuInfo detect_gpu(const AppContext&) { return {false, false, std::nullopt, std::nullopt, "cpu"}; }

}  // namespace velmora::upscale
