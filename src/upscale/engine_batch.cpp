#include "upscale/engine_batch.h"

#include <algorithm>
#include <span>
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
#include <vector>

#include "base/failure.h"
#include "engine/engine.h"
#include "engine/gpu_detection.h"
#include "image/metadata.h"
#include "platform/file_io.h"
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

namespace {

// The inputs linked into the engine's folder: the link's stem -> the input's index, the inputs in
// the order they are told, and the upright copies put there for turned inputs.
struct Links {
    std::map<std::string, std::size_t, std::less<>> by_stem;
    std::vector<std::size_t> placed;
    std::map<std::size_t, fs::path> upright;
};

// The input's EXIF orientation as its first bytes tell it (where a JPEG keeps it), 1 when they
// tell none: a turned picture missed here still comes out upright, through an engine run of its
// own, so a catalogue is not read twice before the engine starts.
std::uint16_t orientation_of(const fs::path& input) {
    constexpr std::size_t kHead = 256 * 1024;
    auto file = platform::InputFile::open(input);
    if (!file) return 1;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kHead)));
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = file->read(std::span(head).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    head.resize(got);
    return image::read_image_metadata(head).orientation;
}

// The input in the engine's folder at `name`: linked, or for a turned picture an upright copy
// named as a PNG. The copy's path when it is one; false when neither could be put there.
std::optional<std::optional<fs::path>> place(const fs::path& input, const fs::path& in_dir, std::string name) {
    if (const std::uint16_t orientation = orientation_of(input); orientation != 1) {
        name = name.substr(0, name.find('.')) + ".png";
        auto written = guarded([&] { return write_upright(input, orientation, in_dir / name); });
        if (!written) return std::nullopt;
        return std::optional<fs::path>(std::move(*written));
    }
    if (!place_input(input, in_dir / name)) return std::nullopt;
    return std::optional<fs::path>();
}

Links link_inputs(const wire::BatchRequest& request, const std::vector<std::size_t>& indices, const fs::path& in_dir) {
    Links links;
    for (std::size_t i : indices) {
        const std::string name = link_name(links.placed.size(), request.input_paths[i]);
        auto placed = place(request.input_paths[i], in_dir, name);
        if (!placed) continue;
        if (*placed) links.upright.emplace(i, std::move(**placed));
        links.by_stem.emplace(name.substr(0, name.find('.')), i);
        links.placed.push_back(i);
    }
    return links;
}

// What the finisher is told of file i besides its engine picture.
std::optional<fs::path> upright_of(const Links& links, std::size_t i) {
    const auto found = links.upright.find(i);
    return found == links.upright.end() ? std::nullopt : std::optional<fs::path>(found->second);
}

std::string_view stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

// The engine's lines of one run over the links: a done line hands its file to the finisher and
// tells of the next one; a line naming a file of the run is kept as that file's reason.
class EngineLines {
public:
    EngineLines(const wire::BatchRequest& request, const Links& links, const fs::path& in_dir, fs::path out_dir,
                Finisher& finisher, const BatchNotice& notice, engine::JobControl* control)
        : request_(request),
          links_(links),
          in_text_(platform::path_to_utf8(in_dir)),
          out_dir_(std::move(out_dir)),
          finisher_(finisher),
          notice_(notice),
          control_(control),
          done_(request.input_paths.size(), false) {}

    void line(std::string_view line) {
        if (auto finished = engine::engine_done_line(line)) {
            file_done(*finished);
        } else if (!engine::engine_progress_percent(line)) {
            keep_reason(line);
        }
    }
    bool done(std::size_t i) const { return done_[i]; }
    std::size_t done_lines() const { return done_lines_; }
    // The engine's own lines about file i, or none.
    const std::string* reason(std::size_t i) const {
        const auto found = reasons_.find(i);
        return found == reasons_.end() ? nullptr : &found->second;
    }

private:
    void file_done(const engine::EngineDone& finished) {
        const std::string name = platform::path_to_utf8(platform::path_from_utf8(finished.input).filename());
        const auto found = links_.by_stem.find(stem_of(name));
        if (found == links_.by_stem.end() || done_[found->second]) return;
        const std::size_t i = found->second;
        done_[i] = true;
        ++done_lines_;
        finisher_.push(
            {i, {out_dir_ / platform::path_from_utf8(std::string(stem_of(name)) + ".png"), {}, upright_of(links_, i)}});
        const std::vector<std::size_t>& placed = links_.placed;
        while (next_ < placed.size() && done_[placed[next_]]) ++next_;
        if (next_ < placed.size()) {
            if (control_) control_->restart();
            notice_.started(placed[next_], request_.input_paths.size(), request_.input_paths[placed[next_]]);
        }
    }

