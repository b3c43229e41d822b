// Progress events, cancel_job, cancel_all_jobs and remove_temp_output through the real dispatch,
// with real files and the stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "image/image_read.h"
#include "platform/platform.h"
#include "support/race_hook.h"
#include "upscale/job_helpers.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using image::PixelLayout;
using test::json;

bool process_exists(std::uint32_t pid) { return platform::process_running(pid); }

// Takes the file byte for byte, so comparing the result with a literal also notices a changed line
// ending or a cut-off tail.
std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Events as the shell gets them, parsed; a hook may act on each (on the job's thread).
class EventLog {
public:
    // The returned function holds a pointer to this log, so the log must stay where it is while a
    // job can still report.
    EventSink sink() {
        return [this](std::string text) {
            json event = json::parse(text);
            // The hook is copied under the lock and called after it is released. Hooks cancel jobs
            // and may take a while, and std::mutex is not recursive: a hook that came back to this
            // log on the same thread would deadlock. The event is stored first, so it is in
            // events() by the time its hook acts.
            std::function<void(const json&)> hook;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
                hook = hook_;
            }
            if (hook) hook(event);
        };
    }
    // Replaces the earlier hook; events already logged are not replayed. The tests' hooks refer to
    // local variables, so a test has to wait for its job's reply before it returns.
    void on_event(std::function<void(const json&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // A copy, so that a test can walk through it while a job's thread still appends.
    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<json> events_;
    std::function<void(const json&)> hook_;
};

// A job's world as in the pipeline tests, with the stand-in engine beside the program.
class JobEventsTest : public ::testing::Test {
protected:
    // TMPDIR leads the jobs' temporary files to the folder that temp_files() looks into. PATH
    // names a folder in which no test puts anything, so a tool installed on the machine is not
    // picked up from there.
    JobEventsTest() : tmp_env_("TMPDIR", (scratch_ / "tmp").string()), path_env_("PATH", (scratch_ / "bin").string()) {
        for (const char* dir : {"tmp", "bin", "app/models", "in", "out"}) fs::create_directories(scratch_ / dir);
        for (const char* ext : {".param", ".bin"}) {
            // Dummy text for the two files of the model that request() and batch() name.
            test::write_text(scratch_ / "app" / "models" / (std::string("realesrgan-x4plus") + ext), "weights");
        }
        engine::AppContext context;
        context.resource_dir = scratch_ / "app";
        context.executable_dir = scratch_ / "app";
        host_ = test::make_host(context);
        // Set after make_host, whose result replaces the whole host, and before the first
        // dispatch, so that no event is lost.
        host_.events = log_.sink();
        engine_png_ = scratch_ / "engine_result.png";
        test::write_png(engine_png_, test::pattern(12, 8, PixelLayout::Rgb8));
    }

    // `behaviour` for the upscale run; the "-h" probe always answers 0 at once.
    void install_engine(const std::string& behaviour) {
        // The "help." lines come last and reset for the probe what `behaviour` sets for the run.
        // Otherwise a wait_ms=30000 would hold up the probe too, and the probe would put its own
        // pid in the log that engine_pid() reads.
        test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                              "pid_log=" + pid_log().string() + "\n" + behaviour +
                                  "\nhelp.exit=0\nhelp.copy=\nhelp.pid_log=\nhelp.progress=\nhelp.wait_ms=\n");
    }
    fs::path pid_log() const { return scratch_ / "engine.pid"; }
    // Gives the pid of the upscale run that last wrote the log. std::stoul throws on an empty
    // text, so call this only once an engine has started.
    std::uint32_t engine_pid() const { return static_cast<std::uint32_t>(std::stoul(read_text(pid_log()))); }

    std::string input(const std::string& name, std::uint32_t w = 3, std::uint32_t h = 2) {
        const fs::path path = scratch_ / "in" / name;
        test::write_png(path, test::pattern(w, h, PixelLayout::Rgb8));
        return path.string();
    }

    json request(const std::string& in, const std::string& out_name) const {
        return {{"input_path", in},
                {"output_path", (scratch_ / "out" / out_name).string()},
                {"model", "realesrgan-x4plus"},
                {"scale", 4},
                {"output_format", "png"}};
    }

    // Names only a folder: the batch derives the file names itself, for instance a_upscaled.png
    // from a.png.
    json batch(json inputs) const {
        return {{"input_paths", std::move(inputs)},
                {"output_dir", (scratch_ / "out").string()},
                {"model", "realesrgan-x4plus"},
                {"scale", 4},
                {"output_format", "png"}};
    }

    // A call left running; its reply comes later.
    std::future<Result<std::string>> start(std::string_view name, const json& args) {
        // The promise is shared with the callback because it has to outlive this function, and
        // because a promise itself can only be moved, which would make the callback uncopyable. A
        // second reply to the same call would throw in set_value.
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        dispatch(host_, name, args.dump(), [promise](Result<std::string> reply) { promise->set_value(reply); });
        return future;
    }

    // Also called from hooks on a job's thread. It uses EXPECT because ASSERT cannot leave a
    // function that returns a value; a failed call gives null, which equals neither {"cancelled":
    // true} nor {"cancelled": false}.
    json cancel(const std::string& id) {
        auto reply = test::call(host_, "cancel_job", {{"job_id", id}});
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply.value_or(json());
    }

    std::vector<fs::path> temp_files() const { return test::files_in(scratch_ / "tmp"); }

    // Must stay the first member: the two environment guards below are initialised from its path,
    // and it is destroyed after they have put the old values back.
    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
    test::ScopedEnv path_env_;
    Host host_;
    EventLog log_;
    fs::path engine_png_;
};

TEST_F(JobEventsTest, EngineProgressFollowsItsTileLines) {
    // Four progress lines, 80 ms apart, are wider spaced than the 50 ms report interval, so on an
    // idle machine none is held back.
    install_engine("copy=" + engine_png_.string() + "\nprogress=4\nprogress_ms=80");
    auto reply =
        test::call(host_, "upscale_image", {{"request", request(input("photo.png"), "photo.png")}, {"job_id", "j1"}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["mode"], "gpu");

    const auto events = log_.events();
    std::vector<std::string> stages;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tiles;
    double last = 0;
    for (const json& e : events) {
        EXPECT_EQ(e["job_id"], "j1");
        // Only the events of a batch carry an index.
        EXPECT_FALSE(e.contains("index"));
        const double fraction = e["fraction"];
        EXPECT_GE(fraction, last) << e.dump();
        // Progress never reaches 1 in an event; the end of the job is told by its reply alone.
        EXPECT_LT(fraction, 1.0);
        last = fraction;
        // Folds repeated reports of one stage into one entry, so the comparison below checks the
        // order of the stages and that none comes back later.
        if (stages.empty() || stages.back() != e["stage"]) stages.push_back(e["stage"]);
        if (e["stage"] == "upscale") tiles.emplace_back(e["done"], e["total"]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"start", "engine", "upscale", "encode"}));
    // The first line (0 %) does not tell the count yet; the second does. The first report of the
    // stage goes out at once; a later one may be left out when two lines arrive within the report
    // interval (a loaded machine can hand both over at once).
    ASSERT_FALSE(tiles.empty());
    EXPECT_EQ(tiles.front(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    // From the second report on the total is known and the count climbs, but it may skip: {1,0},
    // {2,4}, {4,4} passes just as {1,0}, {2,4}, {3,4}, {4,4} does.
    for (std::size_t i = 1; i < tiles.size(); ++i) {
        EXPECT_GT(tiles[i].first, tiles[i - 1].first);
        EXPECT_LE(tiles[i].first, 4u);
        EXPECT_EQ(tiles[i].second, 4u);
    }
    EXPECT_GE(tiles.size(), 2u) << "lines 80 ms apart, reports at most every 50 ms";
    EXPECT_EQ(events.front(),
              (json{{"job_id", "j1"}, {"stage", "start"}, {"done", 0}, {"total", 0}, {"fraction", 0.0}}));
}

TEST_F(JobEventsTest, WithoutAJobIdNothingIsReportedAndTheReplyIsTheSame) {
    install_engine("copy=" + engine_png_.string() + "\nprogress=3");
    // One input for the three calls, so that the output path is the only thing in which the
    // replies may differ.
    const std::string in = input("photo.png");
    auto with_id = test::call(host_, "upscale_image", {{"request", request(in, "a.png")}, {"job_id", "x"}});
    const std::size_t reported = log_.events().size();
    auto without = test::call(host_, "upscale_image", {{"request", request(in, "b.png")}});
    // A null job_id counts as none given, unlike the number 7 in the next test, which is an error.
    auto with_null = test::call(host_, "upscale_image", {{"request", request(in, "c.png")}, {"job_id", nullptr}});
    ASSERT_TRUE(with_id.has_value() && without.has_value() && with_null.has_value());
    EXPECT_GT(reported, 0u);
    // The count was taken after the first call, so this shows that neither of the two later calls
    // added an event.
    EXPECT_EQ(log_.events().size(), reported);
    (*with_id)["output_path"] = (*without)["output_path"];
    EXPECT_EQ(*with_id, *without);
    // With no time to wait, this passes only if the jobs are no longer counted as running once
    // their replies are there.
    EXPECT_TRUE(wait_until_idle(host_, 0ms));
}

TEST_F(JobEventsTest, ArgumentErrorsOfTheNewArguments) {
    const std::pair<json, std::string> cases[] = {
        {{{"request", request("a.png", "b.png")}, {"job_id", 7}},
         "invalid args `job_id` for command `upscale_image`: invalid type: integer 7, expected a string"},
        {json::object(),
         "invalid args `job_id` for command `cancel_job`: command cancel_job missing required key job_id"},
        {{{"job_id", true}},
         "invalid args `job_id` for command `cancel_job`: invalid type: boolean true, expected a string"},
        {json::object(),
         "invalid args `path` for command `remove_temp_output`: command remove_temp_output missing required key path"},
    };
    // Runs parallel to `cases`: entry i is the command that case i is sent to, so the two lists
    // must keep the same order and length.
    const char* names[] = {"upscale_image", "cancel_job", "cancel_job", "remove_temp_output"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(names[i]);
        auto reply = test::call(host_, names[i], cases[i].first);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), cases[i].second);
        // check_call has to refuse the arguments with the very text that the dispatch replies
        // with.
        EXPECT_EQ(check_call(names[i], cases[i].first.dump()).error(), cases[i].second);
    }
    // An id that no job has is not an error; the reply just says that nothing was cancelled.
    EXPECT_EQ(cancel("nobody"), (json{{"cancelled", false}}));
}

TEST_F(JobEventsTest, CancelMidEngineEndsItWritesNothingAndCleansUp) {
    // One progress line shows that the engine is at work; then it waits 30 s, far longer than the
    // limits below, so an early end can only come from the cancel.
    install_engine("copy=" + engine_png_.string() + "\nprogress=1\nwait_ms=30000");
    const fs::path existing = scratch_ / "out" / "photo.png";
    // The user's file already lies at the output path, to show that a cancelled job neither
    // replaces nor removes it.
    test::write_text(existing, "the user's old file");
    std::promise<void> tile;
    // Lets the first tile report alone fulfil the promise; a second set_value would throw on the
    // job's thread.
    std::atomic<bool> once{false};
    log_.on_event([&](const json& e) {
        if (e["stage"] == "upscale" && !once.exchange(true)) tile.set_value();
    });
    auto reply = start("upscale_image", {{"request", request(input("photo.png"), "photo.png")}, {"job_id", "j2"}});
    // After the first tile report the engine has been started and its pid is in the log, so
    // engine_pid() can be read.
    ASSERT_EQ(tile.get_future().wait_for(10s), std::future_status::ready);
    const std::uint32_t engine = engine_pid();
    EXPECT_TRUE(process_exists(engine));

    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel("j2"), (json{{"cancelled", true}}));
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    // The engine's own wait is 30 s, so a reply within 1.5 s shows that the job did not sit it
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1500ms);
    const auto result = reply.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Abgebrochen");
    EXPECT_FALSE(process_exists(engine));
    EXPECT_EQ(read_text(existing), "the user's old file");
    EXPECT_EQ(test::files_in(scratch_ / "out"), std::vector<fs::path>{existing});
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(cancel("j2"), (json{{"cancelled", false}}));  // it has ended
}

