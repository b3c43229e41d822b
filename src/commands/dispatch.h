#pragma once
// The single entry for page calls: a command name plus its JSON arguments, one reply each.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/app_context.h"

namespace velmora::commands {

// A success reply carries JSON text; an error reply carries the error text.
using Reply = std::function<void(Result<std::string>)>;

// Runs a background task, each on a thread of its own in the window and in the CLI; the host owns
// the threads.
using Executor = std::function<void(std::function<void()>)>;

// Native dialogs, supplied by the window shell. Each call blocks until the user answers; a
// dialog closed without a choice answers none (no files).
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::vector<std::filesystem::path> open_files() = 0;
    virtual std::optional<std::filesystem::path> open_folder() = 0;
    // `filename` is the name the dialog proposes.
    virtual std::optional<std::filesystem::path> save_file(const std::filesystem::path& filename) = 0;
};

// Progress of running jobs, as JSON text (the events of `upscale_image` and `upscale_batch`
// calls that carry a `job_id`). Called on the jobs' threads, possibly several at once.
using EventSink = std::function<void(std::string json_text)>;

// The upscale jobs running for one host (those with a job_id and those without), so that they
// can be cancelled. Shared by every copy of the host and by the tasks running the jobs.
class JobRegistry;
std::shared_ptr<JobRegistry> make_job_registry();

struct Host {
    engine::AppContext context;
    Executor background;
    Dialogs* dialogs = nullptr;  // none in the headless front end
    EventSink events;            // may be empty: then nothing is reported
    std::shared_ptr<JobRegistry> jobs = make_job_registry();
};

// Tells every upscale job running for `host` to stop (each ends as `cancel_job` ends it, its
// reply "Abgebrochen"). Returns how many were told. Thread-safe.
std::size_t cancel_all_jobs(const Host& host);

// Waits until no upscale job runs for `host` any more, at most `timeout`; true when none runs.
// For the window's end: cancel_all_jobs, then wait_until_idle, then end the program.
bool wait_until_idle(const Host& host, std::chrono::milliseconds timeout);

// The page's single-run results in the home folder, the only files `remove_temp_output` removes:
// file names ".vm_upscaler_tmp_{digits}.{output format}".
bool is_temp_output_name(std::string_view file_name);

// The page's temporary result a call names: the output_path of an `upscale_image` call's request
// when the call's arguments are taken and its file name is one of is_temp_output_name.
std::optional<std::filesystem::path> requested_temp_output(std::string_view name, std::string_view args_json);

// `args_json` is the call's argument object as JSON text. Commands that run at once reply
// before this returns; background commands reply later from a task of host.background.
void dispatch(const Host& host, std::string_view name, std::string_view args_json, Reply reply);

// The name of every command, the dialogs last.
std::vector<std::string_view> command_names();

// The failure dispatch would answer for a call whose name or arguments it cannot take (a path
// holding a NUL among them); success when the call would run. Runs nothing.
Status check_call(std::string_view name, std::string_view args_json);

}  // namespace velmora::commands
