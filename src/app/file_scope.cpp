#include "app/file_scope.h"

#include <algorithm>
#include <system_error>

#include "platform/file_io.h"
#include "platform/path_text.h"

namespace velmora::app {
namespace fs = std::filesystem;
namespace {

// Compares whole components, so /home/ab is not below /home/a. A path equal to the root passes
// too; open turns that case away itself.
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
        // A root that is a file rather than a folder is dropped as well.
        if (error || !fs::is_directory(canonical, error)) continue;
        if (std::find(roots_.begin(), roots_.end(), canonical) == roots_.end()) roots_.push_back(canonical);
    }
}

Result<platform::InputFile> FileScope::open(std::string_view text, std::uint64_t max_bytes) const {
    // The system would stop reading the name at a NUL, and open another file than the one checked.
    VELMORA_TRY(platform::check_path_text(text));
    const std::string shown(text);
    const fs::path path = platform::path_from_utf8(text);
    if (text.empty() || !path.is_absolute()) return fail("Kein absoluter Pfad: " + shown);
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error) return fail(error.message() + ": " + shown);
    const auto root =
        std::find_if(roots_.begin(), roots_.end(), [&](const fs::path& r) { return lies_below(canonical, r); });
    if (root == roots_.end())
        return fail("Zugriff verweigert, die Datei liegt außerhalb der erlaubten Ordner: " + shown);
    if (canonical == *root) return fail("Keine Datei: " + shown);
    // The resolved path has no links left: one that appears in it now is refused, not followed.
    auto file = platform::InputFile::open_below(*root, canonical.lexically_relative(*root));
    if (!file) {
        if (fs::is_directory(canonical, error)) return fail("Keine Datei: " + shown);
        return fail(file.error() + ": " + shown);
    }
    if (file->size() > max_bytes) {
        return fail("Datei zu groß für die Vorschau (höchstens " + std::to_string(max_bytes >> 20) + " MiB): " + shown);
    }
    return file;
}

}  // namespace velmora::app