TEST_F(JobEventsTest, CancelMidProcessorStopsAtTheNextBand) {
    json req = request(input("large.png", 1536, 1536), "large.png");
    // Keeps the job on the processor, so this test installs no engine. The large picture gives it
    // many bands, which leaves plenty undone after the first report.
    req["force_cpu"] = true;
    std::atomic<bool> once{false};
    // Cancelled from the job's first band report: a canceller thread of its own could be held off
    // by the job's workers on a loaded machine until most bands are done.
    log_.on_event([&](const json& e) {
        // The order of the two conditions matters: the flag is only taken by an upscale report.
        // Tested first, it would be used up by the "start" event and the cancel would never be
        // sent.
        if (e["stage"] != "upscale" || once.exchange(true)) return;
        EXPECT_EQ(cancel("cpu"), (json{{"cancelled", true}}));
    });
    auto reply = start("upscale_image", {{"request", req}, {"job_id", "cpu"}});
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    const auto result = reply.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Abgebrochen");
    std::uint64_t last_done = 0, total = 0;
    // Reports come in order, so after the loop last_done is the highest count the job reported
    // before it stopped.
    for (const json& e : log_.events()) {
        EXPECT_NE(e["stage"], "encode");
        if (e["stage"] != "upscale") continue;
        last_done = e["done"];
        total = e["total"];
    }
    EXPECT_GT(total, 0u);
    EXPECT_LT(last_done, total / 2);  // far from all bands were done
    EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(JobEventsTest, CancelWhileWritingTheFinalFileLeavesTheOldOne) {
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const fs::path existing = scratch_ / "out" / (std::string("photo.") + format);
        // Put back in each round, at the path this round's format writes to.
        test::write_text(existing, "the user's old file");
        json req = request(input("photo.png", 40, 30), existing.filename().string());
        req["force_cpu"] = true;
        req["output_format"] = format;
        req["target_size"] = 100;
        log_.on_event([&](const json& e) {
            // There is no `once` here: if the stage reports again, the job is cancelled again, and
            // that has to answer true as well while the job is still running.
            if (e["stage"] == "encode") {
                EXPECT_EQ(cancel("enc"), (json{{"cancelled", true}}));
            }
        });
        // This call blocks until the reply is there, so the cancel has to come from the hook on
        // the job's thread.
        auto reply = test::call(host_, "upscale_image", {{"request", req}, {"job_id", "enc"}});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "Abgebrochen");
        EXPECT_EQ(read_text(existing), "the user's old file");
        EXPECT_EQ(test::files_in(scratch_ / "out"), std::vector<fs::path>{existing});
        EXPECT_TRUE(temp_files().empty());
        // Without this the jpg round would find photo.png next to photo.jpg, and its check of the
        // output folder would fail.
        fs::remove(existing);
    }
}

