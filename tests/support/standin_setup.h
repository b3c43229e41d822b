#pragma once
// Puts stand-in outside programs (tests/fixtures/standins) into a test folder under their real
// names, with a behaviour file beside each; and scoped changes of PATH and the working directory.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace velmora::test {

// Copies the stand-in `name` to dir/name (or dir/as_name) and writes `behaviour` beside it in
// dir/NAME.behaviour.
inline std::filesystem::path install_standin(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& behaviour = {}, const std::string& as_name = {}) {
    namespace fs = std::filesystem;
    fs::path source = standins_dir() / name;
    if (!fs::exists(source)) source = standins_dir() / ("standin_" + name);
    const fs::path target = dir / (as_name.empty() ? name : as_name);
    fs::create_directories(dir);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    write_text(target.string() + ".behaviour", behaviour);
    return target;
}

// Sets an environment variable for the lifetime of the object (unset when `value` is none).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedWorkingDir() { std::filesystem::current_path(old_); }
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace velmora::test
