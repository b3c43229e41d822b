// The bridge's jobs without a window: reports reach the page side as progressed(json) on the
// bridge's thread, a batch's file events before its reply; finish() stops the jobs still running
// and removes the page's temporary results.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>

#include "app/bridge.h"
#include "upscale/job_helpers.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::json;

// Hands out the process's one Qt application, creating it on first use unless one exists already.
// Qt keeps references to argc and argv, so they are static and outlive the call; the object is
// never deleted.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app ? *app : *QCoreApplication::instance();
}

struct Delivered {
    std::string kind;  // "event" or "reply"
    json value;        // the event, or {"id", "ok", "payload"}
    bool on_bridge_thread;
};

// A bridge on this thread with a job's world: its own home, temporary and program folders.
class BridgeJobsTest : public ::testing::Test {
protected:
    // The environment is switched in the initialisers, ahead of the bridge, so TMPDIR, HOME and
    // PATH already point into scratch_ when it is built. This relies on scratch_ being declared
    // before the three ScopedEnv members.
    BridgeJobsTest()
        : tmp_env_("TMPDIR", (scratch_ / "tmp").string()),
          home_env_("HOME", (scratch_ / "home").string()),
          path_env_("PATH", (scratch_ / "bin").string()) {
        application();
        for (const char* dir : {"tmp", "home", "bin", "app/models", "in", "out"})
            fs::create_directories(scratch_ / dir);
        context_.resource_dir = scratch_ / "app";
        context_.executable_dir = scratch_ / "app";
        for (const char* ext : {".param", ".bin"}) {
            test::write_text(scratch_ / "app" / "models" / (std::string("realesrgan-x4plus") + ext), "weights");
        }
        bridge_ = std::make_unique<app::Bridge>(context_, nullptr);
        // Connected without a context object, so the lambda runs directly in the thread that emits
        // the signal. That makes the comparison with the bridge's thread a real check; a queued
        // connection would hide a signal sent from a worker.
        QObject::connect(bridge_.get(), &app::Bridge::progressed, [this](const QString& text) {
            log_.push_back({"event", json::parse(text.toStdString()), QThread::currentThread() == bridge_->thread()});
        });
        QObject::connect(bridge_.get(), &app::Bridge::replied, [this](int id, bool ok, const QString& payload) {
            log_.push_back({"reply",
                            {{"id", id}, {"ok", ok}, {"payload", payload.toStdString()}},
                            QThread::currentThread() == bridge_->thread()});
        });
    }

    ~BridgeJobsTest() override {
        // log_ is declared after bridge_ and so destroyed first; the jobs are ended here, while
        // the slots can still write to it. A test that called finish() itself gets a second call.
        if (bridge_) bridge_->finish(std::chrono::seconds(10));
    }

    fs::path input(const std::string& name) const {
        const fs::path path = scratch_ / "in" / name;
        test::write_png(path, test::pattern(6, 4, image::PixelLayout::Rgb8));
        return path;
    }

    // force_cpu is true unless a test wants the engine program to run. fit_mode and jpg_quality
    // are left out, which decoding takes as none, the same as the null for target_size.
    static json request(const fs::path& in, const fs::path& out, bool force_cpu = true) {
        return {
            {"input_path", in.string()}, {"output_path", out.string()}, {"model", "realesrgan-x4plus"}, {"scale", 2},
            {"target_size", nullptr},    {"output_format", "png"},      {"force_cpu", force_cpu}};
    }

    // Handles the bridge's deliveries until `done` holds (at most 30 s).
    template <class Done>
    void spin(Done done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        // A failed assertion leaves just spin(), not the test, which goes on with its next line;
        // after a timeout reply() may still be null there.
        ASSERT_TRUE(done()) << "timed out";
    }

    // Points into log_, so the result is good until the next delivery or clear(); look it up again
    // after each spin(). Null as long as no reply with this id has come.
    const Delivered* reply(int id) const {
        for (const Delivered& d : log_) {
            if (d.kind == "reply" && d.value["id"] == id) return &d;
        }
        return nullptr;
    }

    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
    test::ScopedEnv home_env_;
    test::ScopedEnv path_env_;
    engine::AppContext context_;
    std::unique_ptr<app::Bridge> bridge_;
    std::vector<Delivered> log_;
};

