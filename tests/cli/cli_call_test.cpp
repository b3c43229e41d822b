// `velmora_cli call` run as a real child process.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "platform/platform.h"
#include "support/standin_setup.h"
#include "support/test_support.h"

namespace velmora {
namespace {

// Exit status and both output streams of one finished child; run_cli fills it.
struct ChildRun {
    // run_cli also stores -1 when the runner reports no exit code, so such a run cannot match the
    // 0, 1 or 2 the tests expect.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs velmora_cli with `args` through the platform's process runner; `path_env` replaces PATH
// when given.
ChildRun run_cli(const std::vector<std::string>& args, std::optional<std::string> path_env = std::nullopt) {
    // Declared outside the if so that the replaced PATH stays in force until run_cli returns,
    // which covers the child's whole run. Without path_env nothing is constructed and the child
    // sees the test's own PATH.
    std::optional<test::ScopedEnv> path;
    if (path_env) path.emplace("PATH", *path_env);
    const auto ran = platform::run_process(test::cli_path(), args);
    // A child that could not be run is thrown, which GoogleTest reports as a failed test, so it is
    // not mistaken for a command that ran and exited with an error.
    if (!ran) throw std::runtime_error(ran.error());
    return {ran->exit_code.value_or(-1), test::lf_lines(ran->stdout_text), test::lf_lines(ran->stderr_text)};
}

// The members stand without braces and without a scale, so that a case can append its own, as in
// ,"scale":256, or leave it out to get the missing field error. Appending a second model gives the
// duplicate field case.
const std::string no_scale = R"("input_path":"in.png","output_path":"out.png","model":"realesrgan-x4plus")";
// The order of the names is part of the compared text.
const std::string fit_modes = "expected one of `fill_black`, `crop_center`, `stretch`, `none`";

// Each row is a command name, its argument text and the full error line. Names must match exactly:
// a trailing space or a capital letter is already "not found". Numbers are tested just past their
// range, 256 for u8 (largest 255) and 4294967296 for u32 (largest 4294967295), and 4.0 is refused
// although its value is whole. A request may also come as an array, where 4 elements are too few
// and 10 too many for a struct of 9.
TEST(CliCall, DecodingFaultsAreTheErrorTextWithExitStatus1) {
    const struct {
        std::string name;
        std::string args;
        // Written without the line end; the comparison below adds it.
        std::string error;
    } cases[] = {
        {"copy_file ", "{}", "command copy_file  not found"},
        {"Copy_File", "{}", "command Copy_File not found"},
        {"copy_file", "{}", "invalid args `src` for command `copy_file`: command copy_file missing required key src"},
        {"copy_file", R"({"src":"a.png"})",
         "invalid args `dst` for command `copy_file`: command copy_file missing required key dst"},
        {"copy_file", R"({"src":5,"dst":"b.png"})",
         "invalid args `src` for command `copy_file`: invalid type: integer 5, expected a string"},
        {"upscale_image", "{\"request\":{" + no_scale + ",\"scale\":4.0}}",
         "invalid args `request` for command `upscale_image`: invalid type: floating point 4.0, expected u8"},
        {"upscale_image", "{\"request\":{" + no_scale + ",\"scale\":256}}",
         "invalid args `request` for command `upscale_image`: invalid value: integer 256, expected u8"},
        {"upscale_image", "{\"request\":{" + no_scale + ",\"scale\":-1}}",
         "invalid args `request` for command `upscale_image`: invalid value: integer -1, expected u8"},
        {"upscale_image", "{\"request\":{" + no_scale + ",\"scale\":\"4\"}}",
         "invalid args `request` for command `upscale_image`: invalid type: string \"4\", expected u8"},
        {"upscale_image", "{\"request\":{" + no_scale + ",\"scale\":4,\"target_size\":4294967296}}",
         "invalid args `request` for command `upscale_image`: invalid value: integer 4294967296, expected u32"},
        {"upscale_image", "{\"request\":{" + no_scale + ",\"scale\":4,\"fit_mode\":\"FILL_BLACK\"}}",
         "invalid args `request` for command `upscale_image`: unknown variant `FILL_BLACK`, " + fit_modes},
        {"upscale_image", "{\"request\":{" + no_scale + ",\"scale\":4,\"model\":\"x\"}}",
         "invalid args `request` for command `upscale_image`: duplicate field `model`"},
        {"upscale_image", "{\"request\":{" + no_scale + "}}",
         "invalid args `request` for command `upscale_image`: missing field `scale`"},
        {"upscale_image", R"({"request":["in.png","out.png","m",4]})",
         "invalid args `request` for command `upscale_image`: invalid length 4, expected struct UpscaleRequest with 9 "
         "elements"},
        {"upscale_image", R"({"request":["in.png","out.png","m",4,null,null,null,null,null,null]})",
         "invalid args `request` for command `upscale_image`: invalid length 10, expected fewer elements in array"},
        {"upscale_image", "{}",
         "invalid args `request` for command `upscale_image`: command upscale_image missing required key request"},
        {"upscale_batch", R"({"request":{"input_paths":[],"output_dir":"o","model":"m"}})",
         "invalid args `request` for command `upscale_batch`: missing field `scale`"},
        {"upscale_batch", R"({"request":[[],"o","m",4]})",
         "invalid args `request` for command `upscale_batch`: invalid length 4, expected struct BatchRequest with 9 "
         "elements"},
        {"get_gpu_info", "[]", "invalid args for command `get_gpu_info`: invalid type: array, expected an object"},
        {"open_files_dialog", R"({"extra":1})", "Dialoge sind ohne Fenster nicht verfügbar"},
        {"open_folder_dialog", "", "Dialoge sind ohne Fenster nicht verfügbar"},
        {"save_file_dialog", R"({"filename":"a.jpg"})", "Dialoge sind ohne Fenster nicht verfügbar"},
    };
    for (const auto& c : cases) {
        const ChildRun run = run_cli({"call", c.name, c.args});
        EXPECT_EQ(run.exit_code, 1) << c.name << " " << c.args;
        EXPECT_EQ(run.err, c.error + "\n") << c.args;
        // An error must leave stdout empty, so that a caller reading replies there never gets half
        // of one.
        EXPECT_EQ(run.out, "");
    }
}

TEST(CliCall, BrokenArgumentTextIsReportedWithTheReadersMessage) {
    const ChildRun run = run_cli({"call", "detect_gpu", "{nope"});
    EXPECT_EQ(run.exit_code, 1);
    // Only the start is compared, since the rest of the sentence is the JSON library's own wording
    // about the position and the token it met.
    EXPECT_TRUE(
        run.err.starts_with("invalid args for command `detect_gpu`: [json.exception.parse_error.101] parse error"))
        << run.err;
}

TEST(CliCall, SuccessRepliesAreJsonOnStdout) {
    test::ScratchDir dir;
    // This is not a PNG at all, so the copy can only succeed if copy_file moves the bytes without
    // decoding them.
    test::write_text(dir / "in.png", "not looked at");
    // Building the arguments with dump() escapes backslashes and quotes in the folder's path,
    // which pasting it into a string would not.
    const std::string args =
        nlohmann::json{{"src", (dir / "in.png").string()}, {"dst", (dir / "copy.png").string()}}.dump();
    const ChildRun copied = run_cli({"call", "copy_file", args});
    EXPECT_EQ(copied.exit_code, 0) << copied.err;
    // A command with no result of its own still prints valid JSON.
    EXPECT_EQ(copied.out, "null\n");
    EXPECT_EQ(test::read_bytes(dir / "copy.png"), test::read_bytes(dir / "in.png"));

    // With an empty input list there is nothing to upscale, so the batch runs through without an
    // engine or a real model. The explicit array() matters: empty braces in its place would not
    // produce a JSON array.
    const std::string batch = nlohmann::json{
        {"request",
         {{"input_paths", nlohmann::json::array()},
          {"output_dir", (dir / "out").string()},
          {"model", "m"},
          {"scale", 4}}}}.dump();
    const ChildRun batched = run_cli({"call", "upscale_batch", batch});
    EXPECT_EQ(batched.exit_code, 0) << batched.err;
    // Compared as text, so the order of the keys is fixed as well as their values.
    EXPECT_EQ(batched.out, "{\"total\":0,\"success\":0,\"failed\":0,\"results\":[],\"skipped\":0}\n");
}

TEST(CliCall, WithoutAnyToolTheHardwareProbesSayCpu) {
    test::ScratchDir empty;  // the only folder on PATH
    const ChildRun engine = run_cli({"call", "get_gpu_info"}, empty.path().string());
    EXPECT_EQ(engine.exit_code, 0) << engine.err;
    EXPECT_EQ(engine.out, "{\"available\":false,\"name\":\"CPU only\",\"mode\":\"cpu\"}\n");

    const ChildRun gpu = run_cli({"call", "detect_gpu", "{}"}, empty.path().string());
    EXPECT_EQ(gpu.exit_code, 0) << gpu.err;
    const auto info = nlohmann::ordered_json::parse(gpu.out);
    // Vulkan may still be reported from a driver manifest folder of this machine.
    const bool vulkan = info.at("has_vulkan").get<bool>();
    // The reply's own has_vulkan chooses the expected engine: true requires "vulkan", false
    // requires "cpu". The test thus passes on machines with and without a driver manifest, but a
    // reply whose two fields disagree fails.
    EXPECT_EQ(info, nlohmann::ordered_json::parse(std::string(R"({"has_cuda":false,"has_vulkan":)") +
                                                  (vulkan ? "true" : "false") +
                                                  R"(,"gpu_name":null,"vram_mb":null,"recommended_engine":)" +
                                                  (vulkan ? "\"vulkan\"" : "\"cpu\"") +
                                                  R"(,"vulkan_device":null,"vulkan_device_type":null})"));
}

TEST(CliCall, HardwareProbesReportTheToolsOnPath) {
    // A Vulkan driver manifest of this machine counts as Vulkan whatever the tools say.
    bool manifest = false;
    for (const char* folder : {"/usr/share/vulkan/icd.d/", "/etc/vulkan/icd.d/", "/usr/local/share/vulkan/icd.d/"}) {
        std::error_code ec;
        // With the error_code overload a missing or unreadable folder gives the end iterator
        // instead of throwing, so it counts as having no manifest. One entry of whatever name is
        // enough to count.
        manifest = manifest || std::filesystem::directory_iterator(folder, ec) != std::filesystem::directory_iterator();
    }
    // Adapts an expected detect_gpu reply to this machine. The get_gpu_info expectations are used
    // unchanged, as a manifest does not alter them.
    const auto with_manifest = [&](std::string json) {
        if (!manifest) return json;
        auto info = nlohmann::ordered_json::parse(json);
        info["has_vulkan"] = true;
        // Only "cpu" is raised to "vulkan"; a row that expects "cuda" keeps it, because CUDA is
        // preferred when both exist.
        if (info["recommended_engine"] == "cpu") info["recommended_engine"] = "vulkan";
        // ordered_json writes the keys back in the order they were read, and dump() adds no
        // spaces, so the result can still be compared byte for byte.
        return info.dump();
    };
    const struct {
        std::vector<std::pair<std::string, std::string>> tools;  // name, behaviour
        // Only the first card is reported: "Card A, 8192" becomes gpu_name and vram_mb, and Card B
        // is dropped. A size of [N/A] gives null but still counts as CUDA, whereas output from a
        // tool that exits with 9 is ignored.
        std::string detect_gpu;
        // Here the name is the tool's whole output with the last line end removed, so the break
        // between two cards stays in it.
        std::string get_gpu_info;
    } cases[] = {
        {{{"nvidia-smi", "stdout=Card A, 8192\\r\\nCard B, 4096\\r\\n"}},
         R"({"has_cuda":true,"has_vulkan":false,"gpu_name":"Card A","vram_mb":8192,"recommended_engine":"cuda","vulkan_device":null,"vulkan_device_type":null})",
         R"({"available":true,"name":"Card A, 8192\r\nCard B, 4096","mode":"cuda"})"},
        {{{"nvidia-smi", "stdout=Card, [N/A]\\n"}, {"vulkaninfo", ""}},
         R"({"has_cuda":true,"has_vulkan":true,"gpu_name":"Card","vram_mb":null,"recommended_engine":"cuda","vulkan_device":null,"vulkan_device_type":null})",
         R"({"available":true,"name":"Card, [N/A]","mode":"cuda"})"},
        {{{"nvidia-smi", "exit=9\nstdout=Card, 1\\n"}, {"vulkaninfo", ""}},
         R"({"has_cuda":false,"has_vulkan":true,"gpu_name":null,"vram_mb":null,"recommended_engine":"vulkan","vulkan_device":null,"vulkan_device_type":null})",
         R"({"available":true,"name":"Vulkan GPU","mode":"vulkan"})"},
        {{{"realesrgan-ncnn-vulkan", "exit=1\nstderr=usage\\n"}},
         R"({"has_cuda":false,"has_vulkan":false,"gpu_name":null,"vram_mb":null,"recommended_engine":"cpu","vulkan_device":null,"vulkan_device_type":null})",
         R"({"available":true,"name":"Vulkan GPU","mode":"vulkan"})"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each row keeps the previous row's tools out, and as it is the whole
        // PATH, tools installed on the machine are not found there either.
        test::ScratchDir bin;
        for (const auto& [name, behaviour] : c.tools) test::install_standin(bin.path(), name, behaviour);
        // Called without an argument text, which detect_gpu accepts just like the {} used in the
        // test above.
        const ChildRun gpu = run_cli({"call", "detect_gpu"}, bin.path().string());
        EXPECT_EQ(gpu.exit_code, 0) << gpu.err;
        EXPECT_EQ(gpu.out, with_manifest(c.detect_gpu) + "\n");
        const ChildRun engine = run_cli({"call", "get_gpu_info"}, bin.path().string());
        EXPECT_EQ(engine.exit_code, 0) << engine.err;
        EXPECT_EQ(engine.out, c.get_gpu_info + "\n");
    }
}

// Help that was asked for goes to stdout with status 0; wrong usage goes to stderr with status 2,
// which keeps it apart from the 1 of a command that failed.
TEST(CliCall, UsageVersionAndWordErrors) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out_has;
        std::string err_has;
    } cases[] = {
        {{"--version"}, 0, std::string("velmora_cli ") + velmora::version + "\n", ""},
        {{"--help"}, 0, "velmora_cli call NAME [JSON-ARGS]", ""},
        {{"-h"}, 0, "velmora_cli upscale", ""},
        {{}, 2, "", "velmora_cli call NAME [JSON-ARGS]"},
        {{"call"}, 2, "", "call needs a command name"},
        {{"call", "detect_gpu", "{}", "{}"}, 2, "", "at most one JSON argument"},
        {{"frobnicate"}, 2, "", "unknown subcommand frobnicate"},
        {{"upscale", "--help"}, 0, "velmora_cli upscale", ""},
    };
    for (const auto& c : cases) {
        const ChildRun run = run_cli(c.args);
        // The row without arguments has no first word, and indexing an empty vector would be
        // undefined.
        const std::string words = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run.exit_code, c.exit_code) << words;
        EXPECT_NE(run.out.find(c.out_has), std::string::npos) << words << ": " << run.out;
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << words << ": " << run.err;
        // Searching for an empty text succeeds at position 0 in any output, so the find checks
        // prove nothing for such a row and the stream has to be compared with "" separately.
        if (c.out_has.empty()) {
            EXPECT_EQ(run.out, "") << words;
        }
        if (c.err_has.empty()) {
            EXPECT_EQ(run.err, "") << words;
        }
    }
}

// The command list comes from the dispatch's table.
TEST(CliCall, UsageTextIsExact) {
    // The raw string starts right after its parenthesis and ends with a line end, both of which
    // count in the comparison. A command added to the dispatch's table changes the list and its
    // wrapping, and this text must follow.
    const std::string usage = R"(Usage:
  velmora_cli call NAME [JSON-ARGS]   run one command; its JSON reply goes to stdout,
                                      an error text to stderr (exit status 1)
  velmora_cli upscale ...             upscale images (velmora_cli upscale --help)
  velmora_cli --help | --version

Commands: copy_file, get_gpu_info, detect_gpu, upscale_image, upscale_batch,
          expand_batch_inputs, cancel_job, remove_temp_output, save_file_dialog,
          open_folder_dialog, open_files_dialog
          (the dialogs need the window)
SIGINT and SIGTERM cancel a running upscale (exit status 130 and 143).
Example:
  velmora_cli call detect_gpu
  velmora_cli call copy_file '{"src":"a.png","dst":"b.jpg"}'
)";
    const ChildRun help = run_cli({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, usage);
    const ChildRun none = run_cli({});
    EXPECT_EQ(none.exit_code, 2);
    // The same usage text follows the one-line reason, this time on stderr.
    EXPECT_EQ(none.err, "velmora_cli: missing subcommand\n" + usage);
}

}  // namespace
}  // namespace velmora
