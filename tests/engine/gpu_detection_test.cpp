#include "engine/gpu_detection.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/gpu_detection_detail.h"
#include "support/standin_setup.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using test::install_standin;
using test::ScopedEnv;
using test::ScratchDir;
using Behaviour = std::optional<std::string>;  // none: the tool is not installed

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Tools beside the program (found first), an empty PATH and no Vulkan manifest folders.
struct Tools {
    ScratchDir dir;
    // Declared before path, whose initialiser uses it. Members are destroyed in reverse, so the
    // folder also outlives the changed PATH.
    ScratchDir empty_path;
    ScopedEnv path{"PATH", empty_path.path().string()};
    AppContext context{std::nullopt, dir.path()};

    // An empty string is not the same as no behaviour: it installs a tool that prints nothing and
    // exits with 0, while nullopt leaves the tool absent.
    void put(const std::string& name, const Behaviour& behaviour) {
        if (behaviour) install_standin(dir.path(), name, *behaviour);
    }
    // The empty folder list keeps manifest files installed on this machine from reporting Vulkan.
    wire::GpuInfo detect_gpu() const { return detect_gpu_with(context, {}); }
};

TEST(DetectGpu, ReadsNameAndMemoryFromTheFirstLineOfNvidiaSmi) {
    struct Case {
        Behaviour nvidia_smi;
        bool has_cuda;
        // Absent and empty differ: ", 8192" gives an empty name with has_cuda true, whereas a
        // blank first line gives no name and no CUDA.
        std::optional<std::string> gpu_name;
        std::optional<std::uint64_t> vram_mb;
    };
    // The first comma-separated field is the name, the second the memory, and both lose
    // surrounding white space, Unicode spaces included. A memory field that is not a plain number
    // costs the memory but not the card: one leading plus is accepted; a minus, an inner space or
    // a hex prefix is not. 18446744073709551615 is 2^64 - 1, the largest uint64_t, so one more
    // overflows and leaves no value. The two bytes of a cut-off three-byte character become a
    // single U+FFFD. A failed exit discards output that would otherwise parse.
    const Case cases[] = {
        {"stdout=NVIDIA GeForce RTX 3080, 10240\\n", true, "NVIDIA GeForce RTX 3080", 10240},
        {"stdout=Card A, 8192\\nCard B, 4096\\n", true, "Card A", 8192},
        {"stdout=Card A, 1024\\r\\nCard B, 4096\\r\\n", true, "Card A", 1024},
        {"stdout=Card, [N/A]\\n", true, "Card", std::nullopt},
        {"stdout=, 8192\\n", true, "", 8192},
        {"stdout=Card, +8192", true, "Card", 8192},
        {"stdout=Card, ++8192", true, "Card", std::nullopt},
        {"stdout=Card, +", true, "Card", std::nullopt},
        {"stdout=Card, -1", true, "Card", std::nullopt},
        {"stdout=Card, 8 192", true, "Card", std::nullopt},
        {"stdout=Card, 0x10", true, "Card", std::nullopt},
        {"stdout=Card,", true, "Card", std::nullopt},
        {"stdout=Card, 18446744073709551615", true, "Card", 18446744073709551615ull},
        {"stdout=Card, 18446744073709551616", true, "Card", std::nullopt},
        {"stdout=Card, 00042, extra, 7", true, "Card", 42},
        {"stdout=  Card  \\n", true, "Card", std::nullopt},
        {"stdout=Bad\\xffName\\xe2\\x82, 5\\n", true, "Bad\xEF\xBF\xBDName\xEF\xBF\xBD", 5},
        {"stdout=\\xc2\\xa0Card\\xe3\\x80\\x80,\\xe2\\x80\\x83 7\\n", true, "Card", 7},
        {"stdout=\\nCard, 1\\n", false, std::nullopt, std::nullopt},
        {"stdout= \\t \\r\\n", false, std::nullopt, std::nullopt},
        {"", false, std::nullopt, std::nullopt},
        {"exit=9\nstdout=Card, 1\\n", false, std::nullopt, std::nullopt},
        {"signal=9\nstdout=Card, 1\\n", false, std::nullopt, std::nullopt},
        {std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nvidia_smi.value_or("(not installed)"));
        Tools tools;
        tools.put("nvidia-smi", c.nvidia_smi);
        const wire::GpuInfo expected{c.has_cuda, false, c.gpu_name, c.vram_mb, c.has_cuda ? "cuda" : "cpu"};
        EXPECT_EQ(tools.detect_gpu(), expected);
    }
}