TEST_F(BridgeJobsTest, ReportsArriveOnTheBridgeThreadAndABatchsFileEventsBeforeItsReply) {
    const json batch = {{"input_paths", {input("a.png").string(), input("b.png").string(), input("c.png").string()}},
                        {"output_dir", (scratch_ / "out").string()},
                        {"model", "realesrgan-x4plus"},
                        {"scale", 2},
                        {"target_size", nullptr},
                        {"output_format", "png"},
                        {"force_cpu", true}};
    bridge_->call(1, "upscale_batch", QString::fromStdString(json{{"request", batch}, {"job_id", "b1"}}.dump()));
    spin([&] { return reply(1) != nullptr; });
    // Arrival order is kept in log_, so the reply being last means no event of the batch was
    // logged after it.
    ASSERT_EQ(log_.back().kind, "reply");
    EXPECT_EQ(log_.back().value["ok"], true) << log_.back().value.dump();
    std::vector<std::size_t> finished;
    for (const Delivered& d : log_) {
        EXPECT_TRUE(d.on_bridge_thread) << d.value.dump();
        if (d.kind != "event") continue;
        EXPECT_EQ(d.value["job_id"], "b1");
        EXPECT_EQ(d.value["count"], 3);
        // An event with `result` marks the end of one file. The indexes collected must be 0, 1, 2:
        // one end per input, in input order.
        if (d.value.contains("result")) {
            finished.push_back(d.value["index"]);
            EXPECT_EQ(d.value["result"]["success"], true);
        }
    }
    EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2}));

    // Without a job_id nothing is reported.
    log_.clear();
    bridge_->call(
        2, "upscale_image",
        QString::fromStdString(json{{"request", request(input("d.png"), scratch_ / "out" / "d.png")}}.dump()));
    spin([&] { return reply(2) != nullptr; });
    EXPECT_EQ(reply(2)->value["ok"], true);
    EXPECT_EQ(log_.size(), 1u);
}

TEST_F(BridgeJobsTest, FinishStopsTheEngineAndRemovesOnlyThePageTemporaryResults) {
    const fs::path home = scratch_ / "home";
    // The page's single runs and a file of the user's, all finished.
    const fs::path temp_result = home / ".vm_upscaler_tmp_1797000000001.png";
    const fs::path users_file = home / "mine.png";
    const fs::path other_temp = home / ".vm_upscaler_tmp_1797000000002.png";  // not made by this bridge
    // Same name pattern as the page's results, but written by the test and not by a job, so it
    // must outlive finish(): a matching name alone is not enough for removal.
    test::write_text(other_temp, "another run's");
    bridge_->call(1, "upscale_image",
                  QString::fromStdString(json{{"request", request(input("a.png"), temp_result)}}.dump()));
    bridge_->call(2, "upscale_image",
                  QString::fromStdString(json{{"request", request(input("b.png"), users_file)}}.dump()));
    spin([&] { return reply(1) && reply(2); });
    ASSERT_TRUE(fs::exists(temp_result));
    ASSERT_TRUE(fs::exists(users_file));

    // An engine run that would take 20 s: finish() returning true is its cancel.
    const fs::path engine_pid = scratch_ / "engine.pid";
    const fs::path engine_png = scratch_ / "engine.png";
    test::write_png(engine_png, test::pattern(12, 8, image::PixelLayout::Rgba8));
    test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                          "pid_log=" + engine_pid.string() +
                              "\nprogress=5\nprogress_ms=4000\ncopy=" + engine_png.string() +
                              "\nhelp.exit=0\nhelp.copy=\nhelp.pid_log=\nhelp.progress=0\nhelp.progress_ms=0\n");
    const fs::path running_result = home / ".vm_upscaler_tmp_1797000000003.png";
    // force_cpu false sends this job to the engine, and the job_id makes it report the `engine`
    // stage the loop below waits for.
    bridge_->call(3, "upscale_image",
                  QString::fromStdString(
                      json{{"request", request(input("c.png"), running_result, false)}, {"job_id", "j3"}}.dump()));
    // Waits for the stage event and for a pid file with content; the file can exist for a moment
    // before its number is written, and std::stoi would throw on empty text.
    spin([&] {
        for (const Delivered& d : log_) {
            if (d.kind == "event" && d.value["stage"] == "engine")
                return fs::exists(engine_pid) && fs::file_size(engine_pid) > 0;
        }
        return false;
    });
#ifndef _WIN32
    const auto pid_text = test::read_bytes(engine_pid);
    const pid_t pid = std::stoi(std::string(pid_text.begin(), pid_text.end()));
    // Signal 0 sends nothing and just tests whether the process exists.
    ASSERT_EQ(::kill(pid, 0), 0) << "the engine runs";
#endif

    EXPECT_TRUE(bridge_->finish(std::chrono::seconds(10)));
#ifndef _WIN32
    // A process that has ended but was not waited for would still answer with 0, so this also
    // shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the engine outlived finish()";
#endif
    EXPECT_FALSE(fs::exists(temp_result));
    EXPECT_FALSE(fs::exists(running_result));
    EXPECT_TRUE(fs::exists(users_file));
    EXPECT_TRUE(fs::exists(other_temp));
    EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
    // The cancelled call's reply is still delivered, as an error.
    spin([&] { return reply(3) != nullptr; });
    EXPECT_EQ(reply(3)->value["ok"], false);
    EXPECT_EQ(reply(3)->value["payload"], "Abgebrochen");
}

