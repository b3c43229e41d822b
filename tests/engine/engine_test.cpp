#include "engine/engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/standin_setup.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using test::install_standin;
using test::ScratchDir;

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

void touch_model(const fs::path& models, const std::string& stem) {
    fs::create_directories(models);
    test::write_text(models / (stem + ".param"), "param");
    test::write_text(models / (stem + ".bin"), "bin");
}

// A program folder with the engine stand-in and a models folder, and a working directory
// below the scratch folder, so no fallback models folder outside the test can be reached.
struct EngineSetup {
    // Members are initialised in this order, so root has to stay first: the paths below are built
    // from it and context from app.
    ScratchDir root;
    fs::path app = root / "app";
    fs::path work = root / "top" / "work";
    fs::path args_log = root / "engine.args";
    AppContext context{app, app};

    explicit EngineSetup(const std::string& behaviour = {}) {
        fs::create_directories(work);
        install_standin(app, "realesrgan-ncnn-vulkan", behaviour + "\nargs_log=" + args_log.string());
        touch_model(app / "models", "realesrgan-x4plus");
    }
    Status run(const std::string& model = "realesrgan-x4plus", std::uint8_t scale = 4) const {
        // Relative folders such as "models" resolve against work during the call. The space in the
        // input name shows that it reaches the engine as one argument.
        test::ScopedWorkingDir cwd(work);
        return run_engine(context, "in put.png", root / "vm_tmp_1.png", model, scale);
    }
    bool engine_started() const { return fs::exists(args_log); }
    // The log has one argument per line and a blank line at the end, so the single argument "-h"
    // gives two entries, "-h" and "".
    std::vector<std::string> args() const {
        std::vector<std::string> lines;
        const std::string text = read_text(args_log);
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

TEST(RunEngine, PassesTheExactArgumentList) {
    for (const std::uint8_t scale : {2, 4, 16}) {
        SCOPED_TRACE(int(scale));
        EngineSetup setup;
        ASSERT_TRUE(setup.run("realesrgan-x4plus", scale));
        const std::vector<std::string> expected = {
            "-i", "in put.png",          "-o", (setup.root / "vm_tmp_1.png").string(), "-n", "realesrgan-x4plus",
            "-s", std::to_string(scale), "-m", (setup.app / "models").string(),        "-f", "png",
            ""};
        EXPECT_EQ(setup.args(), expected);
    }
}

TEST(RunEngine, TakesTheFirstModelsFolderThatExists) {
    if (fs::exists("/opt/realesrgan/models")) GTEST_SKIP() << "a system-wide models folder is installed";
    // Bits, so that a row can combine them: resource | working | resource_unknown is 1 + 4 + 8 =
    // 13.
    enum Place { resource = 1, parent = 2, working = 4, resource_unknown = 8 };
    struct Case {
        const char* name;
        int places;
        std::string expected;  // "@" stands for the resource folder's models
    };
    // Where several folders exist, order decides: with parent and working both there, "../models"
    // wins, and an unknown resource folder is passed over although its models are on disk.
    const Case cases[] = {
        {"resource folder wins over the working directory", resource | parent | working, "@"},
        {"source tree layout", parent | working, "../models"},
        {"working directory", working, "models"},
        {"resource folder unknown", resource | working | resource_unknown, "models"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSetup setup;
        if (!(c.places & resource)) fs::remove_all(setup.app / "models");
        if (c.places & parent) touch_model(setup.work / ".." / "models", "realesrgan-x4plus");
        if (c.places & working) touch_model(setup.work / "models", "realesrgan-x4plus");
        if (c.places & resource_unknown) setup.context.resource_dir.reset();
        const Status ran = setup.run();
        ASSERT_TRUE(ran) << ran.error();
        const auto args = setup.args();
        // The folder is the value after "-m": -i, -o, -n and -s with their values fill 0 to 7 and
        // "-m" is 8. The size check guards index 9.
        ASSERT_GE(args.size(), 10u);
        EXPECT_EQ(args[9], c.expected == "@" ? (setup.app / "models").string() : c.expected);
    }
}

TEST(RunEngine, WithoutAnyModelsFolderFailsBeforeStartingTheEngine) {
    // With such a folder present there would still be one to find, and the failure expected here
    // would not come.
    if (fs::exists("/opt/realesrgan/models")) GTEST_SKIP() << "a system-wide models folder is installed";
    EngineSetup setup;
    fs::remove_all(setup.app / "models");
    EXPECT_EQ(setup.run(), fail("models/ Ordner nicht gefunden"));
    EXPECT_FALSE(setup.engine_started());
}

TEST(RunEngine, JudgesTheEngineByItsExitStatus) {
    const std::string megabytes = [] {
        std::string text;
        for (std::size_t i = 0; text.size() < 5000000; ++i) text += i % 64 == 63 ? '\n' : char('a' + i % 64 % 26);
        return text;
    }();
    struct Case {
        const char* behaviour;
        Status expected;
    };
    const Case cases[] = {
        {"", {}},
        {"stdout=lots of progress\\n0.00%\\n", {}},
        {"stderr=0.00%\\n100.00%\\n", {}},
        {"exit=1", fail("Real-ESRGAN Fehler: ")},
        {"exit=1\nstdout=ignored", fail("Real-ESRGAN Fehler: ")},
        {"exit=255\nstderr=[0 llvmpipe]  queueC=0[1]\\nfind_blob_index_by_name data failed",
         fail("Real-ESRGAN Fehler: [0 llvmpipe]  queueC=0[1]\nfind_blob_index_by_name data failed\n")},
        {"exit=1\nstderr=one\\r\\ntwo\\r\\n\\r\\n", fail("Real-ESRGAN Fehler: one\ntwo\n\n")},
        {"exit=1\nstderr=bad \\xff byte\\n", fail("Real-ESRGAN Fehler: bad \xEF\xBF\xBD byte\n")},
        {"signal=9", fail("Real-ESRGAN Fehler: ")},
        {"stderr=dying\nsignal=9", fail("Real-ESRGAN Fehler: dying\n")},
        // Only the last whole lines of a flood: its last 4096 bytes are 64 lines of the filler.
        {"exit=1\nstderr_bytes=5000000", fail("Real-ESRGAN Fehler: …\n" + megabytes.substr(5000000 - 4096))},
        {"exit=1\nstderr_bytes=5000001", fail("Real-ESRGAN Fehler: …\n" + megabytes.substr(5000000 - 4096 + 64) + "a\n")},
        {"exit=1\nstderr_line_bytes=100000\nstderr_after=\\nmodel broken", fail("Real-ESRGAN Fehler: …\nmodel broken\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        EngineSetup setup(c.behaviour);
        const Status got = setup.run();
        EXPECT_EQ(got, c.expected) << (got ? std::string("no error") : got.error());
    }
}

TEST(RunEngine, WritesTheResultWhereTheEngineIsToldTo) {
    ScratchDir source;
    test::write_text(source / "result.png", "png bytes");
    EngineSetup setup("copy=" + (source / "result.png").string());
    ASSERT_TRUE(setup.run());
    EXPECT_EQ(read_text(setup.root / "vm_tmp_1.png"), "png bytes");
}

TEST(RunEngine, ReportsAMissingEngineOrProgramFolder) {
    EngineSetup setup;
    fs::remove(setup.app / ("realesrgan-ncnn-vulkan" + platform::executable_suffix()));
    EXPECT_EQ(setup.run(), fail("Engine-Fehler: " + test::file_not_found_text()));

    // An unknown program folder is a different error from a missing file. Its reason is left open:
    // the text just has to be longer than the prefix.
    EngineSetup unknown;
    unknown.context.executable_dir.reset();
    const Status status = unknown.run();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("Sidecar nicht gefunden: ")) << status.error();
    EXPECT_GT(status.error().size(), std::string("Sidecar nicht gefunden: ").size());
    EXPECT_FALSE(unknown.engine_started());
}

// The engine answers a model it cannot open with a black picture and exit status 0.
TEST(RunEngine, RefusesAModelWhoseFilesAreMissing) {
    struct Case {
        std::vector<std::string> files;
        std::string model;
        std::uint8_t scale;
        std::string missing;  // empty: the engine runs
    };
    // The name realesr-animevideov3 gets the scale appended, so scale 2 looks for
    // realesr-animevideov3-x2.param, and at scale 4 the files without a suffix do not count. A
    // name already ending in -x4 is used as it is. With both files missing, the .param is the one
    // reported.
    const Case cases[] = {
        {{"my.param", "my.bin"}, "my", 4, ""},
        {{"my.bin"}, "my", 4, "my.param"},
        {{"my.param"}, "my", 4, "my.bin"},
        {{}, "my", 4, "my.param"},
        {{"realesr-animevideov3-x2.param", "realesr-animevideov3-x2.bin"}, "realesr-animevideov3", 2, ""},
        {{"realesr-animevideov3.param", "realesr-animevideov3.bin"},
         "realesr-animevideov3",
         4,
         "realesr-animevideov3-x4.param"},
        {{"realesr-animevideov3-x4.param"}, "realesr-animevideov3", 4, "realesr-animevideov3-x4.bin"},
        {{"realesr-animevideov3-x4.param", "realesr-animevideov3-x4.bin"}, "realesr-animevideov3-x4", 4, ""},
        {{"realesrgan-x4plus.param", "realesrgan-x4plus.bin"},
         "realesrgan-x4plus-typo",
         4,
         "realesrgan-x4plus-typo.param"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " x" + std::to_string(c.scale));
        EngineSetup setup;
        const fs::path models = setup.app / "models";
        fs::remove_all(models);
        fs::create_directories(models);
        for (const auto& file : c.files) test::write_text(models / file, "x");
        const Status status = setup.run(c.model, c.scale);
        if (c.missing.empty()) {
            EXPECT_TRUE(status) << status.error();
            EXPECT_TRUE(setup.engine_started());
        } else {
            EXPECT_EQ(status, fail("Modell nicht gefunden: " + (models / c.missing).string()));
            EXPECT_FALSE(setup.engine_started());
        }
    }
}

TEST(RunEngine, RefusesAModelNameThatLeavesTheModelsFolder) {
    // From app/models the first name leads back to a model that exists, so its refusal comes from
    // the name and not from a missing file. The length 19 is 17 characters, the NUL and "x";
    // without it the string would end at the NUL.
    for (const std::string& model :
         std::vector<std::string>{"../app/models/realesrgan-x4plus", "/abs/realesrgan-x4plus", "..", ".",
                                  "sub\\realesrgan-x4plus", std::string("realesrgan-x4plus\0x", 19)}) {
        SCOPED_TRACE(model);
        EngineSetup setup;
        fs::create_directories(setup.app / "models" / "sub");
        touch_model(setup.app / "models" / "sub", "realesrgan-x4plus");
        const Status status = setup.run(model);
        // Joining an absolute path replaces the left side, so for "/abs/realesrgan-x4plus" the
        // expected text does not contain the models folder.
        EXPECT_EQ(status, fail("Modell nicht gefunden: " + (setup.app / "models" / (model + ".param")).string()));
        EXPECT_FALSE(setup.engine_started());
    }
}

}  // namespace
}  // namespace velmora::engine
