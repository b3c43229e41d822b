// Many jobs at once through the dispatch, as the window runs them, and jobs that meet no thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "platform/scheduler.h"
#include "upscale/batch.h"
#include "upscale/job_helpers.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using test::json;

// Threads of this process now, where the system tells.
std::size_t thread_count() {
#if defined(__linux__)
    // Each entry of the folder is one thread. The error code forms are used because threads can
    // end while the folder is read, and the count must not throw for that.
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
#elif defined(_WIN32)
    // The snapshot holds the threads of all processes, whatever process id is passed, so the loop
    // compares the owner of each.
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
    }
    ::CloseHandle(snapshot);
    return n;
#else
    // No count is to be had here; the check that uses it is compiled only for Linux and Windows.
    return 0;
#endif
}

// Both request builders set force_cpu and the host has an empty context, so the tests need no
// engine, and outputs of separate runs can be compared byte for byte.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pictures of a few kinds: tile borders, alpha, a grey one.
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{530, 90}, {120, 520}, {64, 64}, {300, 41}};
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // Inputs 0 and 2 have alpha, 1 and 3 have not.
            const auto layout = i % 2 == 0 ? image::PixelLayout::Rgba8 : image::PixelLayout::Rgb8;
            inputs_.push_back((dir_ / ("in" + std::to_string(i) + ".png")).string());
            test::write_png(inputs_.back(), test::pattern(sizes[i].first, sizes[i].second, layout));
        }
    }

    // Depends on i and the folder alone, so the same i gives the same job in both runs. For i = 5:
    // input 1 (120 x 520), scale 3, png, and a target size because 5 % 4 is 1. The requested name
    // ends in .png even where the format is jpg; job 0 is then written as job0.jpg.
    json image_request(std::size_t i, const fs::path& out_dir) const {
        json r = {{"input_path", inputs_[i % inputs_.size()]},
                  {"output_path", (out_dir / ("job" + std::to_string(i) + ".png")).string()},
                  {"model", "realesrgan-x4plus"},
                  {"scale", 2 + i % 2},
                  {"output_format", i % 3 == 0 ? "jpg" : "png"},
                  {"force_cpu", true}};
        if (i % 4 == 1) r["target_size"] = 700;
        return r;
    }

    // The tests do not create out_dir for a batch; the job has to.
    json batch_request(const fs::path& out_dir) const {
        return {{"input_paths", inputs_}, {"output_dir", out_dir.string()},
                {"model", "m"},           {"scale", 2},
                {"output_format", "png"}, {"force_cpu", true}};
    }

    test::ScratchDir dir_;
    std::vector<std::string> inputs_;
    Host host_ = test::make_host({});
};

