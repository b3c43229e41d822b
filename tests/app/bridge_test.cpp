#include "app/bridge.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/app_context.h"
#include "support/test_support.h"

#ifdef __linux__
#include <sys/resource.h>
#endif

namespace velmora::app {
namespace {

#ifdef __linux__
std::uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
    }
    return 0;
}

// In a process of its own: with the address space almost used up no thread can start, and the
// call must still be answered. Prints the reply and ends 0, or ends 1 when none comes.
[[noreturn]] void call_without_threads() {
    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    Bridge bridge(engine::default_app_context(), nullptr);
    QString reply;
    bool answered = false;
    QObject::connect(&bridge, &Bridge::replied, [&](int, bool ok, const QString& payload) {
        answered = true;
        reply = (ok ? "ok: " : "error: ") + payload;
    });
    const rlimit limit{address_space_bytes() + (4u << 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
    bridge.call(7, "upscale_image", "{}");
    QElapsedTimer waited;
    waited.start();
    while (!answered && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::fprintf(stderr, "%s\n", answered ? reply.toUtf8().constData() : "no reply");
    std::fflush(stderr);
    std::_Exit(answered ? 0 : 1);
}

TEST(Bridge, ACommandWhoseThreadCannotStartIsAnswered) {
    if (test::kSanitized) GTEST_SKIP() << "the sanitizers need the address space";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(call_without_threads(), ::testing::ExitedWithCode(0),
                "^error: command upscale_image could not be started: .+");
}
#endif

}  // namespace
}  // namespace velmora::app