// The page's hardware badge asks detect_gpu at start: a hung nvidia-smi must neither hold up the
// window's other calls nor its end.
TEST_F(BridgeJobsTest, AHungHardwareCheckHoldsUpNeitherCallsNorTheEnd) {
    const fs::path tool_pid = scratch_ / "tool.pid";
    test::install_standin(scratch_ / "app", "nvidia-smi", "pid_log=" + tool_pid.string() + "\nsleep_ms=30000");
    QElapsedTimer timer;
    timer.start();
    bridge_->call(1, "detect_gpu", "{}");
    bridge_->call(2, "cancel_job", R"({"job_id":"none"})");
    // Both calls together must return without waiting for the tool, which sleeps 30 s.
    EXPECT_LT(timer.elapsed(), 1000);
    spin([&] { return reply(2) != nullptr; });
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(reply(1), nullptr);
    // finish() is to meet a running tool, so its pid must be there before the clock restarts.
    spin([&] { return fs::exists(tool_pid) && fs::file_size(tool_pid) > 0; });
#ifndef _WIN32
    const auto pid_text = test::read_bytes(tool_pid);
    const pid_t pid = std::stoi(std::string(pid_text.begin(), pid_text.end()));
#endif
    timer.restart();
    EXPECT_TRUE(bridge_->finish(std::chrono::seconds(10)));
    // Far below the tool's 30 s sleep, so finish() ended it instead of waiting it out.
    EXPECT_LT(timer.elapsed(), 3000);
#ifndef _WIN32
    EXPECT_NE(::kill(pid, 0), 0) << "the tool outlived finish()";
#endif
    spin([&] { return reply(1) != nullptr; });
    EXPECT_EQ(reply(1)->value["payload"], "Abgebrochen");
}

// Call text becomes paths as everywhere else: a NUL is refused with the path check's text, an
// unpaired surrogate becomes U+FFFD; a request in array form names its temporary result too.
TEST_F(BridgeJobsTest, CallsNameThePathsTheirTextHolds) {
    const fs::path in = input("a.png");
    const fs::path out = scratch_ / "out";
    const fs::path temp_result = scratch_ / "home" / ".vm_upscaler_tmp_1797000000004.png";
    const QString lone_surrogate(QChar(0xD800));
    // Each row is one call and its expected reply. dump() escapes the NUL, so it survives the way
    // through QString, and the refusal shows it as the two characters \0. The surrogate cannot
    // pass through UTF-8 text and is put into the QString afterwards: /d" occurs just at the end
    // of dst, which becomes out/d, the surrogate and .png. The array row lists 9 values in wire
    // order, with null for target_size, fit_mode and jpg_quality.
    const struct {
        const char* name;
        QString command;
        QString args;
        bool ok;
        std::string payload;  // empty: any
    } cases[] = {
        {"NUL in a copy's source", "copy_file",
         QString::fromStdString(
             json{{"src", in.string() + std::string(1, '\0') + "/../b.png"}, {"dst", (out / "b.png").string()}}.dump()),
         false, "Pfad enthält ein NUL-Zeichen: " + in.string() + "\\0/../b.png"},
        {"NUL in a job's output", "upscale_image",
         QString::fromStdString(json{{"request", request(in, out / (std::string("c") + '\0' + ".png"))}}.dump()), false,
         "Pfad enthält ein NUL-Zeichen: " + (out / "c").string() + "\\0.png"},
        {"unpaired surrogate in a copy's destination", "copy_file",
         QString::fromStdString(json{{"src", in.string()}, {"dst", (out / "d").string()}}.dump())
             .replace(QStringLiteral("/d\""), "/d" + lone_surrogate + ".png\""),
         true, "null"},
        {"request in array form", "upscale_image",
         QString::fromStdString(json{
             {"request",
              {in.string(), temp_result.string(), "realesrgan-x4plus", 2, nullptr, nullptr, "png", nullptr,
               true}}}.dump()),
         true, ""},
    };
    // The row number is also the call id, which keeps the replies apart in the one log.
    for (int id = 0; id < static_cast<int>(std::size(cases)); ++id) {
        SCOPED_TRACE(cases[id].name);
        bridge_->call(id, cases[id].command, cases[id].args);
        spin([&] { return reply(id) != nullptr; });
        EXPECT_EQ(reply(id)->value["ok"], cases[id].ok) << reply(id)->value.dump();
        if (!cases[id].payload.empty()) EXPECT_EQ(reply(id)->value["payload"], cases[id].payload);
    }
    // The surrogate arrives as the bytes EF BF BD. That this is the one file in `out` also shows
    // that the refused calls wrote neither b.png nor a file starting with c.
    EXPECT_EQ(test::files_in(out), (std::vector<fs::path>{out / "d\xEF\xBF\xBD.png"}));
    ASSERT_TRUE(fs::exists(temp_result));
    EXPECT_TRUE(bridge_->finish(std::chrono::seconds(10)));
    // The bridge has to take output_path from index 1 of the array to know that this file is its
    // own to remove.
    EXPECT_FALSE(fs::exists(temp_result));
}

}  // namespace
}  // namespace velmora
