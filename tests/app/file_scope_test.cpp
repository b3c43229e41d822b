#include "app/file_scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "support/test_support.h"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;

TEST(FileScope, ReadsOnlyRegularFilesBelowItsRoots) {
    test::ScratchDir scratch;
    const fs::path root = scratch.path() / "home";
    const fs::path other = scratch.path() / "home2";  // shares the root's name as a prefix
    fs::create_directories(root / "sub");
    fs::create_directories(other);
    test::write_text(root / "sub" / "a.png", "inside");
    test::write_text(other / "b.png", "outside");
    fs::create_symlink(other / "b.png", root / "link-out.png");
    fs::create_symlink(root / "sub" / "a.png", root / "link-in.png");
    fs::create_directory_symlink(other, root / "dir-out");
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);

    const FileScope scope({root, scratch.path() / "does-not-exist", fs::path("relative")});
    ASSERT_EQ(scope.roots().size(), 1u);

    struct Case {
        fs::path path;
        bool allowed;
    };
    const Case cases[] = {
        {root / "sub" / "a.png", true},
        {root / "sub" / ".." / "sub" / "a.png", true},
        {root / "link-in.png", true},
        {root / ".." / "home2" / "b.png", false},
        {other / "b.png", false},
        {root / "link-out.png", false},
        {root / "dir-out" / "b.png", false},
        {root / "sub", false},
        {root / "pipe.png", false},  // a FIFO without a writer: refused at once, never waited on
        {root / "missing.png", false},
        {fs::path("sub/a.png"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto bytes = scope.read(c.path.string());
        EXPECT_EQ(bytes.has_value(), c.allowed) << (bytes ? "" : bytes.error());
        if (bytes) EXPECT_EQ(*bytes, "inside");
    }
    EXPECT_EQ(scope.read((other / "b.png").string()).error(),
              "Zugriff verweigert, die Datei liegt außerhalb der erlaubten Ordner: " + (other / "b.png").string());
    EXPECT_EQ(scope.read("").error(), "Kein absoluter Pfad: ");
}

TEST(FileScope, RefusesFilesLargerThanItsLimit) {
    test::ScratchDir scratch;
    test::write_text(scratch.path() / "f.bin", std::string(100, 'x'));
    const FileScope scope({scratch.path()});
    EXPECT_TRUE(scope.read((scratch.path() / "f.bin").string(), 100).has_value());
    EXPECT_FALSE(scope.read((scratch.path() / "f.bin").string(), 99).has_value());
}

}  // namespace
}  // namespace velmora::app
