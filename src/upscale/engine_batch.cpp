#include "upscale/engine_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/failure.h"
#include "engine/engine.h"
#include "engine/gpu_detection.h"
#include "platform/path_text.h"
#include "upscale/job_folders.h"
#include "upscale/job_plan.h"
#include "upscale/pipeline.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;

bool engine_available(const engine::AppContext& context, const engine::JobControl* control) {
    const platform::CancelToken cancel = control ? control->cancel_token() : nullptr;
    try {
        return engine::detect_engine(context, cancel).available && engine::engine_takes_folders(context, cancel);
    } catch (...) {
        return false;
    }
}

// The link's name: the file's place in the run and, for the reader's eye only, its extension in
// lower case when it is a short run of letters and digits. Numbers alone cannot clash, and no
// name holds a blank, a dot of its own or " -> ", so the engine's lines read back unambiguously.
std::string link_name(std::size_t place, const fs::path& input) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06zu", place);
    std::string name = digits;
    std::string extension = platform::path_to_utf8(input.extension());
    if (extension.size() >= 2 && extension.size() <= 6 &&
        std::all_of(extension.begin() + 1, extension.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
        for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        name += extension;
    }
    return name;
}

// A hard link to the input, or a copy where there can be none (another file system): the engine
// lists regular files only, so a symbolic link would not be seen.
bool place_input(const fs::path& input, const fs::path& at) {
    std::error_code ec;
    fs::create_hard_link(input, at, ec);
    if (!ec) return true;
    ec.clear();
    return fs::copy_file(input, at, ec) && !ec;
}

// One file for the finishing thread: the engine's PNG, or why there is none.
struct Finish {
    std::size_t index;
    EngineOutcome outcome;
};

// Fits and writes the engine's results in the order they come, one at a time, on its own thread.
class Finisher {
public:
    Finisher(const engine::AppContext& context, const wire::BatchRequest& request,
             const std::vector<fs::path>& outputs, std::vector<wire::UpscaleResult>& records,
             const BatchNotice& notice)
        : context_(context), request_(request), outputs_(outputs), records_(records), notice_(notice),
          thread_([this] { work(); }) {}
    ~Finisher() { close(); }

    void push(Finish item) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(item));
        }
        wake_.notify_all();
    }
    // No more files; waits until those given are written, ending the one being written when
    // `cancelled` turns true meanwhile.
    void finish(const std::function<bool()>& cancelled) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return idle_; })) return;
            }
            if (cancelled()) stop();
        }
    }
    void stop() {
        control_.cancel();
        { std::lock_guard lock(mutex_); }  // a worker between its test and its wait sees the cancel
        wake_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || closed_ || control_.cancelled(); });
            if (queue_.empty() || control_.cancelled()) {
                idle_ = true;
                wake_.notify_all();
                return;
            }
            Finish item = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();

            const std::size_t i = item.index;
            auto outcome = run_upscale(context_, {request_.input_paths[i], outputs_[i], request_.options}, &control_,
                                       item.outcome);
            if (control_.cancelled()) continue;  // no result of the batch
            wire::UpscaleResult record;
            if (outcome) {
                record = std::move(*outcome);
            } else {
                record.error = std::move(outcome.error());
            }
            notice_.finished(i, record);
            records_[i] = std::move(record);
        }
    }

    const engine::AppContext& context_;
    const wire::BatchRequest& request_;
    const std::vector<fs::path>& outputs_;
    std::vector<wire::UpscaleResult>& records_;
    const BatchNotice& notice_;
    engine::JobControl control_;  // the cancel of the file being written; reports go nowhere
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Finish> queue_;
    bool closed_ = false;
    bool idle_ = false;
    std::thread thread_;
};

}  // namespace

void BatchNotice::started(std::size_t index, std::size_t total, const fs::path& input) const {
    if (!observer || !observer->started) return;
    std::lock_guard lock(*mutex);
    observer->started(index, total, input);
}

void BatchNotice::finished(std::size_t index, const wire::UpscaleResult& record) const {
    if (!observer || !observer->finished) return;
    std::lock_guard lock(*mutex);
    observer->finished(index, record);
}

bool names_engine_input(const fs::path& input) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(input, ec));
}

