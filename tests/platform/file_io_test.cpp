// The file services on a real disk: replacing only when complete, regular files only, private folders.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/platform.h"
#include "support/race_hook.h"
#include "support/test_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// A view into text, not a copy. Given a literal, the std::string made for the call lives to the
// end of the full expression, so the span must not be kept beyond that statement.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

#ifndef _WIN32
// Asks about the entry itself, since lstat does not follow a link. The mask drops the file type
// and keeps the permissions with the setuid, setgid and sticky bits, so a stray special bit fails
// a comparison with 0600 too.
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
    // The switch outlives the fixture object, so unnamed files are allowed again for tests that
    // run later in the same process.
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
        // Both writes have succeeded by now, yet a reader of the destination still sees the old
        // content: new bytes become visible only with commit.
        EXPECT_EQ(read_text(dst), "old");
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(read_text(dst), "new content");
    {
        // Destroyed without commit at the end of the block. The content must stay as it was, and
        // the folder listing below must show no temporary left beside it.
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
    // The umask belongs to the whole process, so it is put back right after the two commits. The
    // existing file must keep the 0640 of its chmod, although what takes its place is a newly made
    // file.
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
    // The destination is named through the link. An ordinary open for writing would overwrite
    // target; the commit must put a regular file where the link was and leave target's content
    // alone.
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
    // No process has the other end of the FIFO open, so an ordinary blocking open for writing
    // would hang here; create has to refuse it and return.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "Keine reguläre Datei"});
    cases.push_back({"/dev/null", "Keine reguläre Datei"});
    if (::geteuid() != 0) {  // root may write any file
        const fs::path locked = dir_ / "locked";
        // Replacing by a rename asks for write permission on the folder, not on the file, so mode
        // 0444 alone would not stop it. The refusal expected here has to come from a check of the
        // old file's own permission.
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
    // No fixture puts the switch back here, so the test does it itself at its end. Named mode is
    // forced because an unnamed file would not show up in the folder listing below.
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
        // Grows the file by four bytes after it was opened. The size was taken at opening, so
        // read_all must stop after the first six.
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
    std::vector<Case> cases = {{dir.path(), test::is_a_directory_text()},
                               {dir / "missing", test::file_not_found_text()}};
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
    // Three kinds of occupied name come first: a link to a file, a link to a folder and an empty
    // file. None may be reused or followed, so counting from job_0 ends at job_3.
    fs::create_symlink(dir / "victim", dir / "job_0");
    fs::create_directory_symlink(dir.path(), dir / "job_1");
    test::write_text(dir / "job_2", "");
    // A umask of 0777 takes every permission bit from a plain mkdir. That the folder must still
    // end up with 0700 means its mode cannot be left to the umask.
    const mode_t mask = ::umask(0777);
    auto made = create_private_dir(dir.path(), [](std::uint64_t n) { return "job_" + std::to_string(n); });
    ::umask(mask);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(*made, dir / "job_3");
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_EQ(mode_of(*made), 0700u);
    EXPECT_EQ(read_text(dir / "victim"), "keep");

    // The callback returns the same name for each number, so trying the next one could never help:
    // a missing parent has to end the search with an error and not count as a taken name.
    auto failed = create_private_dir(dir / "missing", [](std::uint64_t) { return std::string("x"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "No such file or directory");
#endif
}

// Names "job_{pid}{anything}" as the folders of process pid.
std::optional<std::uint32_t> job_owner(std::string_view name) {
    if (!name.starts_with("job_")) return std::nullopt;
    // stoul reads decimal digits and ignores the rest, so job_123n4 belongs to process 123. It
    // throws if no digit follows the prefix, which is why the names made below carry the id
    // directly after job_.
    return static_cast<std::uint32_t>(std::stoul(std::string(name.substr(4))));
}

TEST(StaleEntries, OnlyWhatDeadProcessesOfOursLeftLongAgoIsRemoved) {
    const std::uint32_t self = process_id();
    const std::uint32_t dead = test::ended_process_id();
    EXPECT_TRUE(process_running(self));
    EXPECT_FALSE(process_running(dead));
    EXPECT_TRUE(process_running(0));  // cannot tell: never taken for gone

    const std::string d = std::to_string(dead), me = std::to_string(self);
    const auto old = kStaleAfter + std::chrono::minutes(1);
    struct Case {
        std::string name;
        enum { file, folder, link } kind;
        bool aged;
        bool removed;
    };
    // Only the first entry may go. Each of the others fails some condition: enough age, an owner
    // that has ended, the exact form of the name, or being a regular file.
    std::vector<Case> cases = {
        {".vm_save_" + d + "_0.tmp", Case::file, true, true},
        {".vm_save_" + d + "_1.tmp", Case::file, false, false},  // changed just now
        {".vm_save_" + me + "_2.tmp", Case::file, true, false},  // its process runs
        {".vm_save_0" + d + "_3.tmp", Case::file, true, false},  // not a name we write
        {".vm_save_" + d + "_4.tmp.part", Case::file, true, false},
        {"vm_save_" + d + "_5.tmp", Case::file, true, false},
        {".vm_save_" + d + "_6.tmp", Case::folder, true, false},  // not the kind we write
        {".vm_save_" + d + "_7.tmp", Case::link, true, false},
    };
    // MinGW's C++ library makes no symbolic links: there the link cases are left out.
    const bool links = test::can_make_symlinks();
    if (!links) std::erase_if(cases, [](const Case& c) { return c.kind == Case::link; });
    EXPECT_EQ(replacing_file_owner(".vm_save_" + d + "_0.tmp"), dead);
    EXPECT_EQ(replacing_file_owner(".vm_save_" + d + "_0.tmp.part"), std::nullopt);
    ScratchDir dir;
    test::write_text(dir / "target", "keep");
    test::age_by(dir / "target", old);
    // A file written into that folder sweeps it first, whether the new file has a name from the
    // start or only for its last step (where a killed process leaves it too).
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        const fs::path swept = dir / (unnamed ? "unnamed" : "named");
        fs::create_directory(swept);
        for (const Case& c : cases) {
            const fs::path path = swept / c.name;
            if (c.kind == Case::file) test::write_text(path, "partial");
            if (c.kind == Case::folder) fs::create_directory(path);
            if (c.kind == Case::link) fs::create_symlink(dir / "target", path);
            if (c.aged && c.kind != Case::link) test::age_by(path, old);
        }
        detail::allow_unnamed_files(unnamed);
        {
            auto file = ReplacingFile::create(swept / "out");
            ASSERT_TRUE(file.has_value()) << file.error();
            ASSERT_TRUE(file->commit());
        }
        detail::allow_unnamed_files(true);
        // symlink_status looks at the link itself, so a link counts as present whatever its target
        // does.
        for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(swept / c.name)), !c.removed) << c.name;
        EXPECT_TRUE(fs::exists(swept / "out"));
    }
    EXPECT_EQ(read_text(dir / "target"), "keep");

    // Folders: removed with the files named after them, however old those are; one holding
    // anything else, or changed lately, stays whole.
    ScratchDir folders;
    // Job folders differ in a letter after the process id. The letter ends the number for
    // job_owner, which reads in base ten, so a to f do not extend it as hexadecimal digits would.
    const auto job = [&](const std::string& tag) { return folders / ("job_" + d + tag); };
    const auto png = [&](const std::string& tag) { return job(tag) / ("job_" + d + tag + ".png"); };
    for (const char* tag : {"a", "b", "c", "e", "g"}) {
        fs::create_directory(job(tag));
        test::write_text(png(tag), "png");
    }
    // The name inner is not built from the job's name, so this subfolder counts as foreign and
    // keeps c whole.
    fs::create_directory(job("c") / "inner");
    // A folder holding a link stays (where no link can be made, a subfolder stands in for it).
    if (links) {
        fs::create_symlink(dir / "target", job("e") / "link");
    } else {
        fs::create_directory(job("e") / "inner");
    }
    fs::create_directory(job("d"));
    // Another folder of ours given a job's name (by anyone who may rename in the folder swept).
    fs::create_directory(job("h"));
    test::write_text(job("h") / "notes.txt", "keep");
    test::write_text(job("g") / "notes.txt", "keep");
    // Comes after the folders are filled, because adding an entry to a folder renews its
    // modification time.
    for (const char* tag : {"a", "b", "c", "d", "e", "g", "h"}) test::age_by(job(tag), old);
    // Setting a file's time leaves the folder's own time alone, so a is still stale while its png
    // is new. It must be removed all the same: the folder's age decides.
    fs::last_write_time(png("a"), fs::file_time_type::clock::now());
    test::age_by(job("b"), std::chrono::seconds(0));  // changed just now
    test::write_text(job("f"), "a file, not a folder");
    test::age_by(job("f"), old);
    remove_stale_entries(folders.path(), EntryKind::folder, job_owner, kStaleAfter);
    // Gone are a, whose one file is named after it, and d, which is empty. Of the rest, b is
    // fresh, c holds a subfolder, e a link or subfolder, g and h a foreign file, and f is not a
    // folder.
    EXPECT_EQ(test::files_in(folders.path()),
              (std::vector<fs::path>{job("b"), job("c"), job("e"), job("f"), job("g"), job("h")}));
    // By its name this png could be removed, yet it must still be there: the contents have to be
    // judged before anything is deleted.
    EXPECT_TRUE(fs::exists(png("c")));
    EXPECT_EQ(test::files_in(job("g")), (std::vector<fs::path>{png("g"), job("g") / "notes.txt"}));
    EXPECT_EQ(test::files_in(job("h")), std::vector<fs::path>{job("h") / "notes.txt"});
    EXPECT_EQ(read_text(dir / "target"), "keep");
    // A folder that cannot be listed is no failure.
    remove_stale_entries(folders / "missing", EntryKind::folder, job_owner, kStaleAfter);
}

