/*
 * Turns a command name and JSON argument text into one reply: the name is looked up in a constant
 * table, the text is parsed to an object, the arguments are decoded to typed values and the
 * command's body runs on them, on the caller's thread or through the host's executor. Checking a
 * call takes the same path without a call context, which ends it after decoding. Upscale and probe
 * bodies register a job control in a registry shared by the host and its tasks. Cancelling and
 * waiting for idle go through that registry alone, so they reach a job only between its
 * registration and its removal.
 */
#include "commands/dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/failure.h"
#include "base/name_table.h"
#include "commands/copy_file.h"
#include "engine/gpu_detection.h"
#include "engine/job_control.h"
#include "image/output_format.h"
#include "platform/file_io.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "upscale/batch.h"
#include "upscale/pipeline.h"
#include "wire/json_codec.h"

namespace velmora::commands {

// Holds plain pointers to controls it does not own, so whoever adds one must remove its token
// before the control is destroyed. cancel() is called with the mutex held: a job that is ending
// waits in remove until then, which keeps its control alive during the call.
class JobRegistry {
public:
    // Registers a running job; the token unregisters it.
    std::uint64_t add(std::optional<std::string> id, engine::JobControl& control) {
        std::lock_guard lock(mutex_);
        // The key is a counter and not the id, because jobs may have no id and two jobs may carry
        // the same one.
        const std::uint64_t token = next_++;
        jobs_.emplace(token, Entry{std::move(id), &control});
        return token;
    }
    void remove(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        jobs_.erase(token);
        // Waiters only ask whether the map is empty, so a removal that leaves other jobs behind
        // wakes nobody.
        if (jobs_.empty()) idle_.notify_all();
    }
    // Every running job of that id is told to stop.
    bool cancel(const std::string& id) {
        std::lock_guard lock(mutex_);
        bool found = false;
        for (auto& [token, entry] : jobs_) {
            // An entry without an id compares unequal to every string, so jobs started without a
            // job_id are reached by cancel_all only.
            if (entry.id != id) continue;
            entry.control->cancel();
            found = true;
        }
        return found;
    }
    std::size_t cancel_all() {
        std::lock_guard lock(mutex_);
        for (auto& [token, entry] : jobs_) entry.control->cancel();
        // Cancelling does not take a job out of the map, its own end does. A second call therefore
        // counts again the jobs that were told before and are still winding down.
        return jobs_.size();
    }
    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so an idle registry answers true at once
        // even with a zero timeout, and a spurious wakeup does not end the wait. A job added
        // meanwhile keeps the wait going.
        return idle_.wait_for(lock, timeout, [&] { return jobs_.empty(); });
    }

private:
    struct Entry {
        std::optional<std::string> id;
        engine::JobControl* control;
    };
    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::uint64_t, Entry> jobs_;
    std::uint64_t next_ = 0;
};

std::shared_ptr<JobRegistry> make_job_registry() { return std::make_shared<JobRegistry>(); }

std::size_t cancel_all_jobs(const Host& host) { return host.jobs ? host.jobs->cancel_all() : 0; }

// A host whose registry pointer is null counts as idle, just as cancel_all_jobs reports 0 for it.
bool wait_until_idle(const Host& host, std::chrono::milliseconds timeout) {
    return host.jobs ? host.jobs->wait_idle(timeout) : true;
}

// For ".vm_upscaler_tmp_17.png" the rest is "17.png": the dot is at 2, "17" is all digits and
// "png" is looked up among the output formats. The first dot splits the rest, so "17.x.png" looks
// up "x.png" as a whole.
bool is_temp_output_name(std::string_view name) {
    constexpr std::string_view prefix = ".vm_upscaler_tmp_";
    if (!name.starts_with(prefix)) return false;
    const std::string_view rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    // A dot at 0 means there are no digits. It has to be refused here, since the digit test below
    // finds nothing wrong with an empty text.
    if (dot == 0 || dot == std::string_view::npos) return false;
    if (rest.substr(0, dot).find_first_not_of("0123456789") != std::string_view::npos) return false;
    return enum_by_name(image::kOutputFormatNames, rest.substr(dot + 1)).has_value();
}