TEST_F(JobEventsTest, BatchReportsEachFileWithTheRecordOfTheFinalResult) {
    install_engine("copy=" + engine_png_.string() + "\nprogress=2");
    // The middle input does not exist, so the batch has to report a failure and still go on to the
    // third file.
    const json inputs = {input("a.png"), (scratch_ / "in" / "missing.png").string(), input("c.png")};
    auto reply = test::call(host_, "upscale_batch", {{"request", batch(inputs)}, {"job_id", "b1"}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // A file that fails is counted in the reply and does not make the call itself fail.
    EXPECT_EQ((*reply)["failed"], 1);

    std::vector<json> finished;
    std::size_t index = 0;
    for (const json& e : log_.events()) {
        EXPECT_EQ(e["job_id"], "b1");
        EXPECT_EQ(e["count"], 3);
        if (e.contains("result")) {
            // A result closes its file, so the number of results so far is also the index of the
            // file at work. With three inputs the results carry 0, 1 and 2, and progress seen
            // after the first result must carry 1.
            EXPECT_EQ(e["index"], finished.size());
            finished.push_back(e["result"]);
            continue;
        }
        EXPECT_GE(e["index"].get<std::size_t>(), index);  // progress of the file being worked on
        index = e["index"];
        EXPECT_EQ(e["index"], finished.size());
    }
    // The records sent along the way, the failed one included, are the same and in the same order
    // as those in the final reply.
    EXPECT_EQ(json(finished), (*reply)["results"]);
}

TEST_F(JobEventsTest, BatchCancelledInTheMiddleKeepsWhatItWrote) {
    // The 300 ms wait keeps each engine alive past its tile report, so the cancel meets the second
    // file's engine while it runs.
    install_engine("copy=" + engine_png_.string() + "\nprogress=1\nwait_ms=300");
    std::atomic<bool> once{false};
    log_.on_event([&](const json& e) {
        // Uses value() with defaults because an event that brings a result need not have a stage,
        // and operator[] on a const json requires the key to be there. A missing index reads as 0
        // and so does not match.
        if (e.value("index", 0) == 1 && e.value("stage", "") == "upscale" && !once.exchange(true)) {
            EXPECT_EQ(cancel("b2"), (json{{"cancelled", true}}));
        }
    });
    const json inputs = {input("a.png"), input("b.png"), input("c.png")};
    auto reply = start("upscale_batch", {{"request", batch(inputs)}, {"job_id", "b2"}});
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    const auto result = reply.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Abgebrochen");
    // Each engine run writes its pid over the one before, and the third file never gets an engine.
    EXPECT_FALSE(process_exists(engine_pid()));  // the second file's engine

    // The first file was finished before the cancel, so its output stays; the second leaves
    // nothing behind.
    const fs::path first = scratch_ / "out" / "a_upscaled.png";
    EXPECT_EQ(test::files_in(scratch_ / "out"), std::vector<fs::path>{first});
    std::vector<json> finished;
    for (const json& e : log_.events()) {
        if (e.contains("result")) finished.push_back(e);
        // No event may carry index 2: the third file is not begun after the cancel.
        EXPECT_LE(e["index"].get<int>(), 1);
    }
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["index"], 0);
    EXPECT_EQ(finished[0]["result"]["success"], true);
    EXPECT_EQ(finished[0]["result"]["output_path"], first.string());
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(JobEventsTest, CancelAllReachesJobsWithAndWithoutIdsAndWaitsForThem) {
    install_engine("copy=" + engine_png_.string() + "\nwait_ms=30000");
    auto with_id = start("upscale_image", {{"request", request(input("a.png"), "a.png")}, {"job_id", "w"}});
    auto without = start("upscale_image", {{"request", request(input("b.png"), "b.png")}});
    // Each job has its own folder once it runs.
    const auto job_folders = [&] {
        // A folder that cannot be listed counts as empty, so the loop below just polls again and
        // does not throw.
        std::error_code ec;
        const auto entries = fs::directory_iterator(scratch_ / "tmp", ec);
        return ec ? 0 : std::distance(fs::begin(entries), fs::end(entries));
    };
    // Polls for at most 500 x 10 ms = 5 s until both jobs have their folders.
    for (int i = 0; i < 500 && job_folders() < 2; ++i) std::this_thread::sleep_for(10ms);
    // A job's folder appears before its engine is started, hence the extra time.
    std::this_thread::sleep_for(200ms);  // both engines under way
    // Both engines wait 30 s, so the jobs must still count as running here. This gives the idle
    // check after the cancel its meaning.
    EXPECT_FALSE(wait_until_idle(host_, 10ms));
    // The number of jobs reached: the one with an id and the one without, which cancel_job could
    // not name.
    EXPECT_EQ(cancel_all_jobs(host_), 2u);
    EXPECT_TRUE(wait_until_idle(host_, 5s));
    for (auto* reply : {&with_id, &without}) {
        ASSERT_EQ(reply->wait_for(5s), std::future_status::ready);
        const auto result = reply->get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Abgebrochen");
    }
    EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
    EXPECT_TRUE(temp_files().empty());
    // Ended jobs are no longer counted.
    EXPECT_EQ(cancel_all_jobs(host_), 0u);
}

// A hardware check that hangs is ended by the cancel of whatever waits for it: the upscale job
// that probes for the engine, or the window's end (cancel_all_jobs) for the page's own probes.
TEST_F(JobEventsTest, CancelReachesAHungHardwareCheck) {
    struct Case {
        const char* tool;
        std::string_view call;
        json args;
        // True where the cancel names job "h". The other two calls carry no id, so only
        // cancel_all_jobs can reach them.
        bool by_job_id;
    };
    const Case cases[] = {
        {"realesrgan-ncnn-vulkan", "upscale_image", {{"request", request(input("a.png"), "a.png")}, {"job_id", "h"}},
         true},
        {"nvidia-smi", "detect_gpu", json::object(), false},
        {"vulkaninfo", "get_gpu_info", json::object(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // Not install_engine(), which makes the "-h" probe answer at once: here the check itself
        // has to hang, for 30 s unless it is ended.
        const fs::path tool = test::install_standin(scratch_ / "app", c.tool, "pid_log=" + pid_log().string() +
                                                                                  "\nsleep_ms=30000");
        auto reply = start(c.call, c.args);
        for (int i = 0; i < 500 && !fs::exists(pid_log()); ++i) std::this_thread::sleep_for(10ms);
        // The log file can exist a moment before the number is in it, and engine_pid() throws on
        // an empty one.
        std::this_thread::sleep_for(50ms);
        const std::uint32_t pid = engine_pid();
        ASSERT_TRUE(process_exists(pid));
        const auto cancelled_at = std::chrono::steady_clock::now();
        if (c.by_job_id) {
            EXPECT_EQ(cancel("h"), (json{{"cancelled", true}}));
        } else {
            // Exactly one: the hardware check counts as a job of its own, and the round before has
            // left none running.
            EXPECT_EQ(cancel_all_jobs(host_), 1u);
        }
        ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1500ms);
        const auto result = reply.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Abgebrochen");
        EXPECT_FALSE(process_exists(pid));
        EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
        EXPECT_TRUE(temp_files().empty());
        // Both have to go before the next round. An old pid log would end its polling at once and
        // hand it the pid of a process that has ended, and the hung tool would still be there for
        // its check.
        fs::remove(tool);
        fs::remove(pid_log());
    }
}

TEST_F(JobEventsTest, RemoveTempOutputTakesOnlyThePagesFilesInTheHomeFolder) {
    const fs::path home = scratch_ / "home";
    fs::create_directories(home / "sub");
    // Makes the scratch folder the home folder while the test runs, so that the real one is not
    // touched.
    test::ScopedEnv home_env(test::kHomeVariable, test::utf8_text(home));
    const fs::path outside = scratch_ / "keep.txt";
    test::write_text(outside, "keep");

    struct Case {
        std::string name;
        fs::path path;
        std::function<void(const fs::path&)> make;  // what lies there before the call
        bool accepted;
        // Separate from `accepted`: for "relative" the call is refused and yet nothing lies there
        // afterwards, since nothing was made.
        bool gone;
    };
    const auto file = [](const fs::path& p) { test::write_text(p, "picture"); };
    // The link has an acceptable name but points at keep.txt, whose text is checked at the end.
    const auto link = [&](const fs::path& p) { fs::create_symlink(outside, p); };
    const auto folder = [](const fs::path& p) { fs::create_directories(p); };
    const auto nothing = [](const fs::path&) {};
    // Accepted is the fixed prefix, one or more digits, and .jpg or .png in small letters,
    // directly in the home folder. Most refused cases break just one of these, so a failing case
    // points at the condition that slipped. A file that is already missing counts as removed.
    std::vector<Case> cases = {
        {"jpg", home / ".vm_upscaler_tmp_1734567890123.jpg", file, true, true},
        {"png", home / ".vm_upscaler_tmp_7.png", file, true, true},
        {"missing", home / ".vm_upscaler_tmp_8.png", nothing, true, true},
        {"through a dot step", home / "." / ".vm_upscaler_tmp_9.png", file, true, true},
        {"no digits", home / ".vm_upscaler_tmp_.png", file, false, false},
        {"letters", home / ".vm_upscaler_tmp_12a.png", file, false, false},
        {"other format", home / ".vm_upscaler_tmp_12.webp", file, false, false},
        {"capital extension", home / ".vm_upscaler_tmp_12.PNG", file, false, false},
        {"longer", home / ".vm_upscaler_tmp_12.png.bak", file, false, false},
        {"not hidden", home / "vm_upscaler_tmp_12.png", file, false, false},
        {"in a subfolder", home / "sub" / ".vm_upscaler_tmp_12.png", file, false, false},
        {"outside the home folder", scratch_ / ".vm_upscaler_tmp_12.png", file, false, false},
        {"a link", home / ".vm_upscaler_tmp_13.png", link, false, false},
        {"a folder", home / ".vm_upscaler_tmp_14.png", folder, false, false},
        {"relative", fs::path(".vm_upscaler_tmp_15.png"), nothing, false, true},
    };
    // Where links cannot be made only this case is dropped; the others still run.
    if (!test::can_make_symlinks()) std::erase_if(cases, [](const Case& c) { return c.name == "a link"; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(c.path);
        auto reply = test::call(host_, "remove_temp_output", {{"path", test::utf8_text(c.path)}});
        if (c.accepted) {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(*reply, json(nullptr));
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), "Keine temporäre Ausgabedatei: " + c.path.string());
        }
        std::error_code ec;
        // symlink_status looks at the link itself and not at its target, so a removed link would
        // be noticed even though keep.txt is still there.
        EXPECT_EQ(!fs::exists(fs::symlink_status(c.path, ec)), c.gone);
    }
    EXPECT_EQ(read_text(outside), "keep");
}

// A folder link that points at the home folder when the name is checked and elsewhere a moment
// later must not make the removal reach the file of that name elsewhere.
TEST_F(JobEventsTest, RemoveTempOutputRemovesFromTheHomeFolderOnlyWhileALinkFlips) {
    if (!test::can_make_symlinks()) GTEST_SKIP() << "no symbolic links";
    const fs::path home = scratch_ / "home", other = scratch_ / "other", flip = scratch_ / "flip";
    fs::create_directories(home);
    fs::create_directories(other);
    test::ScopedEnv home_env(test::kHomeVariable, test::utf8_text(home));
    const std::string name = ".vm_upscaler_tmp_9.png";
    // The file that must survive has the same name as the one to remove, so only the folder tells
    // the two apart.
    test::write_text(other / name, "keep");
    for (const bool in_home : {true, false}) {
        SCOPED_TRACE(in_home ? "the home folder has the file" : "the home folder has none");
        if (in_home) test::write_text(home / name, "picture");
        // The command is given flip / name, which at this point means the file in the home folder.
        fs::create_directory_symlink(home, flip);
        {
            // Once the path has been checked, the hook points `flip` at the other folder. A
            // removal that followed the path again from there would take other / name. The inner
            // block ends the hook before `flip` is removed below.
            const test::ScopedRaceHook flip_link(platform::detail::RacePoint::checked, flip / name, [&] {
                fs::remove(flip);
                fs::create_directory_symlink(other, flip);
            });
            auto reply = test::call(host_, "remove_temp_output", {{"path", test::utf8_text(flip / name)}});
            // Accepted in both rounds. In the second the home folder has no such file, which
            // counts as done, and the file in the other folder must not be taken in its place.
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(*reply, json(nullptr));
        }
        EXPECT_FALSE(fs::exists(home / name));
        EXPECT_EQ(read_text(other / name), "keep");
        // The next round makes the link anew, which would fail if it were still there.
        fs::remove(flip);
    }
}

// The real engine beside the program, on pictures of a few of its tiles.
class RealEngineJobTest : public JobEventsTest {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below can take the
        // engine as installed.
        const auto engine_dir = test::real_engine_dir();
        if (!engine_dir) GTEST_SKIP() << test::kNoRealEngine;
        test::install_real_engine(*engine_dir, scratch_ / "app");
    }
    fs::path engine() const { return scratch_ / "app" / "realesrgan-ncnn-vulkan"; }
    // 260 x 120: six tiles of the engine's on this machine's driver, about 1.5 s.
    json request(const std::string& name) {
        // Writes the input picture as well, and hides the two-argument request() of the base
        // class, whose model is the dummy one.
        return {{"input_path", input(name, 260, 120)},
                {"output_path", (scratch_ / "out" / name).string()},
                {"model", "realesr-animevideov3"},
                {"scale", 4},
                {"output_format", "png"}};
    }
};

TEST_F(RealEngineJobTest, ProgressMovesWithTheEnginesTiles) {
    auto reply = test::call(host_, "upscale_image", {{"request", request("photo.png")}, {"job_id", "real"}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["mode"], "gpu");
    // 260 x 4.
    EXPECT_EQ((*reply)["width"], 1040);
    std::vector<std::uint64_t> tiles;
    std::uint64_t total = 0;
    double last = 0;
    for (const json& e : log_.events()) {
        // Runs over the events of all stages, so the last fraction checked below may come from a
        // stage after the tiles.
        EXPECT_GE(e["fraction"].get<double>(), last);
        last = e["fraction"];
        if (e["stage"] != "upscale") continue;
        tiles.push_back(e["done"]);
        // The total is 0 until the engine's lines tell the count, so only a known one is kept.
        if (e["total"] != 0) total = e["total"];
    }
    ASSERT_GE(tiles.size(), 2u) << "the engine reported fewer than two tiles";
    EXPECT_TRUE(std::is_sorted(tiles.begin(), tiles.end()));
    EXPECT_EQ(tiles.back(), total);  // its last line counts the last tile
    EXPECT_GT(last, 0.9);
    EXPECT_LT(last, 1.0);
}

// The engine exits 0 on a file it cannot read and writes nothing: the batch's record says why.
TEST_F(RealEngineJobTest, ABatchSaysWhyTheEngineMadeNothingOfATextFile) {
    // Named .png but holding plain text, so the name alone does not give it away.
    const fs::path text = scratch_ / "in" / "notes.png";
    test::write_text(text, "shopping list\n");
    // The braces turn the one string into a json array with one element, as input_paths needs.
    json request = batch({text.string()});
    request["model"] = "realesr-animevideov3";
    auto reply = test::call(host_, "upscale_batch", {{"request", request}});
    // The call succeeds although its only file failed; the reason is in that file's record.
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ((*reply)["results"].size(), 1u);
    EXPECT_EQ((*reply)["results"][0]["error"], "Kein Output: The image format could not be determined");
    EXPECT_EQ((*reply)["results"][0]["mode"], "gpu");
}

#ifdef __linux__  // the engine's processes are found through /proc
TEST_F(RealEngineJobTest, CancelMidEngineLeavesNoEngineProcess) {
    // Carries the engine's process ids from the job's thread to the test.
    std::promise<std::vector<int>> tile;
    std::atomic<bool> once{false};
    log_.on_event([&](const json& e) {
        // Looked up inside the hook, on the first tile report, because the engine is at work then;
        // a lookup from the test's thread might come too late.
        if (e["stage"] == "upscale" && !once.exchange(true)) tile.set_value(test::processes_of(engine()));
    });
    auto reply = start("upscale_image", {{"request", request("photo.png")}, {"job_id", "real"}});
    auto running = tile.get_future();
    ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
    const std::vector<int> engines = running.get();
    // One process only: the probe that may have run before the job's engine is gone by now.
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(cancel("real"), (json{{"cancelled", true}}));
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    const auto result = reply.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Abgebrochen");
    EXPECT_FALSE(process_exists(engines[0]));
    // Wider than the check before it: no other process of this engine may be left either.
    EXPECT_TRUE(test::processes_of(engine()).empty());
    EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
    EXPECT_TRUE(temp_files().empty());
}
#endif

}  // namespace
}  // namespace velmora::commands