// An engine batch's folder: its own subfolders (named after it) of plain files go with it, one
// level deep; anything else in them keeps the whole folder as it is.
TEST(StaleEntries, AJobFoldersOwnSubfoldersOfFilesGoWithIt) {
    // What to create for an entry; fresh_folder is a folder whose time is set back to now after
    // the job folder has been aged.
    enum Kind { file, folder, fresh_folder, file_link, folder_link, fifo };
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, Kind>> entries;  // "@" stands for the folder's name
        bool removed;
    };
    std::vector<Case> cases = {
        {"a batch's in and out",
         {{"@.png", file},
          {"@.in", folder},
          {"@.in/000000.png", file},
          {"@.in/000001.jpg", file},
          {"@.out", folder},
          {"@.out/000000.png", file}},
         true},
        {"empty subfolders", {{"@.in", folder}, {"@.out", folder}}, true},
        {"a subfolder holding a folder", {{"@.in", folder}, {"@.in/deeper", folder}}, false},
        {"a subfolder changed lately", {{"@.in", folder}, {"@.out", fresh_folder}, {"@.out/000000.png", file}}, false},
        {"two levels named after it", {{"@.in", folder}, {"@.in/@.in", folder}, {"@.in/@.in/a.png", file}}, false},
        {"a subfolder not named after it", {{"in", folder}, {"in/000000.png", file}}, false},
        {"a folder of a temporary file's name", {{".vm_save_1_0.tmp", folder}}, false},
        {"a subfolder holding a link", {{"@.out", folder}, {"@.out/000000.png", file_link}}, false},
        {"a subfolder that is a link", {{"@.in", folder_link}}, false},
        {"a subfolder holding a FIFO", {{"@.in", folder}, {"@.in/000000.png", fifo}}, false},
    };
    if (!test::can_make_symlinks()) {
        std::erase_if(cases, [](const Case& c) {
            return std::ranges::any_of(c.entries,
                                       [](const auto& e) { return e.second == file_link || e.second == folder_link; });
        });
    }
