// The file services on a real disk: replacing only when complete, regular files only, private folders.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "support/test_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

#ifndef _WIN32
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}
#endif

// Permission bits, the umask and FIFOs are POSIX's; Windows has none of them.
#define SKIP_WITHOUT_POSIX_FILES() GTEST_SKIP() << "POSIX permission bits, umask and FIFOs"

// Both ways of making the new file: unnamed until commit where the system allows, and named.
class ReplacingFileTest : public ::testing::TestWithParam<bool> {
protected:
    ReplacingFileTest() { detail::allow_unnamed_files(GetParam()); }
    ~ReplacingFileTest() override { detail::allow_unnamed_files(true); }
    ScratchDir dir_;
};

TEST_P(ReplacingFileTest, TheDestinationChangesOnlyOnCommit) {
    const fs::path dst = dir_ / "out.bin";
    test::write_text(dst, "old");
    {
        auto file = ReplacingFile::create(dst);
        ASSERT_TRUE(file.has_value()) << file.error();
        ASSERT_TRUE(file->write(bytes_of("new ")));
        ASSERT_TRUE(file->write(bytes_of("content")));
        EXPECT_EQ(read_text(dst), "old");
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(read_text(dst), "new content");
    {
        auto dropped = ReplacingFile::create(dst);
        ASSERT_TRUE(dropped.has_value());
        ASSERT_TRUE(dropped->write(bytes_of("never committed")));
    }
    EXPECT_EQ(read_text(dst), "new content");
    EXPECT_EQ(test::files_in(dir_.path()), std::vector<fs::path>{dst});
}

TEST_P(ReplacingFileTest, PermissionsOfAReplacedFileAndOfANewOne) {
#ifdef _WIN32
    SKIP_WITHOUT_POSIX_FILES();
#else
    const fs::path existing = dir_ / "existing";
    test::write_text(existing, "old");
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    const mode_t mask = ::umask(027);  // set before any thread of this test runs
    for (const fs::path& dst : {existing, dir_ / "fresh"}) {
        auto file = ReplacingFile::create(dst);
        ASSERT_TRUE(file.has_value()) << file.error();
        ASSERT_TRUE(file->commit());
    }
    ::umask(mask);
    EXPECT_EQ(mode_of(existing), 0640u);
    EXPECT_EQ(mode_of(dir_ / "fresh"), 0640u);  // 0666 less the umask, as a plain open would make it
#endif
}

TEST_P(ReplacingFileTest, ALinkAtTheDestinationIsReplacedNotFollowed) {
    if (!test::can_make_symlinks()) GTEST_SKIP() << "symbolic links: Function not implemented";
    const fs::path target = dir_ / "target";
    test::write_text(target, "somebody else's");
    fs::create_symlink(target, dir_ / "link");
    auto file = ReplacingFile::create(dir_ / "link");
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(file->write(bytes_of("ours")));
    ASSERT_TRUE(file->commit());
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(read_text(dir_ / "link"), "ours");
    EXPECT_EQ(read_text(target), "somebody else's");
}

TEST_P(ReplacingFileTest, RefusesWhatItMustNotReplace) {
    struct Case {
        fs::path destination;
        std::string error;
    };
    std::vector<Case> cases = {
        {dir_.path(), test::is_a_directory_text()},
        {dir_ / "missing" / "x", test::folder_not_found_text()},
    };
#ifndef _WIN32
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "Keine reguläre Datei"});
    cases.push_back({"/dev/null", "Keine reguläre Datei"});
    if (::geteuid() != 0) {  // root may write any file
        const fs::path locked = dir_ / "locked";
        test::write_text(locked, "read-only");
        ::chmod(locked.c_str(), 0444);
        cases.push_back({locked, "Permission denied"});
    }
#endif
    for (const Case& c : cases) {
        auto file = ReplacingFile::create(c.destination);
        ASSERT_FALSE(file.has_value()) << c.destination;
        EXPECT_EQ(file.error(), c.error) << c.destination;
    }
#ifndef _WIN32
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
#endif
}

INSTANTIATE_TEST_SUITE_P(Unnamed, ReplacingFileTest, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Named, ReplacingFileTest, ::testing::Values(false));

TEST(NamedTemporaryFile, IsCreatedOnlyWhereNothingIsAndOnlyForUs) {
#ifdef _WIN32
    SKIP_WITHOUT_POSIX_FILES();
#else
    detail::allow_unnamed_files(false);
    ScratchDir dir;
    // While it is being written, the one new entry is a hidden file only we may read.
    auto file = ReplacingFile::create(dir / "out");
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto entries = test::files_in(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].filename().string().starts_with(".vm_save_"));
    EXPECT_EQ(mode_of(entries[0]), 0600u);
    ASSERT_TRUE(file->commit());
    detail::allow_unnamed_files(true);
#endif
}

TEST(InputFile, ReadsRegularFilesUpToTheirSizeOnly) {
    ScratchDir dir;
    test::write_text(dir / "a", "abcdef");
    auto file = InputFile::open(dir / "a");
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->size(), 6u);
    {
        std::ofstream more(dir / "a", std::ios::binary | std::ios::app);
        more << "ghij";
    }
    auto bytes = read_all(*file);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abcdef");

    struct Case {
        fs::path path;
        std::string error;
    };
    std::vector<Case> cases = {{dir.path(), test::is_a_directory_text()}, {dir / "missing", test::file_not_found_text()}};
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    cases.push_back({dir / "fifo", "Keine reguläre Datei"});
    cases.push_back({"/dev/zero", "Keine reguläre Datei"});
#endif
    for (const Case& c : cases) {
        auto opened = read_regular_file(c.path);
        ASSERT_FALSE(opened.has_value()) << c.path;
        EXPECT_EQ(opened.error(), c.error) << c.path;
    }
}

TEST(PrivateDir, SkipsEveryExistingNameAndIsClosedToOthers) {
#ifdef _WIN32
    SKIP_WITHOUT_POSIX_FILES();
#else
    ScratchDir dir;
    test::write_text(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "job_0");
    fs::create_directory_symlink(dir.path(), dir / "job_1");
    test::write_text(dir / "job_2", "");
    const mode_t mask = ::umask(0777);
    auto made = create_private_dir(dir.path(), [](std::uint64_t n) { return "job_" + std::to_string(n); });
    ::umask(mask);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(*made, dir / "job_3");
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_EQ(mode_of(*made), 0700u);
    EXPECT_EQ(read_text(dir / "victim"), "keep");

    auto failed = create_private_dir(dir / "missing", [](std::uint64_t) { return std::string("x"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "No such file or directory");
#endif
}

}  // namespace
}  // namespace velmora::platform
