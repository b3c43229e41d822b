#include "commands/dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>

#include "base/failure.h"
#include "commands/batch.h"
#include "commands/copy_file.h"
#include "commands/json_codec.h"
#include "upscale/gpu_detection.h"
#include "upscale/path_text.h"
#include "upscale/pipeline.h"

namespace velmora::commands {
namespace {

// What a command body may use; copied into background tasks so they never refer to the host.
struct CallContext {
    upscale::AppContext context;
    Dialogs* dialogs = nullptr;
};

using Body = Result<std::string> (*)(const CallContext&, std::string_view name, const json::Value& args);
// Decodes the arguments as the body does, without doing anything.
using Check = Status (*)(std::string_view name, const json::Value& args);

struct Command {
    std::string_view name;
    bool background;
    Body body;
    Check check;
};

// Takes argument `key` of command `name` as T. A key given twice counts with its last value,
// as in any JSON object map.
template <class T>
Result<T> arg(std::string_view name, const json::Value& args, std::string_view key) {
    const auto wrap = [&](const std::string& inner) {
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + inner);
    };
    const auto found = std::find_if(args.members.rbegin(), args.members.rend(),
                                    [&](const json::Member& m) { return m.key == key; });
    if (found == args.members.rend())
        return wrap("command " + std::string(name) + " missing required key " + std::string(key));
    auto value = decode<T>(found->value);
    if (!value) return wrap(value.error());
    return value;
}

template <class T>
Result<std::string> json_reply(const T& value) {
    return to_json_text(to_json(value));
}

std::unexpected<std::string> no_window() { return fail("Dialoge sind ohne Fenster nicht verfügbar"); }

Result<std::string> copy_file_body(const CallContext&, std::string_view name, const json::Value& args) {
    auto src = arg<std::string>(name, args, "src");
    if (!src) return fail(std::move(src.error()));
    auto dst = arg<std::string>(name, args, "dst");
    if (!dst) return fail(std::move(dst.error()));
    if (auto copied = copy_file(*src, *dst); !copied) return fail(std::move(copied.error()));
    return std::string("null");
}

Result<std::string> get_gpu_info_body(const CallContext& call, std::string_view, const json::Value&) {
    return json_reply(upscale::detect_engine(call.context));
}

Result<std::string> detect_gpu_body(const CallContext& call, std::string_view, const json::Value&) {
    return json_reply(upscale::detect_gpu(call.context));
}

Result<std::string> save_file_dialog_body(const CallContext& call, std::string_view name, const json::Value& args) {
    auto filename = arg<std::string>(name, args, "filename");
    if (!filename) return fail(std::move(filename.error()));
    if (auto checked = upscale::check_path_text(*filename); !checked) return fail(checked.error());
    if (!call.dialogs) return no_window();
    const auto chosen = call.dialogs->save_file(*filename);
    return to_json_text(chosen ? OrderedJson(*chosen) : OrderedJson(nullptr));
}

Result<std::string> open_folder_dialog_body(const CallContext& call, std::string_view, const json::Value&) {
    if (!call.dialogs) return no_window();
    const auto chosen = call.dialogs->open_folder();
    return to_json_text(chosen ? OrderedJson(*chosen) : OrderedJson(nullptr));
}

Result<std::string> open_files_dialog_body(const CallContext& call, std::string_view, const json::Value&) {
    if (!call.dialogs) return no_window();
    OrderedJson list = OrderedJson::array();
    for (auto& path : call.dialogs->open_files()) list.push_back(std::move(path));
    return to_json_text(list);
}

Result<std::string> upscale_image_body(const CallContext& call, std::string_view name, const json::Value& args) {
    auto request = arg<upscale::UpscaleRequest>(name, args, "request");
    if (!request) return fail(std::move(request.error()));
    auto result = upscale::run_upscale(call.context, std::move(*request));
    if (!result) return fail(std::move(result.error()));
    return json_reply(*result);
}

Result<std::string> upscale_batch_body(const CallContext& call, std::string_view name, const json::Value& args) {
    auto request = arg<upscale::BatchRequest>(name, args, "request");
    if (!request) return fail(std::move(request.error()));
    auto result = upscale_batch(call.context, std::move(*request));
    if (!result) return fail(std::move(result.error()));
    return json_reply(*result);
}

template <class T>
Status check_arg(std::string_view name, const json::Value& args, std::string_view key) {
    auto value = arg<T>(name, args, key);
    if (!value) return fail(std::move(value.error()));
    return {};
}

Status no_args(std::string_view, const json::Value&) { return {}; }
Status copy_file_check(std::string_view name, const json::Value& args) {
    if (auto src = check_arg<std::string>(name, args, "src"); !src) return src;
    return check_arg<std::string>(name, args, "dst");
}
Status save_file_dialog_check(std::string_view name, const json::Value& args) {
    return check_arg<std::string>(name, args, "filename");
}
Status upscale_image_check(std::string_view name, const json::Value& args) {
    return check_arg<upscale::UpscaleRequest>(name, args, "request");
}
Status upscale_batch_check(std::string_view name, const json::Value& args) {
    return check_arg<upscale::BatchRequest>(name, args, "request");
}

constexpr std::array<Command, 8> command_table = {{
    {"copy_file", false, copy_file_body, copy_file_check},
    {"get_gpu_info", false, get_gpu_info_body, no_args},
    {"detect_gpu", false, detect_gpu_body, no_args},
    {"save_file_dialog", true, save_file_dialog_body, save_file_dialog_check},
    {"open_folder_dialog", true, open_folder_dialog_body, no_args},
    {"open_files_dialog", true, open_files_dialog_body, no_args},
    {"upscale_image", true, upscale_image_body, upscale_image_check},
    {"upscale_batch", true, upscale_batch_body, upscale_batch_check},
}};

const Command* find_command(std::string_view name) {
    const auto command = std::find_if(command_table.begin(), command_table.end(),
                                      [&](const Command& c) { return c.name == name; });
    return command == command_table.end() ? nullptr : &*command;
}

std::unexpected<std::string> not_found(std::string_view name) {
    return fail("command " + std::string(name) + " not found");
}

// A body that throws still answers its call, with the exception's text.
Result<std::string> run_body(const Command& command, const CallContext& call, const json::Value& args) {
    try {
        return command.body(call, command.name, args);
    } catch (...) {
        return fail(current_exception_text());
    }
}

Result<json::Value> parse_args(std::string_view name, std::string_view args_json) {
    const auto wrap = [&](const std::string& inner) {
        return fail("invalid args for command `" + std::string(name) + "`: " + inner);
    };
    if (args_json.empty()) {
        json::Value empty;
        empty.kind = json::Value::Kind::object;
        return empty;
    }
    auto args = json::parse(args_json);
    if (!args) return wrap(args.error());
    if (args->kind != json::Value::Kind::object) return wrap("invalid type: " + json::describe(*args) + ", expected an object");
    return args;
}

}  // namespace