namespace {

namespace fs = std::filesystem;

// What a command body may use; copied into background tasks so they never refer to the host.
struct CallContext {
    engine::AppContext context;
    // Only the pointer is copied, so the dialogs object must outlive the tasks that use it.
    Dialogs* dialogs = nullptr;
    EventSink events;
    std::shared_ptr<JobRegistry> jobs;
};

// One upscale job's control, registered with the host for as long as the job runs; its reports
// go out as events when the call named a job_id.
class RunningJob {
public:
    // The initializer tests `id` before the body moves it into the registry. Without an id or an
    // event sink the control gets an empty progress sink, yet the job is registered all the same,
    // so cancel_all still reaches it.
    RunningJob(const CallContext& call, std::optional<std::string> id, engine::ProgressSink sink)
        : control_(id && call.events ? std::move(sink) : engine::ProgressSink{}), jobs_(call.jobs) {
        if (jobs_) token_ = jobs_->add(std::move(id), control_);
    }
    // A destructor's body runs before the members are destroyed, so the registry lets go of
    // control_ while it still exists. This also covers bodies that return early with an error.
    ~RunningJob() {
        if (jobs_) jobs_->remove(token_);
    }
    // The registry keeps the address of control_, so the object must stay where it was built.
    // Declaring the copy operations deleted leaves no implicit move either.
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;
    engine::JobControl& control() { return control_; }

private:
    engine::JobControl control_;
    // Shared ownership keeps the registry alive until the destructor has unregistered the job,
    // even if the host is gone by then.
    std::shared_ptr<JobRegistry> jobs_;
    std::uint64_t token_ = 0;
};

// The fraction is rounded to four decimals: 0.123456 becomes 1234.56, then 1235, then 0.1235.
wire::json::Value progress_event(const std::string& id, const engine::ProgressReport& report) {
    wire::json::Value event = wire::json::Value::object();
    event.add("job_id", id)
        .add("stage", report.stage)
        .add("done", report.done)
        .add("total", report.total)
        .add("fraction", std::round(report.fraction * 10000.0) / 10000.0);
    return event;
}

// An argument of a command: its key and the type it is decoded into.
template <class T>
struct Arg {
    using type = T;
    std::string_view key;
};

// An argument that may be left out: absent or null is none.
template <class T>
struct OptionalArg {
    using type = std::optional<T>;
    std::string_view key;
};

// The last member named `key`: a key given twice counts with its last value, as in any JSON
// object map.
const wire::json::Value* find_arg(const wire::json::Value& args, std::string_view key) {
    const auto found = std::find_if(args.members.rbegin(), args.members.rend(),
                                    [&](const wire::json::Member& m) { return m.key == key; });
    return found == args.members.rend() ? nullptr : &found->value;
}

std::unexpected<std::string> invalid_arg(std::string_view name, std::string_view key, const std::string& inner) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + inner);
}

// Takes argument `key` of command `name` as T.
template <class T>
Result<T> decode_arg(std::string_view name, const wire::json::Value& args, const Arg<T>& arg) {
    const wire::json::Value* value = find_arg(args, arg.key);
    // Only a missing key is caught here. An explicit null for a required argument goes on to the
    // decoder of its type.
    if (!value) {
        return invalid_arg(name, arg.key,
                           "command " + std::string(name) + " missing required key " + std::string(arg.key));
    }
    auto decoded = wire::decode<T>(*value);
    if (!decoded) return invalid_arg(name, arg.key, decoded.error());
    return decoded;
}

template <class T>
Result<std::optional<T>> decode_arg(std::string_view name, const wire::json::Value& args, const OptionalArg<T>& arg) {
    const wire::json::Value* value = find_arg(args, arg.key);
    // Null and a missing key both give none. Any other value goes through the overload for
    // required arguments, so a wrong type is still a failure and does not quietly become none.
    if (!value || value->kind == wire::json::Value::Kind::null) return std::optional<T>{};
    VELMORA_ASSIGN_OR_RETURN(T decoded, decode_arg(name, args, Arg<T>{arg.key}));
    return std::optional<T>(std::move(decoded));
}

