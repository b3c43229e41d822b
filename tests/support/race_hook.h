#pragma once
// Runs a test's action at one moment between a check of a name and its use.
#include <filesystem>
#include <functional>
#include <utility>

#include "platform/file_io.h"

namespace velmora::test {

class ScopedRaceHook {
public:
    // `action` runs once, the first time `point` is reached for `path`.
    ScopedRaceHook(platform::detail::RacePoint point, std::filesystem::path path, std::function<void()> action) {
        platform::detail::set_race_hook([point, path = std::move(path), action = std::move(action), done = false](
                                            platform::detail::RacePoint at, const std::filesystem::path& name) mutable {
            if (done || at != point || name != path) return;
            done = true;
            action();
        });
    }
    ~ScopedRaceHook() { platform::detail::set_race_hook({}); }
    ScopedRaceHook(const ScopedRaceHook&) = delete;
    ScopedRaceHook& operator=(const ScopedRaceHook&) = delete;
};

}  // namespace velmora::test
