#pragma once
// The single entry for page calls: a command name plus its JSON arguments, one reply each.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "upscale/app_context.h"

namespace velmora::commands {

// A success reply carries JSON text; an error reply carries the error text.
using Reply = std::function<void(Result<std::string>)>;

// Runs a background task; the host owns the pool (the window's, or a plain one in the CLI).
using Executor = std::function<void(std::function<void()>)>;

// Native dialogs, supplied by the window shell. Each call blocks until the user answers.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::vector<std::string> open_files() = 0;
    virtual std::optional<std::string> open_folder() = 0;
    virtual std::optional<std::string> save_file(const std::string& filename) = 0;
};

struct Host {
    upscale::AppContext context;
    Executor background;
    Dialogs* dialogs = nullptr;  // none in the headless front end
};

// `args_json` is the call's argument object as JSON text. Commands that run at once reply
// before this returns; background commands reply later from a task of host.background.
void dispatch(const Host& host, std::string_view name, std::string_view args_json, Reply reply);

// The failure dispatch would answer for a call whose name or arguments it cannot decode;
// success when the call would run. Runs nothing.
Status check_call(std::string_view name, std::string_view args_json);

}  // namespace velmora::commands