#ifdef _WIN32
    std::erase_if(cases, [](const Case& c) {
        return std::ranges::any_of(c.entries, [](const auto& e) { return e.second == fifo; });
    });
#endif
    ScratchDir dir;
    const fs::path victim = dir / "victim";
    fs::create_directory(victim);
    test::write_text(victim / "000000.png", "keep");
    const std::string d = std::to_string(test::ended_process_id());
    ScratchDir swept;
    std::vector<fs::path> kept;
    std::vector<std::vector<fs::path>> trees;  // each folder's entries, relative, in order
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The n keeps the case number out of the process id: with id 123, case 4 is job_123n4,
        // which job_owner reads as 123, while job_1234 would name another process.
        const std::string name = "job_" + d + "n" + std::to_string(i);
        const fs::path job = swept / name;
        fs::create_directory(job);
        std::vector<fs::path>& tree = trees.emplace_back();
        const auto named = [&](std::string relative) {
            // Replaces each @, so @.in/@.in/a.png becomes job_123n4.in/job_123n4.in/a.png. The
            // search restarts from the front and ends because the name put in holds no @.
            for (std::size_t at; (at = relative.find('@')) != std::string::npos;) relative.replace(at, 1, name);
            return relative;
        };
        for (const auto& [pattern, kind] : cases[i].entries) {
            const std::string relative = named(pattern);
            const fs::path path = job / relative;
            tree.push_back(fs::path(relative).make_preferred());
            if (kind == file) test::write_text(path, "pixels");
            if (kind == folder || kind == fresh_folder) fs::create_directory(path);
            if (kind == file_link) fs::create_symlink(victim / "000000.png", path);
            if (kind == folder_link) fs::create_directory_symlink(victim, path);
#ifndef _WIN32
            if (kind == fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            }
#endif
        }
        std::sort(tree.begin(), tree.end());
        test::age_by(job, kStaleAfter + std::chrono::minutes(1));
        for (const auto& [pattern, kind] : cases[i].entries) {
            // Done after the job folder is aged, so that this one subfolder ends up younger than
            // the limit inside a folder that is old.
            if (kind == fresh_folder) test::age_by(job / named(pattern), std::chrono::seconds(0));
        }
        // Kept in case order, which must also be the order of the names for the comparison below.
        // With ten cases at most the numbers have one digit; n10 would sort before n2.
        if (!cases[i].removed) kept.push_back(job);
    }
    remove_stale_entries(swept.path(), EntryKind::folder, job_owner, kStaleAfter);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path job = swept / ("job_" + d + "n" + std::to_string(i));
        EXPECT_EQ(fs::exists(job), !cases[i].removed) << cases[i].what;
        if (cases[i].removed || !fs::exists(job)) continue;
        // What stays, stays whole.
        std::vector<fs::path> tree;
        // By default the iterator does not descend into linked folders, so a link counts as one
        // entry, matching how its tree was recorded. The order it gives is unspecified, hence the
        // sort.
        for (const auto& entry : fs::recursive_directory_iterator(job)) {
            tree.push_back(entry.path().lexically_relative(job));
        }
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ(tree, trees[i]) << cases[i].what;
    }
    EXPECT_EQ(test::files_in(swept.path()), kept);
    // Two cases link here, one to the file and one to the folder; the sweep must not have reached
    // through either.
    EXPECT_EQ(test::files_in(victim), std::vector<fs::path>{victim / "000000.png"});
    EXPECT_EQ(read_text(victim / "000000.png"), "keep");
}

