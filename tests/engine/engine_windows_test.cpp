// The engine stage on Windows: UTF-16 names in every path handed to the system or the engine,
// the engine's ".exe", model names that Windows would read as a drive or a stream, CR LF output.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <vector>

#include <windows.h>

#include "engine/engine.h"
#include "support/standin_setup.h"
#include "upscale/job_folders.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using test::install_standin;
using test::ScratchDir;
using test::utf8_path;
using test::utf8_text;

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Returns the logged arguments in order. The log closes with a blank line, so the list ends with
// an empty entry that an expected list has to contain.
std::vector<std::string> logged_args(const fs::path& log) {
    std::vector<std::string> lines;
    const std::string text = read_text(log);
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Names come in as UTF-8 and go through utf8_path, because a path built directly from a
// std::string may be read in the system's code page.
void touch_model(const fs::path& models, const std::string& stem) {
    fs::create_directories(models);
    test::write_text(models / utf8_path(stem + ".param"), "param");
    test::write_text(models / utf8_path(stem + ".bin"), "bin");
}

TEST(RunEngineWindows, HandsNonAsciiPathsAndModelNamesToTheEngineIntact) {
    ScratchDir root;
    // The folders, the files and the model differ in their non-ASCII characters, so a mangled name
    // can be told from the others. The emoji takes two UTF-16 units, which the accented letters do
    // not.
    const fs::path app = root.path() / utf8_path("Programme Ä 日本 😀");
    const fs::path input = root.path() / utf8_path("Eingabe ß") / utf8_path("Bild 😀.png");
    const fs::path temp = root.path() / utf8_path("Temp 日本") / "vm_tmp_1.png";
    const fs::path result = root.path() / utf8_path("Ergebnis ü.png");
    const fs::path log = root.path() / utf8_path("Protokoll ö.txt");
    fs::create_directories(input.parent_path());
    fs::create_directories(temp.parent_path());
    test::write_text(input, "input");
    test::write_text(result, "png bytes");
    const std::string model = "Modell 日本-x4";
    touch_model(app / "models", model);
    install_standin(app, "realesrgan-ncnn-vulkan", "args_log=" + utf8_text(log) + "\ncopy=" + utf8_text(result));

    const Status status = run_engine({app, app}, input, temp, model, 4);
    ASSERT_TRUE(status) << status.error();
    const std::vector<std::string> expected = {
        "-i", utf8_text(input),          "-o", utf8_text(temp), "-n", model, "-s", "4",
        "-m", utf8_text(app / "models"), "-f", "png",           ""};
    EXPECT_EQ(logged_args(log), expected);
    EXPECT_EQ(read_text(temp), "png bytes");
}

// "C:name" is a file in drive C's current folder and "name:stream" a stream of the file "name":
// either would make the engine read outside the models folder.
TEST(RunEngineWindows, RefusesModelNamesWithAColon) {
    ScratchDir root;
    const fs::path app = root.path() / "app";
    const fs::path models = app / "models";
    const fs::path log = root.path() / "engine.args";
    install_standin(app, "realesrgan-ncnn-vulkan", "args_log=" + utf8_text(log));
    touch_model(models, "realesrgan-x4plus");
    touch_model(root.path(), "realesrgan-x4plus");  // what "C:realesrgan-x4plus" would name from here
    // A drive-relative name resolves against the current folder, so root has to be current for the
    // copy above to be within reach, given a scratch folder on drive C.
    test::ScopedWorkingDir cwd(root.path());
    // The ending is added after the colon: "realesrgan-x4plus:" becomes
    // "realesrgan-x4plus:.param", which names a stream although the model name has nothing after
    // its colon.
    for (const std::string model : {"C:realesrgan-x4plus", "realesrgan-x4plus:stream", "realesrgan-x4plus:"}) {
        SCOPED_TRACE(model);
        const Status status = run_engine({app, app}, "in.png", root / "vm_tmp_1.png", model, 4);
        // Joined in code rather than spelled out: joining a path that starts with "C:" drops those
        // two characters when models is on drive C and otherwise discards models.
        EXPECT_EQ(status, fail("Modell nicht gefunden: " + utf8_text(models / utf8_path(model + ".param"))));
        EXPECT_FALSE(fs::exists(log));
    }
}

TEST(RunEngineWindows, StartsOnlyTheEngineFileWithTheExeSuffix) {
    ScratchDir root;
    const fs::path app = root.path() / "app";
    touch_model(app / "models", "realesrgan-x4plus");
    fs::copy_file(test::standins_dir() / "standin_realesrgan-ncnn-vulkan.exe", app / "realesrgan-ncnn-vulkan");
    const AppContext context{app, app};
    EXPECT_EQ(run_engine(context, "in.png", root / "vm_tmp_1.png", "realesrgan-x4plus", 4),
              fail("Engine-Fehler: " + test::system_text(ERROR_FILE_NOT_FOUND)));
    install_standin(app, "realesrgan-ncnn-vulkan", "exit=0");
    EXPECT_TRUE(run_engine(context, "in.png", root / "vm_tmp_1.png", "realesrgan-x4plus", 4));
}

// A Windows program's C runtime writes each line feed as CR LF unless told otherwise.
TEST(RunEngineWindows, ReadsTheEnginesErrorTextWrittenWithCrLf) {
    ScratchDir root;
    const fs::path app = root.path() / "app";
    touch_model(app / "models", "realesrgan-x4plus");
    install_standin(app, "realesrgan-ncnn-vulkan", "text_mode=1\nexit=1\nstderr=vkCreateInstance failed\\n\\nline 3");
    EXPECT_EQ(run_engine({app, app}, "in.png", root / "vm_tmp_1.png", "realesrgan-x4plus", 4),
              fail("Real-ESRGAN Fehler: vkCreateInstance failed\n\nline 3\n"));
}

TEST(TempNameWindows, LiesInTheTemporaryFolderFromTheEnvironment) {
    ScratchDir root;
    const fs::path temp = root.path() / utf8_path("Temp Ü 日本 😀");
    fs::create_directories(temp);
    // Windows looks at TMP before TEMP, so setting this one variable is enough. It has to be set
    // before the job folder is created.
    test::ScopedEnv tmp("TMP", utf8_text(temp));
    const auto job = upscale::create_job_temp();
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->dir.parent_path(), temp);
    EXPECT_TRUE(fs::is_directory(job->dir));
    EXPECT_EQ(job->png.parent_path(), job->dir);
    EXPECT_TRUE(utf8_text(job->png.filename()).starts_with("vm_tmp_")) << utf8_text(job->png);
    EXPECT_EQ(job->png.extension(), ".png");
}

}  // namespace
}  // namespace velmora::engine

#endif
