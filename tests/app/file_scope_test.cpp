/*
 * Tests that a FileScope opens regular files below its roots and refuses everything else, with the
 * exact error text where the user would see it. Most tests build a small tree in a scratch folder,
 * make a scope over part of it and go through the read() helper, which joins opening and reading
 * into one result. Files inside hold "inside" and files beyond the root hold "outside", so the
 * content tells which file was really reached. The last test runs a second thread that keeps
 * changing the names during the reads.
 */
#include "app/file_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;

// The whole file as the page would get it, or the error text.
Result<std::string> read(const FileScope& scope, const std::string& path, std::uint64_t max_bytes = kMaxPageFileBytes) {
    // Place, kind and size are judged in open(). read_all() then gets the opened file and not the
    // path, so a name that changes in between does not change what is read.
    auto file = scope.open(path, max_bytes);
    if (!file) return fail(std::move(file.error()));
    auto bytes = platform::read_all(*file);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->begin(), bytes->end());
}

TEST(FileScope, ReadsOnlyRegularFilesBelowItsRoots) {
    test::ScratchDir scratch;
    const fs::path root = scratch.path() / "home";
    const fs::path other = scratch.path() / "home2";  // shares the root's name as a prefix
    fs::create_directories(root / "sub");
    fs::create_directories(other);
    test::write_text(root / "sub" / "a.png", "inside");
    test::write_text(other / "b.png", "outside");
    // Links in both directions, to a file and to a folder: where the target lies decides, not
    // where the link lies.
    fs::create_symlink(other / "b.png", root / "link-out.png");
    fs::create_symlink(root / "sub" / "a.png", root / "link-in.png");
    fs::create_directory_symlink(other, root / "dir-out");
    fs::create_directory_symlink(root / "sub", root / "dir-in");
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);

    const FileScope scope({root, scratch.path() / "does-not-exist", fs::path("relative")});
    // The missing folder and the relative one are dropped without an error, leaving one root out
    // of three.
    ASSERT_EQ(scope.roots().size(), 1u);

    struct Case {
        fs::path path;
        bool allowed;
    };
    // ".." is fine as long as the path ends up below the root: sub/../sub/a.png is read, while
    // ../home2/b.png is refused. A relative path is refused even though such a file exists below
    // the root.
    const Case cases[] = {
        {root / "sub" / "a.png", true},
        {root / "sub" / ".." / "sub" / "a.png", true},
        {root / "link-in.png", true},
        {root / "dir-in" / "a.png", true},
        {root / ".." / "home2" / "b.png", false},
        {other / "b.png", false},
        {root / "link-out.png", false},
        {root / "dir-out" / "b.png", false},
        {root / "sub", false},
        {root, false},
        {root / "pipe.png", false},  // a FIFO without a writer: refused at once, never waited on
        {root / "missing.png", false},
        {fs::path("sub/a.png"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto bytes = read(scope, c.path.string());
        EXPECT_EQ(bytes.has_value(), c.allowed) << (bytes ? "" : bytes.error());
        if (bytes) {
            // Being allowed is not enough; the content proves that the path led to the intended
            // file.
            EXPECT_EQ(*bytes, "inside");
        }
    }
    // The two refusals have different texts: one for a file beyond the roots, one for something
    // below them that is not a file. Both repeat the path as it was asked for.
    EXPECT_EQ(read(scope, (other / "b.png").string()).error(),
              "Zugriff verweigert, die Datei liegt außerhalb der erlaubten Ordner: " + (other / "b.png").string());
    EXPECT_EQ(read(scope, (root / "sub").string()).error(), "Keine Datei: " + (root / "sub").string());
}

// The system reads a name only up to a NUL: text holding one names another file than it shows.
TEST(FileScope, RefusesEmptyTextAndTextHoldingANul) {
    test::ScratchDir scratch;
    const fs::path root = scratch.path() / "home";
    fs::create_directories(root / "sub");
    test::write_text(root / "sub" / "a.txt", "inside");
    test::write_text(scratch.path() / "outside.txt", "outside");
    const FileScope scope({root});
    // Built by count, since a string made from a plain "\0" literal would end at the NUL and be
    // empty.
    const std::string nul(1, '\0');
    const std::string sub = (root / "sub").string();
    struct Case {
        std::string text;
        std::string error;
    };
    // In the second case the system would stop at the NUL and open sub/a.txt, whereas the whole
    // text, with its three "..", resolves to outside.txt. A NUL on its own is no absolute path
    // either, yet gets the NUL error, so that check comes first. In the messages the NUL appears
    // as a backslash and a zero.
    const Case cases[] = {
        {"", "Kein absoluter Pfad: "},
        {sub + "/a.txt" + nul + "/../../../outside.txt",
         "Pfad enthält ein NUL-Zeichen: " + sub + "/a.txt\\0/../../../outside.txt"},
        {sub + "/a.txt" + nul, "Pfad enthält ein NUL-Zeichen: " + sub + "/a.txt\\0"},
        {nul, "Pfad enthält ein NUL-Zeichen: \\0"},
    };
    for (const Case& c : cases) {
        const auto bytes = read(scope, c.text);
        ASSERT_FALSE(bytes.has_value()) << *bytes;
        EXPECT_EQ(bytes.error(), c.error);
    }
}

TEST(FileScope, RefusesFilesLargerThanItsLimit) {
    test::ScratchDir scratch;
    test::write_text(scratch.path() / "f.bin", std::string(100, 'x'));
    const FileScope scope({scratch.path()});
    // The limit itself is still allowed: 100 bytes pass with a limit of 100 and fail with 99.
    EXPECT_TRUE(read(scope, (scratch.path() / "f.bin").string(), 100).has_value());
    EXPECT_FALSE(read(scope, (scratch.path() / "f.bin").string(), 99).has_value());

    // The page's own limit: more than any image the program takes, less than a file it cannot show.
    EXPECT_GE(kMaxPageFileBytes, 2 * std::uint64_t{image::kDecodeAllocationLimit});
    const fs::path huge = scratch.path() / "huge.bin";
    test::write_text(huge, "");
    // Sets the length to one byte over the limit without writing that much data.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxPageFileBytes + 1)), 0);
    // Calls open() directly to show that the size is refused there, before anything is read.
    EXPECT_EQ(scope.open(huge.string()).error(),
              "Datei zu groß für die Vorschau (höchstens 1024 MiB): " + huge.string());
}

#ifdef __linux__
// Names below the root that turn into links to outside files and back while the page reads them
// (a rename racing the reads): no read may ever return what lies outside.
TEST(FileScope, NamesSwappedForLinksNeverLeadOutside) {
    test::ScratchDir scratch;
    const fs::path root = scratch.path() / "home";
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(root / "dir");
    fs::create_directories(outside);
    test::write_text(root / "file", "inside");
    test::write_text(root / "dir" / "f", "inside");
    test::write_text(outside / "f", "outside");
    fs::create_symlink(outside / "f", root / "file-link");
    fs::create_directory_symlink(outside, root / "dir-link");
    const FileScope scope({root});

    // Relaxed access is enough: the flag only ends the loop and hands no other data between the
    // threads.
    std::atomic<bool> stop{false};
    // The exchange swaps two names in one step, so neither is ever missing. One pair swaps the
    // file itself, the other a folder on the way to it, because a link can slip in at either
    // place.
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            ::renameat2(AT_FDCWD, (root / "file").c_str(), AT_FDCWD, (root / "file-link").c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, (root / "dir").c_str(), AT_FDCWD, (root / "dir-link").c_str(), RENAME_EXCHANGE);
        }
    });
    int inside = 0, escaped = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        for (const fs::path& path : {root / "file", root / "dir" / "f"}) {
            // A refusal is a valid answer while the names change, so failed reads are not counted;
            // only returned content is judged.
            const auto bytes = read(scope, path.string());
            if (bytes && *bytes == "inside") ++inside;
            if (bytes && *bytes == "outside") ++escaped;
        }
    }
    stop = true;
    // Join before the checks: leaving the test with the thread still joinable would end the whole
    // process.
    swapper.join();
    EXPECT_EQ(escaped, 0) << inside << " reads inside";
    // Without at least one successful read, a count of 0 escapes would prove nothing.
    EXPECT_GT(inside, 0);
}
#endif

}  // namespace
}  // namespace velmora::app
