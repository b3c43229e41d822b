#include "app/file_scope.h"

#include <algorithm>
#include <system_error>

#include "platform/file_io.h"
#include "upscale/path_text.h"

namespace velmora::app {
namespace fs = std::filesystem;
namespace {

bool lies_below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator of a root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

FileScope::FileScope(const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        std::error_code error;
        if (root.empty() || !root.is_absolute()) continue;
        auto canonical = fs::canonical(root, error);
        if (error || !fs::is_directory(canonical, error)) continue;
        if (std::find(roots_.begin(), roots_.end(), canonical) == roots_.end()) roots_.push_back(canonical);
    }
}

Result<fs::path> FileScope::resolve(std::string_view text) const {
    const std::string shown(text);
    const fs::path path = upscale::path_from_utf8(text);
    if (text.empty() || !path.is_absolute()) return fail("Kein absoluter Pfad: " + shown);
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error) return fail(error.message() + ": " + shown);
    const bool inside = std::any_of(roots_.begin(), roots_.end(),
                                    [&](const fs::path& root) { return lies_below(canonical, root); });
    if (!inside) return fail("Zugriff verweigert, die Datei liegt außerhalb der erlaubten Ordner: " + shown);
    if (!fs::is_regular_file(canonical, error)) return fail("Keine Datei: " + shown);
    return canonical;
}

Result<std::string> FileScope::read(std::string_view text, std::uintmax_t max_bytes) const {
    auto path = resolve(text);
    if (!path) return fail(std::move(path.error()));
    // Opened without waiting and read only up to its size, so no special file can hold the window.
    auto file = platform::InputFile::open(*path);
    if (!file) return fail(file.error() + ": " + std::string(text));
    if (file->size() > max_bytes) return fail("Datei zu groß: " + std::string(text));
    std::string bytes(static_cast<std::size_t>(file->size()), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = file->read({reinterpret_cast<std::uint8_t*>(bytes.data()) + filled, bytes.size() - filled});
        if (!got) return fail(got.error() + ": " + std::string(text));
        if (*got == 0) break;
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace velmora::app