// Reduces results of different types to one Status, so that decode_and_run can fold over its
// arguments; the decoded value itself goes to `into`.
template <class T, class A>
Status decode_into(T& into, std::string_view name, const wire::json::Value& args, const A& arg) {
    VELMORA_ASSIGN_OR_RETURN(into, decode_arg(name, args, arg));
    return {};
}

// Decodes the arguments in their order (the first failure is the answer), then refuses a path
// among them that holds a NUL; with a call, runs the body on them. Without one it runs nothing:
// what checking a call means.
template <class Body, class... A>
Result<std::string> decode_and_run(std::string_view name, const wire::json::Value& args, const CallContext* call,
                                   Body body, const A&... arg_list) {
    // The slots exist before anything is decoded, so each argument type must be
    // default-constructible.
    std::tuple<typename A::type...> values;
    Status decoded;
    // The comma fold runs from left to right. Once `decoded` holds a failure, the later arguments
    // are skipped and that failure is carried to the end.
    std::apply([&](auto&... value) { ((decoded = decoded ? decode_into(value, name, args, arg_list) : decoded), ...); },
               values);
    VELMORA_TRY(decoded);
    // A second pass, begun only after all arguments have decoded: a wrong type in the last
    // argument is reported ahead of a NUL in the first path.
    Status paths;
    std::apply([&](const auto&... value) { ((paths = paths ? wire::check_paths(value) : paths), ...); }, values);
    VELMORA_TRY(paths);
    if (!call) return std::string();
    // The values are moved into the body, which takes its parameters in the same order as the
    // argument list.
    return std::apply([&](auto&... value) { return body(*call, std::move(value)...); }, values);
}

using Run = Result<std::string> (*)(std::string_view name, const wire::json::Value& args, const CallContext* call);

// One row of the table. `run` is a plain function pointer, so commands with different argument
// types share one type and the table can be a constant.
struct Command {
    std::string_view name;
    bool background;
    Run run;
};

template <class T>
Result<std::string> json_reply(const T& value) {
    return wire::to_json_text(wire::to_json(value));
}

std::unexpected<std::string> no_window() { return fail("Dialoge sind ohne Fenster nicht verfügbar"); }

Result<std::string> copy_file_body(const CallContext&, fs::path src, fs::path dst) {
    VELMORA_TRY(commands::copy_file(src, dst));
    // Success replies must be JSON text, so a command with nothing to tell answers the literal
    // null and not an empty string.
    return std::string("null");
}

// The probes run as a job without an id, so that cancel_all_jobs (the window closing, a stop
// signal) ends their tools too.
template <auto Detect>
Result<std::string> probe_body(const CallContext& call) {
    RunningJob job(call, std::nullopt, {});
    const auto found = Detect(call.context, job.control().cancel_token());
    // A cancelled token may have cut the probe short, so whatever it found is dropped and the
    // reply is the cancel text, even when the cancel came just after the probe had finished.
    if (job.control().cancelled()) return fail(std::string(engine::kCancelledText));
    return json_reply(found);
}

Result<std::string> save_file_dialog_body(const CallContext& call, fs::path filename) {
    if (!call.dialogs) return no_window();
    return json_reply(call.dialogs->save_file(filename));
}

Result<std::string> open_folder_dialog_body(const CallContext& call) {
    if (!call.dialogs) return no_window();
    return json_reply(call.dialogs->open_folder());
}

Result<std::string> open_files_dialog_body(const CallContext& call) {
    if (!call.dialogs) return no_window();
    return json_reply(call.dialogs->open_files());
}

Result<std::string> upscale_image_body(const CallContext& call, wire::UpscaleRequest request,
                                       std::optional<std::string> id) {
    // Copied before `id` is moved away, and declared before `job` so that it outlives the sink
    // referring to it. The "" for a missing id is never sent, because RunningJob then drops the
    // sink.
    const std::string id_text = id.value_or("");
    RunningJob job(call, std::move(id), [&](const engine::ProgressReport& report) {
        call.events(wire::to_json_text(progress_event(id_text, report)));
    });
    VELMORA_ASSIGN_OR_RETURN(const wire::UpscaleResult result,
                             upscale::run_upscale(call.context, std::move(request), &job.control()));
    return json_reply(result);
}