// Where others may rename in the folder swept, a stale folder or its subfolder can be swapped
// for a link to another folder just as the sweep takes it: the sweep must never remove anything
// there.
TEST(StaleEntries, AFolderSwappedForALinkMeanwhileLeavesTheLinksTargetAlone) {
    if (!test::can_make_symlinks()) GTEST_SKIP() << "no symbolic links";
    using detail::RacePoint;
    struct Case {
        bool subfolder;  // the job folder's own subfolder is swapped, not the job folder
        RacePoint point;
    };
    for (const Case c : {Case{false, RacePoint::checked}, Case{false, RacePoint::opened},
                         Case{true, RacePoint::checked}, Case{true, RacePoint::opened}}) {
        SCOPED_TRACE(std::string(c.subfolder ? "subfolder " : "folder ") +
                     (c.point == RacePoint::checked ? "before it is opened" : "once it is open"));
        ScratchDir dir;
        const fs::path victim = dir / "victim";
        fs::create_directory(victim);
        const std::string name = "job_" + std::to_string(test::ended_process_id());
        // The victim holds a file named just like the job's own png, which a sweep that followed
        // the link would take for the job's, and beside it one with a foreign name.
        test::write_text(victim / (name + ".png"), "keep");
        test::write_text(victim / "other.jpg", "keep");
        const fs::path job = dir / name;
        fs::create_directory(job);
        test::write_text(job / (name + ".png"), "half a png");
        if (c.subfolder) {
            fs::create_directory(job / (name + ".in"));
            test::write_text(job / (name + ".in") / (name + ".png"), "an input");
        }
        test::age_by(job, kStaleAfter + std::chrono::minutes(1));
        const fs::path swapped = c.subfolder ? job / (name + ".in") : job;
        bool raced = false;
        {
            // The swap runs from inside remove_stale_entries, when it reaches the chosen point for
            // this path. The real folder moves aside as moved and a link to victim takes its name,
            // so anything looked up by that path from then on leads into victim.
            const test::ScopedRaceHook swap(c.point, swapped, [&] {
                raced = true;
                fs::rename(swapped, swapped.parent_path() / "moved");
                fs::create_directory_symlink(victim, swapped);
            });
            remove_stale_entries(dir.path(), EntryKind::folder, job_owner, kStaleAfter);
        }
        // Shows that the hook was reached; otherwise a failure below could just mean that no swap
        // took place.
        EXPECT_TRUE(raced);
        EXPECT_EQ(test::files_in(victim), (std::vector<fs::path>{victim / (name + ".png"), victim / "other.jpg"}));
        EXPECT_TRUE(fs::is_symlink(swapped));
    }
}