    // "decode image DIR/000002.png failed": the file's reason, with the user's name in it.
    void keep_reason(std::string_view line) {
        const auto at = line.find(in_text_);
        if (at == std::string_view::npos) return;
        std::size_t start = at + in_text_.size();
        while (start < line.size() && (line[start] == '/' || line[start] == '\\')) ++start;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        const auto found = links_.by_stem.find(stem_of(line.substr(start, end - start)));
        if (found == links_.by_stem.end()) return;
        std::string text(line.substr(0, at));
        text += platform::path_to_utf8(request_.input_paths[found->second]);
        text += line.substr(end);
        std::string& reason = reasons_[found->second];
        if (!reason.empty()) reason += "; ";
        reason += text;
    }

    const wire::BatchRequest& request_;
    const Links& links_;
    const std::string in_text_;
    const fs::path out_dir_;
    Finisher& finisher_;
    const BatchNotice& notice_;
    engine::JobControl* control_;
    std::vector<bool> done_;
    std::size_t next_ = 0;  // the first of the placed inputs without its done line
    std::size_t done_lines_ = 0;
    std::map<std::size_t, std::string> reasons_;
};

// Every linked file the engine told no done line for goes to the finisher with its reason.
void push_not_done(const EngineLines& lines, const Links& links, const Status& run, Finisher& finisher) {
    for (std::size_t i : links.placed) {
        if (lines.done(i)) continue;
        std::string reason;
        if (const std::string* told = lines.reason(i)) {
            reason = "Real-ESRGAN Fehler: " + *told;
        } else if (!run) {
            reason = run.error();
        } else {
            reason = "Kein Output";
        }
        finisher.push({i, {std::nullopt, std::move(reason), upright_of(links, i)}});
    }
}

// The engine's input and output folders, named after the job's folder so that the sweep of a
// killed job's folder takes them too; none when they cannot be made.
std::optional<std::pair<fs::path, fs::path>> make_engine_folders(const JobTemp& temp) {
    const auto own = [&](const char* extension) { return fs::path(temp.dir / temp.dir.filename()) += extension; };
    std::pair<fs::path, fs::path> folders{own(".in"), own(".out")};
    std::error_code ec;
    fs::create_directory(folders.first, ec);
    if (!ec) fs::create_directory(folders.second, ec);
    if (ec) return std::nullopt;
    return folders;
}

}  // namespace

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
    const auto folders = make_engine_folders(*temp);
    if (!folders) return settled;
    const auto& [in_dir, out_dir] = *folders;
    const Links links = link_inputs(request, indices, in_dir);
    if (links.placed.size() < 2) return settled;

    Finisher finisher(context, request, outputs, records, notice);
    EngineLines lines(request, links, in_dir, out_dir, finisher, notice, control);
    notice.started(links.placed.front(), request.input_paths.size(), request.input_paths[links.placed.front()]);
    const Status run = engine::run_engine_folder(context, in_dir, out_dir, request.options.model,
                                                 plan_options(request.options).engine_scale, control,
                                                 [&](std::string_view line) { lines.line(line); });
    const auto cancelled = [control] { return control && control->cancelled(); };
    if (cancelled()) {
        finisher.stop();
        finisher.close();
        return fail(std::string(engine::kCancelledText));
    }
    if (lines.done_lines() == 0) {
        // An engine that finished nothing tells nothing about any one file: each runs on its own.
        finisher.close();
        return settled;
    }
    push_not_done(lines, links, run, finisher);
    finisher.finish(cancelled);
    finisher.close();
    if (cancelled()) return fail(std::string(engine::kCancelledText));
    return links.placed;
}

}  // namespace velmora::upscale