Result<std::string> upscale_batch_body(const CallContext& call, wire::BatchRequest request,
                                       std::optional<std::string> id,
                                       std::optional<std::vector<fs::path>> output_subdirs,
                                       std::optional<bool> skip_existing) {
    // The same condition under which RunningJob keeps its sink, so progress events and observer
    // events are either both sent or both left out.
    const bool reporting = id.has_value() && call.events;
    const std::string id_text = id.value_or("");
    // Both values come as arguments beside the request and replace whatever it held. Left out,
    // they become an empty list and false.
    request.output_subdirs = std::move(output_subdirs).value_or(std::vector<fs::path>{});
    request.skip_existing = skip_existing.value_or(false);
    // Read before the request is moved into the batch below. A request naming one folder starts at
    // 1 and changes to 12 if the plan has 12 outputs.
    std::atomic<std::size_t> count{request.input_paths.size()};  // folders expanded once planned
    std::atomic<std::size_t> index{0};  // the input being worked on; set between jobs, read by their reports
    RunningJob job(call, std::move(id), [&](const engine::ProgressReport& report) {
        wire::json::Value event = progress_event(id_text, report);
        event.add("index", std::uint64_t{index.load()}).add("count", std::uint64_t{count.load()});
        call.events(wire::to_json_text(event));
    });
    upscale::BatchObserver observer;
    if (reporting) {
        observer.planned = [&](const std::vector<fs::path>& outputs) { count = outputs.size(); };
        observer.started = [&](std::size_t i, std::size_t, const fs::path&) { index = i; };
        // This event carries `result` and no `stage`, which tells it apart from the progress
        // events sent under the same job_id.
        observer.finished = [&](std::size_t i, const wire::UpscaleResult& record) {
            wire::json::Value event = wire::json::Value::object();
            event.add("job_id", id_text)
                .add("index", std::uint64_t{i})
                .add("count", std::uint64_t{count.load()})
                .add("result", wire::to_json(record));
            call.events(wire::to_json_text(event));
        };
    }
    VELMORA_ASSIGN_OR_RETURN(
        const wire::BatchResult result,
        upscale::upscale_batch(call.context, std::move(request), reporting ? &observer : nullptr, &job.control()));
    return json_reply(result);
}

// The image files a list of dropped or chosen paths stands for (folders expanded), so that the
// page lists them before the batch runs.
Result<std::string> expand_batch_inputs_body(const CallContext&, std::vector<fs::path> paths) {
    VELMORA_ASSIGN_OR_RETURN(const upscale::BatchInputs inputs, upscale::expand_batch_inputs(paths));
    wire::json::Value files = wire::json::Value::array(), subdirs = wire::json::Value::array();
    for (const fs::path& file : inputs.files) files.push(platform::path_to_utf8(file));
    for (const fs::path& subdir : inputs.subdirs) subdirs.push(platform::path_to_utf8(subdir.generic_string()));
    wire::json::Value reply = wire::json::Value::object();
    reply.add("files", std::move(files)).add("subdirs", std::move(subdirs)).add("skipped", inputs.skipped);
    return wire::to_json_text(reply);
}

Result<std::string> cancel_job_body(const CallContext& call, std::string id) {
    // An id that no running job has gives false inside a success reply, not an error, since the
    // job may simply have ended first. The cancelled call still sends its own reply.
    const bool cancelled = call.jobs && call.jobs->cancel(id);
    wire::json::Value reply = wire::json::Value::object();
    reply.add("cancelled", cancelled);
    return wire::to_json_text(reply);
}