TEST_F(LoadTest, SixteenJobsAndTwoBatchesAtOnceMatchSingleRuns) {
    constexpr std::size_t kJobs = 16;
    const fs::path alone = dir_ / "alone", together = dir_ / "together";
    fs::create_directories(alone);
    fs::create_directories(together);
    // The reference: the same jobs one after another, before any run side by side.
    for (std::size_t i = 0; i < kJobs; ++i) {
        const auto reply = test::call(host_, "upscale_image", {{"request", image_request(i, alone)}});
        ASSERT_TRUE(reply.has_value() && (*reply)["success"].get<bool>()) << (reply ? reply->dump() : reply.error());
    }
    ASSERT_TRUE(test::call(host_, "upscale_batch", {{"request", batch_request(alone / "batch")}}).has_value());

    // Taken after the single runs, so threads they left behind belong to the base. With 8 cores
    // the bound checked below is this plus 16 + 2 + 8 + 2 = 28.
    const std::size_t before = thread_count();
    std::atomic<std::size_t> most{0};
    std::atomic<bool> running{true};
    std::jthread sampler([&] {
        while (running) {
            // Reading and then storing is enough, as only this thread writes `most`.
            most = std::max(most.load(), thread_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::mutex mutex;
    // One slot per call: 0 to 15 for the images, 16 and 17 for the batches. Counting the replies
    // also shows a call that is answered twice.
    std::vector<int> replies(kJobs + 2, 0);
    std::vector<Result<std::string>> results(kJobs + 2);
    std::atomic<int> pending{static_cast<int>(kJobs + 2)};
    auto reply_for = [&](std::size_t k) {
        // k is captured by value because the parameter is gone when the reply comes. The rest is
        // captured by reference and has to live until all 18 replies are in.
        return [&, k](Result<std::string> r) {
            std::lock_guard lock(mutex);
            ++replies[k];
            results[k] = std::move(r);
            // Lowered only after the result is stored, so once the waiting thread reads 0 all
            // slots are filled.
            --pending;
            pending.notify_all();
        };
    };
    for (std::size_t i = 0; i < kJobs; ++i) {
        dispatch(host_, "upscale_image", json{{"request", image_request(i, together)}}.dump(), reply_for(i));
    }
    for (std::size_t b = 0; b < 2; ++b) {
        const auto out = together / ("batch" + std::to_string(b));
        dispatch(host_, "upscale_batch", json{{"request", batch_request(out)}}.dump(), reply_for(kJobs + b));
    }
    // wait(p) sleeps while the count is still p. Reading it anew in each round means that a reply
    // arriving in between is not missed.
    for (int p = pending.load(); p > 0; p = pending.load()) pending.wait(p);
    running = false;
    sampler.join();

    for (std::size_t k = 0; k < replies.size(); ++k) {
        EXPECT_EQ(replies[k], 1) << k;
        ASSERT_TRUE(results[k].has_value()) << results[k].error();
    }
    // Leaves out folders: `alone` has one batch folder and `together` has two, which would upset
    // the comparison of the counts.
    const auto files = [](const fs::path& dir) {
        std::vector<fs::path> out;
        for (const auto& p : test::files_in(dir)) {
            if (fs::is_regular_file(p)) out.push_back(p);
        }
        return out;
    };
    const auto same_files = [&](const fs::path& a, const fs::path& b) {
        const auto x = files(a), y = files(b);
        ASSERT_EQ(x.size(), y.size());
        // Two empty folders would otherwise pass as equal.
        ASSERT_FALSE(x.empty());
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].filename(), y[i].filename());
            // EXPECT_TRUE on the comparison, so that a mismatch prints the file name and not the
            // bytes of both pictures.
            EXPECT_TRUE(test::read_bytes(x[i]) == test::read_bytes(y[i])) << x[i].filename();
        }
    };
    same_files(alone, together);
    same_files(alone / "batch", together / "batch0");
    same_files(alone / "batch", together / "batch1");
#if defined(__linux__) || defined(_WIN32)
    // The 18 task threads of the host and one set of helpers, not a set per job.
    EXPECT_LE(most.load(), before + kJobs + 2 + platform::available_cores() + 2);
#endif
}

// No helper thread can be had (the address space or the thread limit is exhausted): a single job
// and a batch that loses its threads halfway still give every input its usual result.
TEST_F(LoadTest, JobsWithoutThreadsStillFinish) {
    const fs::path with = dir_ / "with", without = dir_ / "without";
    fs::create_directories(with);
    fs::create_directories(without);
    // The reference, made while threads can still be had.
    ASSERT_TRUE(test::call(host_, "upscale_image", {{"request", image_request(0, with)}}).has_value());
    auto& scheduler = platform::Scheduler::shared();
    scheduler.set_threads_unavailable(true);
    const auto single = test::call(host_, "upscale_image", {{"request", image_request(0, without)}});
    // Switched back before the first ASSERT: the scheduler is shared, and a test left early would
    // otherwise leave the following ones without threads.
    scheduler.set_threads_unavailable(false);
    ASSERT_TRUE(single.has_value()) << single.error();
    EXPECT_TRUE((*single)["success"].get<bool>());
    // Request 0 asks for jpg, hence the ending.
    EXPECT_TRUE(test::read_bytes(with / "job0.jpg") == test::read_bytes(without / "job0.jpg"));

    // The batch loses its threads when its second input starts.
    wire::BatchRequest request;
    request.input_paths.assign(inputs_.begin(), inputs_.end());
    request.output_dir = dir_ / "batch";
    request.options.model = "m";
    request.options.scale = 2;
    request.options.output_format = image::OutputFormat::png;
    request.options.force_cpu = true;
    upscale::BatchObserver observer;
    observer.started = [&](std::size_t index, std::size_t, const fs::path&) {
        // The index counts from 0: the first input runs with threads, the second and those after
        // it without.
        if (index == 1) scheduler.set_threads_unavailable(true);
    };
    // Called directly and not through the dispatch, because the observer is what tells when the
    // second input starts.
    const auto batch = upscale::upscale_batch({}, request, &observer);
    scheduler.set_threads_unavailable(false);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ(batch->total, inputs_.size());
    EXPECT_EQ(batch->success, inputs_.size());
    ASSERT_EQ(batch->results.size(), inputs_.size());
    // The same request into another folder and without the observer, so this run keeps its threads
    // throughout.
    request.output_dir = dir_ / "batch_with";
    const auto reference = upscale::upscale_batch({}, request);
    ASSERT_TRUE(reference.has_value());
    // Compared input by input through the recorded output paths, so the result does not depend on
    // how a folder is listed.
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        const fs::path& a = batch->results[i].output_path;
        const fs::path& b = reference->results[i].output_path;
        EXPECT_TRUE(test::read_bytes(a) == test::read_bytes(b)) << a;
    }
}

}  // namespace
}  // namespace velmora::commands
