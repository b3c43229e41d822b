// Opening a file below a folder in one go: what it may reach and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_io.h"
#include "support/test_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// A failed open and a failed read both come back as an error, so value_or("refused") below covers
// either.
Result<std::string> read_below(const fs::path& root, const fs::path& relative) {
    auto file = InputFile::open_below(root, relative);
    if (!file) return fail(std::move(file.error()));
    auto bytes = read_all(*file);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->begin(), bytes->end());
}

TEST(InputFileBelow, ReachesOnlyFilesBelowItsFolder) {
    test::ScratchDir scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "sub");
    test::write_text(root / "sub" / "a.txt", "inside");
    test::write_text(scratch.path() / "outside.txt", "outside");
    EXPECT_EQ(read_below(root, fs::path("sub") / "a.txt").value_or("refused"), "inside");
    EXPECT_EQ(read_below(root, fs::path(".") / "sub" / "." / "a.txt").value_or("refused"), "inside");

    // Climbing out directly or after a valid step, an absolute path (which root / path would put
    // in place of root), a folder, a missing file and the empty path.
    const fs::path refused[] = {
        fs::path("..") / "outside.txt",  fs::path("sub") / ".." / ".." / "outside.txt",
        scratch.path() / "outside.txt",  fs::path("sub"),
        fs::path("sub") / "missing.txt", fs::path(),
    };
    for (const auto& relative : refused) {
        SCOPED_TRACE(relative.string());
        const auto got = read_below(root, relative);
        // The message is evaluated when the check fails, that is, when got does hold text, so the
        // dereference is valid.
        EXPECT_FALSE(got.has_value()) << *got;
    }

    // Links: POSIX follows none below the folder, not even one that stays inside; Windows follows
    // them and takes only what lies below the folder after all.
    std::error_code error;
    // The first link shows whether links can be made; the checks above have run by then, so a skip
    // loses the link part alone.
    fs::create_symlink(scratch.path() / "outside.txt", root / "out-link.txt", error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    fs::create_directory_symlink(root / "sub", root / "sub-link", error);
    fs::create_symlink(root / "sub" / "a.txt", root / "in-link.txt", error);
#ifdef _WIN32
    constexpr bool kInsideLinks = true;
#else
    constexpr bool kInsideLinks = false;
#endif
    // The link out is refused on both systems. The two inside links lead to the same a.txt, one
    // through a linked folder and one through the file itself.
    const std::pair<fs::path, bool> links[] = {
        {fs::path("out-link.txt"), false},
        {fs::path("sub-link") / "a.txt", kInsideLinks},
        {fs::path("in-link.txt"), kInsideLinks},
    };
    for (const auto& [link, reachable] : links) {
        SCOPED_TRACE(link.string());
        EXPECT_EQ(read_below(root, link).value_or("refused"), reachable ? "inside" : "refused");
    }
}

}  // namespace
}  // namespace velmora::platform