Result<std::string> remove_temp_output_body(const CallContext&, std::string text) {
    const auto refuse = [&] { return fail("Keine temporäre Ausgabedatei: " + text); };
    // The argument is declared as text and not as a path, so the text is checked here, before a
    // path is made from it, and gets this command's own refusal.
    if (!platform::check_path_text(text)) return refuse();
    const fs::path path = platform::path_from_utf8(text);
    // Both tests look at the path alone, so a relative path or a foreign name is refused before
    // the removal is tried.
    if (!path.is_absolute() || !is_temp_output_name(platform::path_to_utf8(path.filename()))) return refuse();
    const auto home = platform::home_dir();
    if (!home) return refuse();
    // Checked and removed in the home folder as opened once: a link in the path that changes
    // meanwhile cannot lead the removal outside it.
    VELMORA_ASSIGN_OR_RETURN(const platform::FolderRemoval removal, platform::remove_file_in_folder(*home, path));
    // These two outcomes are refused; any other outcome that is not an error is answered as
    // success.
    if (removal == platform::FolderRemoval::elsewhere || removal == platform::FolderRemoval::not_a_file) {
        return refuse();
    }
    return std::string("null");
}

// One command: its name, where it runs, its arguments in decoding order and its body.
template <auto Body, const auto&... Args>
Result<std::string> run_command(std::string_view name, const wire::json::Value& args, const CallContext* call) {
    return decode_and_run(name, args, call, Body, Args...);
}

// run_command takes these by reference as template arguments, which requires objects with static
// storage. That is why they are named constants here and not written inside the table.
constexpr Arg<fs::path> src_arg{"src"}, dst_arg{"dst"}, filename_arg{"filename"};
constexpr Arg<std::string> job_id_arg{"job_id"}, path_arg{"path"};
constexpr Arg<std::vector<fs::path>> paths_arg{"paths"};
constexpr Arg<wire::UpscaleRequest> upscale_request_arg{"request"};
constexpr Arg<wire::BatchRequest> batch_request_arg{"request"};
constexpr OptionalArg<std::string> optional_job_id_arg{"job_id"};
constexpr OptionalArg<std::vector<fs::path>> output_subdirs_arg{"output_subdirs"};
constexpr OptionalArg<bool> skip_existing_arg{"skip_existing"};

// A command marked at_once runs on the caller's thread, possibly the window's event thread, so its
// body has to be short.
constexpr bool at_once = false, background = true;

// In the order the terminal front end's help lists them, the dialogs last.
constexpr std::array<Command, 11> command_table = {{
    // A copy waits for the device and the probes for outside tools: none of them may hold up the
    // caller (the window's event thread).
    {"copy_file", background, run_command<copy_file_body, src_arg, dst_arg>},
    {"get_gpu_info", background, run_command<probe_body<engine::detect_engine>>},
    {"detect_gpu", background, run_command<probe_body<engine::detect_gpu>>},
    {"upscale_image", background, run_command<upscale_image_body, upscale_request_arg, optional_job_id_arg>},
    {"upscale_batch", background, run_command<upscale_batch_body, batch_request_arg, optional_job_id_arg, output_subdirs_arg,
                                          skip_existing_arg>},
    {"expand_batch_inputs", background, run_command<expand_batch_inputs_body, paths_arg>},
    {"cancel_job", at_once, run_command<cancel_job_body, job_id_arg>},
    {"remove_temp_output", at_once, run_command<remove_temp_output_body, path_arg>},
    {"save_file_dialog", background, run_command<save_file_dialog_body, filename_arg>},
    {"open_folder_dialog", background, run_command<open_folder_dialog_body>},
    {"open_files_dialog", background, run_command<open_files_dialog_body>},
}};

// The result points into the constant table and stays valid for the whole run, so background tasks
// can keep it.
const Command* find_command(std::string_view name) {
    const auto command =
        std::find_if(command_table.begin(), command_table.end(), [&](const Command& c) { return c.name == name; });
    return command == command_table.end() ? nullptr : &*command;
}

std::unexpected<std::string> not_found(std::string_view name) {
    return fail("command " + std::string(name) + " not found");
}

// Without a call, only the arguments are decoded.
Result<std::string> run_guarded(const Command& command, const wire::json::Value& args, const CallContext* call) {
    return guarded([&] { return command.run(command.name, args, call); });
}