Status check_call(std::string_view name, std::string_view args_json) {
    const Command* command = find_command(name);
    if (command == nullptr) return not_found(name);
    auto args = parse_args(command->name, args_json);
    if (!args) return fail(std::move(args.error()));
    try {
        return command->check(command->name, *args);
    } catch (...) {
        return fail(current_exception_text());
    }
}

void dispatch(const Host& host, std::string_view name, std::string_view args_json, Reply reply) {
    const Command* command = find_command(name);
    if (command == nullptr) {
        reply(not_found(name));
        return;
    }
    auto args = parse_args(command->name, args_json);
    if (!args) {
        reply(fail(std::move(args.error())));
        return;
    }
    CallContext call{host.context, host.dialogs};
    if (!command->background) {
        reply(run_body(*command, call, *args));
        return;
    }
    if (!host.background) {
        reply(run_body(*command, call, *args));
        return;
    }

    // The task and this function share the reply, so that an executor refusing the task still
    // leaves exactly one answer.
    struct Pending {
        Reply reply;
        std::atomic<bool> answered{false};
        void answer(Result<std::string> result) {
            if (!answered.exchange(true)) reply(std::move(result));
        }
    };
    auto pending = std::make_shared<Pending>();
    pending->reply = std::move(reply);
    auto task = [pending, command, call = std::move(call), args = std::move(*args)]() {
        pending->answer(run_body(*command, call, args));
    };
    try {
        host.background(std::move(task));
    } catch (const std::exception& e) {
        pending->answer(fail(std::string("command ") + std::string(command->name) + " could not be started: " + e.what()));
    } catch (...) {
        pending->answer(fail("command " + std::string(command->name) + " could not be started"));
    }
}

}  // namespace velmora::commands