// A job whose process id means nothing to the sweeping process (one in another pid namespace
// sharing the temporary folder) keeps its folder while it holds it, however long it is idle.
TEST(StaleEntries, AFolderItsJobHoldsStays) {
#ifdef _WIN32
    GTEST_SKIP() << "no pid namespaces: the process id decides";
#else
    ScratchDir dir;
    // The owner has ended and the folder is aged past the limit, so by those two rules it would
    // go; what keeps it in the first sweep is the hold.
    const std::string name = "job_" + std::to_string(test::ended_process_id());
    const fs::path job = dir / name;
    fs::create_directory(job);
    test::write_text(job / (name + ".png"), "half a png");
    test::age_by(job, kStaleAfter + std::chrono::minutes(1));
    {
        // Has to be a named object: the hold lasts until the end of the block, and a temporary
        // would be destroyed before the sweep begins.
        const FolderHold hold = FolderHold::take(job);
        remove_stale_entries(dir.path(), EntryKind::folder, job_owner, kStaleAfter);
        EXPECT_EQ(test::files_in(job), std::vector<fs::path>{job / (name + ".png")});
    }
    // Once let go (the job was killed), the folder is the sweep's.
    remove_stale_entries(dir.path(), EntryKind::folder, job_owner, kStaleAfter);
    EXPECT_FALSE(fs::exists(job));
#endif
}

}  // namespace
}  // namespace velmora::platform
