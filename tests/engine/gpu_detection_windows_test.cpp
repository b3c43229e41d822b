// The hardware probes reading tools that write CR LF, as Windows programs do.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "engine/gpu_detection.h"
#include "engine/gpu_detection_detail.h"
#include "support/standin_setup.h"

namespace velmora::engine {
namespace {

using test::install_standin;
using test::ScopedEnv;
using test::ScratchDir;
using test::utf8_text;

TEST(GpuProbesWindows, ReadNvidiaSmiWrittenWithCrLf) {
    ScratchDir dir, empty_path;
    ScopedEnv path("PATH", utf8_text(empty_path.path()));
    install_standin(dir.path(), "nvidia-smi", "text_mode=1\nstdout=NVIDIA GeForce RTX 3080, 10240\\nCard B, 4096\\n");
    const AppContext context{std::nullopt, dir.path()};
    EXPECT_EQ(detect_gpu_with(context, {}), (wire::GpuInfo{true, false, "NVIDIA GeForce RTX 3080", 10240, "cuda"}));
    // The card names keep the tool's own line breaks between them.
    EXPECT_EQ(detect_engine(context),
              (wire::EngineStatus{true, "NVIDIA GeForce RTX 3080, 10240\r\nCard B, 4096", "cuda"}));
}

}  // namespace
}  // namespace velmora::engine

#endif
