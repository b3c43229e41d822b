// `velmora_cli upscale` over a catalogue: folder trees, and a batch started again after a kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/catalogue_tree.h"
#include "upscale/batch.h"
#include "upscale/job_helpers.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the upscale command over whole folders and compares the files on disk with what the inputs
// call for. run_cli waits for the program to end and returns its exit status and the text of both
// streams as one CliOutcome. The kill test needs a process it can signal midway, so it forks one
// by hand and uses run_cli only for the resumed run on the same folders. In both tests the
// program's temporary folder is the fixture's "tmp".
struct CliOutcome {
    int status = -1;
    std::string out;
};

// The temporary folder is passed through this process's own environment, so tmp_env has to live
// until the run is over. Status -1 stands for a run that failed to start, with the error as its
// text, or one without an exit code. Standard error follows all of standard output, so the text
// does not show how the two interleaved.
CliOutcome run_cli(std::vector<std::string> args, const fs::path& tmp) {
    const test::ScopedEnv tmp_env(test::kTempDirVariable, test::utf8_text(tmp));
    args.insert(args.begin(), "upscale");
    const auto ran = platform::run_process(test::cli_path(), args);
    if (!ran) return {-1, ran.error()};
    return {ran->exit_code.value_or(-1), test::lf_lines(ran->stdout_text + ran->stderr_text)};
}

class CliCatalogueTest : public ::testing::Test {
protected:
    CliCatalogueTest() { fs::create_directories(scratch_ / "tmp"); }
    test::ScratchDir scratch_;
};

TEST_F(CliCatalogueTest, AFolderTreeIsMirroredAndItsSkippedFilesCounted) {
    const test::CatalogueTree tree = test::make_catalogue_tree(scratch_.path());
    const fs::path out = scratch_ / "out";
    const CliOutcome r = run_cli({"--cpu", "--scale", "2", "--target", "none", "--format", "png", "-o", test::utf8_text(out),
                           test::utf8_text(tree.root)},
                          scratch_ / "tmp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::to_string(tree.skipped) + " files skipped"), std::string::npos) << r.out;
    const std::string n = std::to_string(tree.images.size());
    EXPECT_NE(r.out.find(n + " of " + n + " images written"), std::string::npos) << r.out;
    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) written.push_back(entry.path().lexically_relative(out));
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(written.begin(), written.end());
    std::vector<fs::path> expected;
    for (const fs::path& image : tree.images) {
        // Folder kept, name extended, extension replaced: "a/b.jpg" is expected as
        // "a/b_upscaled.png".
        expected.push_back(image.parent_path() / (image.stem().string() + "_upscaled.png"));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
}

#ifndef _WIN32
// Killed with SIGKILL while it works on a later file, the batch leaves only whole results, and
// --skip-existing takes up exactly what is left.
TEST_F(CliCatalogueTest, KilledMidBatchThenResumedWithSkipExisting) {
    const fs::path in = scratch_ / "in", out = scratch_ / "out";
    fs::create_directories(in);
    const std::vector<std::string> names = {"p1", "p2", "p3", "p4", "p5", "p6"};
    for (const std::string& name : names) {
        test::write_png(in / (name + ".png"), test::pattern(900, 900, image::PixelLayout::Rgb8));
    }
    const std::vector<std::string> args = {"upscale", "--cpu", "--scale", "4", "--target", "none", "--format",
                                           "png", "-o", out.string(), in.string()};
    // Set before the fork, because execv hands on the environment the child inherited.
    const test::ScopedEnv tmp_env(test::kTempDirVariable, test::utf8_text(scratch_ / "tmp"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        const std::string program = test::cli_path().string();
        // execv wants pointers to non-const characters but leaves the strings unchanged.
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    const fs::path first = out / "p1_upscaled.png";
    // The first result on disk shows that one file is done and more remain. The deadline keeps a
    // batch that never writes from holding up the test.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(first) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(5ms);  // into the next file's work
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit here means the whole batch finished first, and nothing would be left to
    // resume.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the batch ended before it could be killed";

    std::vector<std::string> there;
    // Goes through whatever lies in the folder, not just the expected names, so a partial file
    // under another name is examined too.
    for (const auto& entry : fs::directory_iterator(out)) {
        EXPECT_TRUE(upscale::complete_result_size(entry.path()).has_value()) << entry.path() << " is cut short";
        there.push_back(entry.path().filename().string());
    }
    ASSERT_FALSE(there.empty());
    // With the check above, one to five of the six results exist: at least one to keep and one to
    // make.
    ASSERT_LT(there.size(), names.size()) << "the kill came after the last file";

    const CliOutcome resumed = run_cli({"--skip-existing", "--cpu", "--scale", "4", "--target", "none", "--format", "png",
                                 "-o", out.string(), in.string()},
                                scratch_ / "tmp");
    EXPECT_EQ(resumed.status, 0) << resumed.out;
    for (const std::string& name : names) {
        const fs::path result = out / (name + "_upscaled.png");
        const auto size = upscale::complete_result_size(result);
        ASSERT_TRUE(size.has_value()) << result;
        // 900 pixels at scale 4 give 3600, for results made before the kill and after it alike.
        EXPECT_EQ(size->width, 3600u);
    }
    // Any result that survived the kill must be reported as kept, not made again.
    EXPECT_NE(resumed.out.find("kept (already there): " + (out / there.front()).string()), std::string::npos)
        << resumed.out;
}
#endif

}  // namespace
}  // namespace velmora::cli
