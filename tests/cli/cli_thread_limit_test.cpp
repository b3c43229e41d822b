// `velmora_cli` in a process that may start no thread at all (a process limit of one): every
// call is still answered with a text, never ended by an exception.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/test_support.h"

#ifndef _WIN32  // prlimit and the shell are Linux tools
#include <unistd.h>

#include "cli/shell_run.h"

namespace velmora::cli {
namespace {

TEST(CliThreadLimit, EveryCallIsAnsweredWhenNoThreadCanStart) {
    if (test::kSanitized) GTEST_SKIP() << "the sanitizers start threads of their own";
    if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is missing";
    // The limit counts the processes of the user, and never binds the superuser: run as nobody then.
    std::string prefix;
    if (::geteuid() == 0) {
        if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is missing";
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    const std::string request =
        R"({"request":{"input_path":"in.png","output_path":"out.png","model":"m","scale":2}})";
    const struct {
        std::string words;
        int status;
        std::string answer;  // a regular expression for the whole output
    } cases[] = {
        {"call upscale_image " + test::shell_quoted(request), 1,
         "command upscale_image could not be started: .+\n"},
        {"call detect_gpu", 1, "command detect_gpu could not be started: .+\n"},
        {"call cancel_job " + test::shell_quoted(R"({"job_id":"x"})"), 0, "\\{\"cancelled\":false\\}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const test::ShellRun run = test::run_shell(
            "cd / && " + prefix + "prlimit --nproc=1 " + test::shell_quoted(test::cli_path().string()) + " " + c.words);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.answer))) << run.out;
    }
}

}  // namespace
}  // namespace velmora::cli
#endif