TEST(DetectGpu, FindsVulkanThroughVulkaninfoOrTheFirstManifestFolderWithAnEntry) {
    enum Folder { missing, empty, with_file, with_folder, is_file };
    struct Case {
        const char* name;
        Behaviour vulkaninfo;
        std::vector<Folder> folders;
        bool has_vulkan;
    };
    // Exit status 0 from vulkaninfo settles it whatever is printed. If it fails or is absent, the
    // folders decide: one entry in one of them is enough, and a subfolder counts as an entry. The
    // row with exit=1 and {empty, empty, with_file} is true through its third folder.
    const Case cases[] = {
        {"vulkaninfo ok", "", {missing, missing, missing}, true},
        {"vulkaninfo ok, noisy", "stdout=GPU0\\nstderr=warning", {}, true},
        {"vulkaninfo fails", "exit=1", {missing, missing, missing}, false},
        {"second folder has a file", std::nullopt, {missing, with_file, missing}, true},
        {"third folder has a file", "exit=1", {empty, empty, with_file}, true},
        {"a subfolder is an entry", std::nullopt, {with_folder, missing, missing}, true},
        {"empty folders", std::nullopt, {empty, empty, empty}, false},
        {"a file is no folder", std::nullopt, {is_file, missing, missing}, false},
        {"nothing at all", std::nullopt, {missing, missing, missing}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tools tools;
        tools.put("vulkaninfo", c.vulkaninfo);
        ScratchDir manifests;
        std::vector<fs::path> dirs;
        // A missing folder is not created, yet its path is still handed over; is_file puts a plain
        // file at the folder's own path.
        for (std::size_t i = 0; i < c.folders.size(); ++i) {
            const fs::path dir = manifests / ("icd" + std::to_string(i));
            if (c.folders[i] == empty || c.folders[i] == with_file || c.folders[i] == with_folder) {
                fs::create_directories(dir);
            }
            if (c.folders[i] == with_file) test::write_text(dir / "nvidia_icd.json", "{}");
            if (c.folders[i] == with_folder) fs::create_directories(dir / "sub");
            if (c.folders[i] == is_file) test::write_text(dir, "{}");
            dirs.push_back(dir);
        }
        const wire::GpuInfo info = detect_gpu_with(tools.context, dirs);
        const wire::GpuInfo expected{false, c.has_vulkan, std::nullopt, std::nullopt, c.has_vulkan ? "vulkan" : "cpu"};
        EXPECT_EQ(info, expected);
    }
}

TEST(DetectGpu, RecommendsCudaOverVulkanAndPassesTheExactArguments) {
    Tools tools;
    const auto nvidia_log = tools.dir / "nvidia.args";
    const auto vulkan_log = tools.dir / "vulkan.args";
    // Both tools answer here, so has_cuda and has_vulkan are both true: finding CUDA does not
    // spare the Vulkan probe, it just wins the recommendation.
    tools.put("nvidia-smi", "stdout=Card, 1\nargs_log=" + nvidia_log.string());
    tools.put("vulkaninfo", "args_log=" + vulkan_log.string());
    EXPECT_EQ(tools.detect_gpu(), (wire::GpuInfo{true, true, "Card", 1, "cuda"}));
    // Asking for nounits matters to the parsing, as a memory field like "10240 MiB" would not be a
    // plain number.
    EXPECT_EQ(read_text(nvidia_log), "--query-gpu=name,memory.total\n--format=csv,noheader,nounits\n\n");
    EXPECT_EQ(read_text(vulkan_log), "--summary\n\n");
}

TEST(DetectEngine, TakesTheFirstProbeThatSucceeds) {
    struct Case {
        const char* name;
        Behaviour nvidia_smi;
        Behaviour vulkaninfo;
        Behaviour engine;
        wire::EngineStatus expected;
    };
    const wire::EngineStatus vulkan{true, "Vulkan GPU", "vulkan"};
    const wire::EngineStatus cpu{false, "CPU only", "cpu"};
    // Unlike in detect_gpu_with, the name is the complete nvidia-smi output with its ends trimmed,
    // so two cards give two lines and an inner CR LF stays. Blank output counts as no answer and
    // the next tool decides. The engine counts as working if it exits with 0 or writes at least
    // one byte to stderr, even when it then fails or is killed; text on stdout with exit 1 does
    // not count.
    const Case cases[] = {
        {"one card", "stdout=RTX 4090\\n", std::nullopt, std::nullopt, {true, "RTX 4090", "cuda"}},
        {"two cards", "stdout=  Card A\\nCard B\\n\\n", "", "", {true, "Card A\nCard B", "cuda"}},
        {"two cards, CR LF",
         "stdout=Card A\\r\\nCard B\\r\\n",
         std::nullopt,
         std::nullopt,
         {true, "Card A\r\nCard B", "cuda"}},
        {"invalid bytes", "stdout=Card\\xff", std::nullopt, std::nullopt, {true, "Card\xEF\xBF\xBD", "cuda"}},
        {"nvidia-smi prints nothing", "stdout= \\n", "", std::nullopt, vulkan},
        {"nvidia-smi fails", "exit=6\nstdout=Card", "", std::nullopt, vulkan},
        {"nvidia-smi missing", std::nullopt, "", std::nullopt, vulkan},
        {"usage on stderr, exit 1", std::nullopt, "exit=1", "exit=1\nstderr=Usage: realesrgan-ncnn-vulkan -i x\\n",
         vulkan},
        {"silent engine, exit 0", "exit=1", std::nullopt, "", vulkan},
        {"one byte on stderr, killed", std::nullopt, std::nullopt, "stderr=x\nsignal=9", vulkan},
        {"silent engine, exit 1", std::nullopt, std::nullopt, "exit=1\nstdout=usage on stdout", cpu},
        {"silent engine, killed", std::nullopt, std::nullopt, "signal=9", cpu},
        {"every tool fails", "exit=1", "exit=1", "exit=1", cpu},
        {"no tool at all", std::nullopt, std::nullopt, std::nullopt, cpu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tools tools;
        tools.put("nvidia-smi", c.nvidia_smi);
        tools.put("vulkaninfo", c.vulkaninfo);
        tools.put("realesrgan-ncnn-vulkan", c.engine);
        EXPECT_EQ(detect_engine(tools.context), c.expected);
    }
}

TEST(DetectEngine, PassesTheExactArgumentsToEachProbe) {
    Tools tools;
    const auto log = [&](const char* name) { return tools.dir / (std::string(name) + ".args"); };
    // A failing exit sends the search on to the next tool, so one call leaves three logs.
    tools.put("nvidia-smi", "exit=1\nargs_log=" + log("nvidia").string());
    tools.put("vulkaninfo", "exit=1\nargs_log=" + log("vulkan").string());
    tools.put("realesrgan-ncnn-vulkan", "exit=1\nargs_log=" + log("engine").string());
    EXPECT_EQ(detect_engine(tools.context), (wire::EngineStatus{false, "CPU only", "cpu"}));
    EXPECT_EQ(read_text(log("nvidia")), "--query-gpu=name\n--format=csv,noheader\n\n");
    EXPECT_EQ(read_text(log("vulkan")), "--summary\n\n");
    EXPECT_EQ(read_text(log("engine")), "-h\n\n");
}

// A tool that does not answer within its time limit has found nothing, and the next one is asked.
TEST(GpuProbes, AToolThatHangsCountsAsAbsentOnceItsTimeIsUp) {
    Tools tools;
    // The output would parse as a card if the probe waited for it, so a result without CUDA shows
    // that the tool was given up.
    const std::string hung = "sleep_ms=30000\nstdout=Card, 1\n";
    tools.put("nvidia-smi", hung);
    tools.put("vulkaninfo", hung);
    tools.put("realesrgan-ncnn-vulkan", "help.stderr=usage\n");
    // The engine answers at once, but a start alone can take longer than 200 ms on a loaded machine
    // (or under Wine).
    const ProbeLimits limits{std::chrono::milliseconds(200), std::chrono::milliseconds(200), std::chrono::seconds(5)};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(detect_gpu_with(tools.context, {}, nullptr, limits),
              (wire::GpuInfo{false, false, std::nullopt, std::nullopt, "cpu"}));
    EXPECT_EQ(detect_engine_with(tools.context, nullptr, limits), (wire::EngineStatus{true, "Vulkan GPU", "vulkan"}));
    // The two calls run into the 200 ms limit twice each, 0.8 s together, and the engine may take
    // 5 s. Waiting for one hung tool would take 30 s, so 10 s separates the two outcomes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// After a cancel no tool is started any more.
TEST(GpuProbes, ACancelledProbeStartsNoTool) {
    Tools tools;
    for (const char* name : {"nvidia-smi", "vulkaninfo", "realesrgan-ncnn-vulkan"}) {
        tools.put(name, "args_log=" + (tools.dir / "started").string());
    }
    // Set before the first call, so the flag has to be looked at before a tool starts and not just
    // while waiting for it.
    const std::atomic<bool> cancel{true};
    EXPECT_FALSE(detect_engine(tools.context, &cancel).available);
    EXPECT_FALSE(detect_gpu_with(tools.context, {}, &cancel).has_cuda);
    EXPECT_FALSE(fs::exists(tools.dir / "started"));
}

// Tools are looked for beside the program first, then along PATH.
TEST(GpuProbes, FindToolsBesideTheProgramBeforeThoseOnPath) {
    ScratchDir beside, on_path;
    ScopedEnv path("PATH", on_path.path().string());
    install_standin(on_path.path(), "nvidia-smi", "stdout=Path Card, 2048");
    const AppContext without_dir{std::nullopt, std::nullopt};
    const AppContext with_dir{std::nullopt, beside.path()};
    EXPECT_EQ(detect_gpu_with(without_dir, {}).gpu_name, "Path Card");
    // With beside still empty, the search has to fall back to PATH. Installing the tool there
    // changes the next result for the same context, so an earlier find must not be remembered.
    EXPECT_EQ(detect_gpu_with(with_dir, {}).gpu_name, "Path Card");
    install_standin(beside.path(), "nvidia-smi", "stdout=Beside Card, 4096");
    EXPECT_EQ(detect_gpu_with(with_dir, {}).gpu_name, "Beside Card");
    EXPECT_EQ(detect_engine(with_dir).name, "Beside Card, 4096");
    EXPECT_EQ(detect_engine(without_dir).name, "Path Card, 2048");
}

}  // namespace
}  // namespace velmora::engine

namespace velmora::engine {
namespace {

// The device the badge names: the one the engine picks from `vulkaninfo --summary`.
TEST(DetectGpu, NamesTheVulkanDeviceTheEnginePicks) {
    // The deviceName line ahead of "Devices:" is a decoy: reading has to begin below that heading,
    // or its text would be taken for a device.
    const std::string head = "stdout=Vulkan Instance Version: 1.3.239\\n\\nInstance Extensions: count = 1\\n"
                             "deviceName = not a device\\n\\nDevices:\\n========\\n";
    const auto device = [](int n, const std::string& type, const std::string& name) {
        return "GPU" + std::to_string(n) + ":\\n\\tapiVersion = 1.3.230\\n\\tdeviceType         = " + type +
               "\\n\\tdeviceName         = " + name + "\\n\\tdriverName = x\\n";
    };
    // type is the value without PHYSICAL_DEVICE_TYPE_, in lower case and without a number in
    // brackets: "PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU (3)" gives "virtual_gpu". A discrete card at
    // GPU1 beats an integrated one at GPU0, and a virtual one beats the CPU driver. A comma
    // belongs to the name here. A list from a tool that exits with 1 is ignored in full.
    const struct {
        std::string vulkaninfo;
        std::optional<std::string> name, type;
    } cases[] = {
        {head + device(0, "PHYSICAL_DEVICE_TYPE_CPU", "llvmpipe (LLVM 15.0.6, 256 bits)"),
         "llvmpipe (LLVM 15.0.6, 256 bits)", "cpu"},
        // A card is chosen over the software driver, whichever comes first.
        {head + device(0, "PHYSICAL_DEVICE_TYPE_CPU", "llvmpipe") +
             device(1, "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "AMD Radeon RX 7600 (RADV NAVI33)"),
         "AMD Radeon RX 7600 (RADV NAVI33)", "discrete_gpu"},
        {head + device(0, "PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU", "Intel(R) UHD Graphics 620") +
             device(1, "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "NVIDIA GeForce RTX 3060"),
         "NVIDIA GeForce RTX 3060", "discrete_gpu"},
        {head + device(0, "PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU (3)", "virgl") +
             device(1, "PHYSICAL_DEVICE_TYPE_CPU (4)", "llvmpipe"),
         "virgl", "virtual_gpu"},
        {head + device(0, "PHYSICAL_DEVICE_TYPE_OTHER", "Odd"), "Odd", "other"},
        // Windows line ends, and no device list at all.
        {"stdout=Devices:\\r\\nGPU0:\\r\\n\\tdeviceType = PHYSICAL_DEVICE_TYPE_CPU\\r\\n\\tdeviceName = lavapipe\\r\\n",
         "lavapipe", "cpu"},
        {"stdout=Vulkan Instance Version: 1.3.239\\n", std::nullopt, std::nullopt},
        {"exit=1\n" + head + device(0, "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "Broken"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Tools tools;
        tools.put("vulkaninfo", c.vulkaninfo);
        const wire::GpuInfo info = tools.detect_gpu();
        EXPECT_EQ(info.vulkan_device, c.name) << c.vulkaninfo;
        EXPECT_EQ(info.vulkan_device_type, c.type) << c.vulkaninfo;
    }
}

}  // namespace
}  // namespace velmora::engine