Result<wire::json::Value> parse_args(std::string_view name, std::string_view args_json) {
    const std::string prefix = "invalid args for command `" + std::string(name) + "`: ";
    // Empty text means a call without arguments, the same as "{}". A command with a required
    // argument then fails later, with the message about the missing key.
    if (args_json.empty()) return wire::json::Value::object();
    VELMORA_ASSIGN_OR_RETURN_PREFIXED(auto args, wire::json::parse(args_json), prefix);
    // Valid JSON of another kind, such as an array or a number, is refused here because find_arg
    // looks through object members.
    if (args.kind != wire::json::Value::Kind::object)
        return fail(prefix + "invalid type: " + wire::json::describe(args) + ", expected an object");
    return args;
}

// A call whose command is known and whose argument text is an object.
struct Call {
    const Command* command;
    wire::json::Value args;
};

Result<Call> read_call(std::string_view name, std::string_view args_json) {
    return guarded([&]() -> Result<Call> {
        // The name is looked up before the text is parsed, so an unknown command is answered as
        // not found even when its arguments are malformed.
        const Command* command = find_command(name);
        if (command == nullptr) return not_found(name);
        VELMORA_ASSIGN_OR_RETURN(wire::json::Value args, parse_args(command->name, args_json));
        return Call{command, std::move(args)};
    });
}

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const Command& command : command_table) names.push_back(command.name);
    return names;
}

Status check_call(std::string_view name, std::string_view args_json) {
    VELMORA_ASSIGN_OR_RETURN(const Call found, read_call(name, args_json));
    // The null context makes the run end after decoding and the NUL check. The empty text it
    // returns is dropped, and only success or failure counts.
    VELMORA_TRY(run_guarded(*found.command, found.args, nullptr));
    return {};
}

std::optional<fs::path> requested_temp_output(std::string_view name, std::string_view args_json) {
    if (name != "upscale_image") return std::nullopt;
    const auto found = read_call(name, args_json);
    if (!found) return std::nullopt;
    // Uses the same argument constant and decoder as the command itself, so this is the path
    // upscale_image would be given.
    const auto request = guarded([&] { return decode_arg(name, found->args, upscale_request_arg); });
    if (!request || !wire::check_paths(*request)) return std::nullopt;
    // Only the last component is tested, so a result says nothing about the folder the path lies
    // in.
    if (!is_temp_output_name(platform::path_to_utf8(request->output_path.filename()))) return std::nullopt;
    return request->output_path;
}

void dispatch(const Host& host, std::string_view name, std::string_view args_json, Reply reply) {
    // The name and the JSON syntax are checked on the caller's thread, so such failures are
    // answered before dispatch returns. Wrong argument types show up only when the command runs,
    // which for a background command is inside its task.
    auto found = read_call(name, args_json);
    if (!found) {
        reply(fail(std::move(found.error())));
        return;
    }
    const Command* command = found->command;
    CallContext call{host.context, host.dialogs, host.events, host.jobs};
    // Without an executor a background command runs here too.
    if (!command->background || !host.background) {
        reply(run_guarded(*command, found->args, &call));
        return;
    }

    // The task and this function share the reply, so that an executor refusing the task still
    // leaves exactly one answer.
    struct Pending {
        Reply reply;
        std::atomic<bool> answered{false};
        void answer(Result<std::string> result) {
            // exchange returns the old value: the first caller sees false and replies, a later one
            // sees true and its result is dropped. That covers an executor which runs the task and
            // then throws.
            if (!answered.exchange(true)) reply(std::move(result));
        }
    };
    // std::function needs a copyable callable, and Pending with its atomic is not copyable. Behind
    // a shared pointer, all copies of the task share one flag and one reply.
    auto pending = std::make_shared<Pending>();
    pending->reply = std::move(reply);
    auto task = [pending, command, call = std::move(call), args = std::move(found->args)]() {
        pending->answer(run_guarded(*command, args, &call));
    };
    // If the executor throws without running the task, nobody else would answer, so the handlers
    // below do.
    try {
        host.background(std::move(task));
    } catch (const std::exception& e) {
        pending->answer(
            fail(std::string("command ") + std::string(command->name) + " could not be started: " + e.what()));
    } catch (...) {
        pending->answer(fail("command " + std::string(command->name) + " could not be started"));
    }
}

}  // namespace velmora::commands