Result<std::vector<std::size_t>> run_engine_batch(const engine::AppContext& context,
                                                  const wire::BatchRequest& request,
                                                  const std::vector<fs::path>& outputs,
                                                  const std::vector<std::size_t>& indices,
                                                  std::vector<wire::UpscaleResult>& records,
                                                  const BatchNotice& notice, engine::JobControl* control) {
    std::vector<std::size_t> settled;
    if (!engine_available(context, control)) {
        if (control && control->cancelled()) return fail(std::string(engine::kCancelledText));
        return settled;
    }
    auto temp = create_job_temp();
    if (!temp) return settled;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{temp->dir};
    // Named after the job's folder, so that the sweep of a killed job's folder takes them too.
    const auto own = [&](const char* extension) { return fs::path(temp->dir / temp->dir.filename()) += extension; };
    const fs::path in_dir = own(".in"), out_dir = own(".out");
    std::error_code ec;
    fs::create_directory(in_dir, ec);
    if (!ec) fs::create_directory(out_dir, ec);
    if (ec) return settled;

    // The link's stem -> the input's index; the inputs in the order they are told.
    std::map<std::string, std::size_t, std::less<>> by_stem;
    std::vector<std::size_t> placed;
    for (std::size_t i : indices) {
        const std::string name = link_name(placed.size(), request.input_paths[i]);
        if (!place_input(request.input_paths[i], in_dir / name)) continue;
        by_stem.emplace(name.substr(0, name.find('.')), i);
        placed.push_back(i);
    }
    if (placed.size() < 2) return settled;

    const std::size_t count = request.input_paths.size();
    const std::string in_text = platform::path_to_utf8(in_dir);
    std::map<std::size_t, std::string> reasons;  // the engine's own lines about a file
    std::vector<bool> done(count, false);
    std::size_t next = 0;  // the first of `placed` without its done line
    std::size_t done_lines = 0;
    const auto stem_of = [](std::string_view name) { return name.substr(0, name.find('.')); };
    const std::uint8_t engine_scale = plan_options(request.options).engine_scale;

    Finisher finisher(context, request, outputs, records, notice);
    notice.started(placed.front(), count, request.input_paths[placed.front()]);
    const auto on_line = [&](std::string_view line) {
        if (auto finished = engine::engine_done_line(line)) {
            const std::string name = platform::path_to_utf8(platform::path_from_utf8(finished->input).filename());
            const auto found = by_stem.find(stem_of(name));
            if (found == by_stem.end() || done[found->second]) return;
            const std::size_t i = found->second;
            done[i] = true;
            ++done_lines;
            finisher.push({i, {out_dir / platform::path_from_utf8(std::string(stem_of(name)) + ".png"), {}}});
            while (next < placed.size() && done[placed[next]]) ++next;
            if (next < placed.size()) {
                if (control) control->restart();
                notice.started(placed[next], count, request.input_paths[placed[next]]);
            }
            return;
        }
        if (engine::engine_progress_percent(line)) return;
        // "decode image DIR/000002.png failed": the file's reason, with the user's name in it.
        const auto at = line.find(in_text);
        if (at == std::string_view::npos) return;
        std::size_t start = at + in_text.size();
        while (start < line.size() && (line[start] == '/' || line[start] == '\\')) ++start;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        const auto found = by_stem.find(stem_of(line.substr(start, end - start)));
        if (found == by_stem.end()) return;
        std::string text(line.substr(0, at));
        text += platform::path_to_utf8(request.input_paths[found->second]);
        text += line.substr(end);
        std::string& reason = reasons[found->second];
        if (!reason.empty()) reason += "; ";
        reason += text;
    };
    const Status run = engine::run_engine_folder(context, in_dir, out_dir, request.options.model, engine_scale,
                                                 control, on_line);
    const auto cancelled = [control] { return control && control->cancelled(); };
    if (cancelled()) {
        finisher.stop();
        finisher.close();
        return fail(std::string(engine::kCancelledText));
    }
    if (done_lines == 0) {
        // An engine that finished nothing tells nothing about any one file: each runs on its own.
        finisher.close();
        return settled;
    }
    for (std::size_t i : placed) {
        if (done[i]) continue;
        std::string reason;
        if (const auto found = reasons.find(i); found != reasons.end()) {
            reason = "Real-ESRGAN Fehler: " + found->second;
        } else if (!run) {
            reason = run.error();
        } else {
            reason = "Kein Output";
        }
        finisher.push({i, {std::nullopt, std::move(reason)}});
    }
    finisher.finish(cancelled);
    finisher.close();
    if (cancelled()) return fail(std::string(engine::kCancelledText));
    return placed;
}

}  // namespace velmora::upscale
