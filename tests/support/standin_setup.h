#pragma once
// Puts stand-in outside programs (tests/fixtures/standins) into a test folder under their real
// names, with a behaviour file beside each; and scoped changes of PATH and the working directory.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace velmora::test {

// Copies the stand-in `name` to dir/name (or dir/as_name) and writes `behaviour` beside it in
// dir/NAME.behaviour. A name without an extension gets the platform's executable suffix.
inline std::filesystem::path install_standin(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& behaviour = {}, const std::string& as_name = {}) {
    namespace fs = std::filesystem;
    const auto with_suffix = [](const std::string& file) {
        return fs::path(file).has_extension() ? file : file + platform::executable_suffix();
    };
    fs::path source = standins_dir() / with_suffix(name);
    if (!fs::exists(source)) source = standins_dir() / with_suffix("standin_" + name);
    const fs::path target = dir / with_suffix(as_name.empty() ? name : as_name);
    fs::create_directories(dir);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    write_text(fs::path(target) += ".behaviour", behaviour);
    return target;
}

// Copies a real engine and its models (see real_engine_dir) into `dir` as the program ships them:
// dir/realesrgan-ncnn-vulkan and dir/models/.
inline void install_real_engine(const std::filesystem::path& engine_dir, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const std::string name = "realesrgan-ncnn-vulkan" + platform::executable_suffix();
    fs::create_directories(dir / "models");
    fs::copy_file(engine_dir / name, dir / name, fs::copy_options::overwrite_existing);
    fs::permissions(dir / name, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& model : fs::directory_iterator(engine_dir / "models")) {
        fs::copy_file(model.path(), dir / "models" / model.path().filename(), fs::copy_options::overwrite_existing);
    }
}

#ifdef __linux__
// The ids of the running processes whose program is `program` (a zombie has none any more: check
// an id found earlier with kill(id, 0)).
inline std::vector<int> processes_of(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) == wanted && !link_ec) found.push_back(std::stoi(name));
    }
    return found;
}
#endif

// Sets an environment variable (name and value in UTF-8) for the lifetime of the object (unset
// when `value` is none).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
#ifdef _WIN32
        if (const wchar_t* old = ::_wgetenv(wide(name_).c_str())) old_ = utf8(old);
#else
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
#endif
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
#ifdef _WIN32
    static std::wstring wide(const std::string& text) { return utf8_path(text).native(); }
    static std::string utf8(const wchar_t* text) { return utf8_text(text); }
    // _wputenv_s changes the C runtime's copy and the process environment that children inherit;
    // an empty value removes the variable.
    void set(const std::optional<std::string>& value) const {
        ::_wputenv_s(wide(name_).c_str(), value ? wide(*value).c_str() : L"");
    }
#else
    void set(const std::optional<std::string>& value) const {
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
#endif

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
