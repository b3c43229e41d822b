// What the commands do to files when things go wrong or paths are hostile: the user's existing
// files stay exactly as they were, and nothing is written or read but what the reply names.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "image/image_read.h"
#include "platform/platform.h"
#include "support/small_fs.h"
#include "support/written_bytes.h"
#include "upscale/job_helpers.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using image::PixelLayout;
using test::json;

// Incompressible pixels, so the encoded size is known roughly in advance.
image::RasterImage noise(std::uint32_t w, std::uint32_t h, PixelLayout layout = PixelLayout::Rgba8) {
    image::RasterImage img(w, h, layout);
    // The seed is fixed, so the same size and layout gives the same bytes on every run. Two 60x60
    // calls in one test therefore hold identical pixels, and a size estimate that holds once holds
    // again.
    std::uint32_t state = 12345;
    for (std::uint8_t& b : img.bytes()) {
        state = state * 1664525u + 1013904223u;
        // The unsigned state wraps at 32 bits by design. The top byte is taken because the low
        // bits of such a generator repeat after short periods, and a repeating pattern would
        // compress.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return img;
}

// Every file under `dir` with its bytes.
std::map<fs::path, std::vector<std::uint8_t>> snapshot(const fs::path& dir) {
    std::map<fs::path, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Only regular files are recorded, so an empty folder that appears or vanishes does not
        // show up when two snapshots are compared. Names and contents do; permissions and times do
        // not.
        if (entry.is_regular_file()) files[entry.path()] = test::read_bytes(entry.path());
    }
    return files;
}

// Lists the chunk types of a PNG in file order, with a run of equal neighbours reported once. An
// encoder may split the pixels over several IDAT chunks, and the tests should not depend on how
// many.
std::vector<std::string> png_chunks(const std::vector<std::uint8_t>& png) {
    std::vector<std::string> types;
    // Offset 8 skips the PNG signature. The bound guarantees that the eight bytes of length and
    // type can be read, so a cut-off file ends the walk instead of reading past the buffer.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        // The length is big-endian. Each high byte is widened to unsigned before the shift, since
        // a promoted int could overflow at 24 bits. Bytes 0, 0, 0, 13 give 13.
        const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                     std::uint32_t{png[at + 2]} << 8 | png[at + 3];
        std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (types.empty() || types.back() != type) types.push_back(type);
        // Length, type and checksum take 4 bytes each around the data. An IHDR at 8 with 13 data
        // bytes puts the next chunk at 8 + 12 + 13 = 33. The step is at least 12, so the loop ends
        // even for empty chunks.
        at += 12 + std::size_t{length};
    }
    return types;
}

// Jobs on the processor, with their own temporary folder and no tools on PATH.
class FileSafetyTest : public ::testing::Test {
protected:
    FileSafetyTest()
        : tmp_env_(test::kTempDirVariable, test::utf8_text(scratch_ / "tmp")),
          path_env_("PATH", (scratch_ / "bin").string()) {
        // The variables already point at tmp and bin when the folders are made here. bin stays
        // empty, which is what keeps programs installed on the machine from being found through
        // PATH.
        for (const char* dir : {"tmp", "bin", "in", "out"}) fs::create_directories(scratch_ / dir);
    }

    // Sources go to "in", apart from "out", so that a snapshot of the output folder covers just
    // what a command could have changed there.
    fs::path input(const std::string& name, const image::RasterImage& img) const {
        const fs::path path = scratch_ / "in" / name;
        test::write_png(path, img);
        return path;
    }

    // A complete, valid job that doubles the size on the processor and writes PNG. Tests change
    // single fields of the returned object, so a failure can be traced to the field they changed.
    static json request(const fs::path& in, const fs::path& out) {
        return {
            {"input_path", in.string()}, {"output_path", out.string()}, {"model", "realesrgan-x4plus"}, {"scale", 2},
            {"force_cpu", true},         {"output_format", "png"}};
    }

    // Every call builds a fresh host over the shared context_, so changes a derived fixture makes
    // to context_ in its constructor are in place for each command.
    Result<json> upscale(const json& req) const {
        return test::call(test::make_host(context_), "upscale_image", {{"request", req}});
    }
    Result<json> batch(const json& req) const {
        return test::call(test::make_host(context_), "upscale_batch", {{"request", req}});
    }
    Result<json> copy(const std::string& src, const std::string& dst) const {
        return test::call(test::make_host(context_), "copy_file", {{"src", src}, {"dst", dst}});
    }

    // The order of these members matters: scratch_ must exist before the two environment overrides
    // take paths from it, and since destruction runs backwards, the overrides end before the
    // folder object does.
    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
    test::ScopedEnv path_env_;
    engine::AppContext context_;
};

// One command expected to fail. The call is stored rather than its result, so that the folder can
// be recorded before it runs. The lambdas capture by reference, so the requests they use must
// outlive the list.
struct FailedWrite {
    const char* name;
    std::function<Result<json>()> call;
    std::string error;  // empty: any text
};

// Runs each case and checks that it failed as expected and left every file under `dir` as it
// was, with nothing added.
void expect_nothing_changes(const fs::path& dir, const std::vector<FailedWrite>& cases) {
    for (const FailedWrite& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so a change is blamed on the case that made it and not on the
        // ones after it.
        const auto before = snapshot(dir);
        auto res = c.call();
        // A fatal assertion leaves this helper only: the remaining cases are skipped, but the
        // calling test carries on after the call.
        ASSERT_FALSE(res.has_value()) << res->dump();
        if (!c.error.empty()) {
            EXPECT_EQ(res.error(), c.error);
        }
        EXPECT_TRUE(snapshot(dir) == before) << "a file was changed, added or removed";
    }
}

TEST_F(FileSafetyTest, FailedWritesLeaveExistingFilesUntouched) {
    const fs::path out = scratch_ / "out";
    test::write_png(out / "keep.png", test::pattern(6, 4, PixelLayout::Rgb8));
    test::write_bytes(out / "keep.jpg", *test::jpeg_file_bytes(test::pattern(6, 4, PixelLayout::Rgb8), 90));
    // Doubling 32768 gives 65536, one pixel more than JPEG's limit of 65535 per side. The
    // upscaling itself can succeed and the failure comes when the result is converted.
    const fs::path wide = input("wide.png", test::pattern(32768, 1, PixelLayout::Rgb8));
    const fs::path small = input("small.png", test::pattern(3, 3, PixelLayout::Rgb8));
    const fs::path broken = scratch_ / "in" / "broken.png";
    // The name says PNG but the content cannot be decoded, so a copy to a JPEG name has to fail on
    // the source. Its error text is left open in the list below.
    test::write_text(broken, "not a png");

    json too_wide = request(wide, out / "keep.jpg");
    too_wide["output_format"] = "jpg";
    json target_zero = request(small, out / "keep.png");
    // This request fails at a different stage from the wide one, as the prefix of the expected
    // message shows: resizing to the target, before any conversion to the output format.
    target_zero["target_size"] = 0;
    expect_nothing_changes(out, {
                                    {"JPEG wider than 65535", [&] { return upscale(too_wide); },
                                     "Format-Konvertierung: The Image's dimensions are either too small or too large"},
                                    {"target size 0", [&] { return upscale(target_zero); },
                                     "Post-Processing: The Image's dimensions are either too small or too large"},
                                    {"copy_file from an undecodable source to a JPEG name",
                                     [&] { return copy(broken.string(), (out / "keep.jpg").string()); }, ""},
                                    {"copy_file to a folder", [&] { return copy(small.string(), out.string()); },
                                     test::is_a_directory_text()},
                                });
}

TEST_F(FileSafetyTest, OnAFullOrReadOnlyDiskTheOldFilesStay) {
    const fs::path disk = scratch_ / "disk";
    test::SmallFileSystem small_fs(disk, 64 * 1024);
    // A small disk cannot be mounted everywhere. Without one the calls would write to the normal
    // disk and succeed, so the test is skipped with the reason.
    if (!small_fs.mounted()) GTEST_SKIP() << small_fs.why_not();

    // About 14 KiB each on the disk; every new file would need 60 KiB or more.
    test::write_png(disk / "result.png", noise(60, 60));
    test::write_png(disk / "photo.png", noise(60, 60));
    test::write_bytes(disk / "keep.jpg", *test::jpeg_file_bytes(noise(60, 60, PixelLayout::Rgb8), 50));
    // 200 x 200 x 4 is 160000 bytes of noise, more than the whole 64 KiB disk. It lies outside
    // that disk, so reading it works and only the write can fail.
    const fs::path big = input("big.png", noise(200, 200));
    json over_result = request(input("in.png", noise(60, 60)), disk / "result.png");
    // Input and output are the same file, the case where a write that truncates first would
    // destroy the user's only copy.
    json onto_itself = request(disk / "photo.png", disk / "photo.png");
    // Scale 4 turns 60x60 into 240x240, sixteen times the pixels, so that the result does not fit
    // beside the files already there.
    over_result["scale"] = onto_itself["scale"] = 4;

    const std::vector<FailedWrite> full = {
        {"upscale over an existing output", [&] { return upscale(over_result); },
         "Format-Konvertierung: No space left on device"},
        {"upscale an input onto itself", [&] { return upscale(onto_itself); },
         "Format-Konvertierung: No space left on device"},
        {"copy_file byte copy", [&] { return copy(big.string(), (disk / "result.png").string()); },
         "No space left on device"},
        {"copy_file to JPEG", [&] { return copy(big.string(), (disk / "keep.jpg").string()); },
         "No space left on device"},
    };
    expect_nothing_changes(disk, full);

    // This must come after the cases for the full disk, which need a writable one to reach the "No
    // space left" error. The existing files are kept, so the same requests are used again.
    ASSERT_TRUE(small_fs.make_read_only());
    expect_nothing_changes(
        disk, {
                  {"upscale on a read-only disk", [&] { return upscale(over_result); },
                   "Format-Konvertierung: Read-only file system"},
                  {"copy_file on a read-only disk", [&] { return copy(big.string(), (disk / "result.png").string()); },
                   "Read-only file system"},
              });
}

TEST_F(FileSafetyTest, ReplacedFilesKeepTheirPermissions) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits";
#else
    const fs::path src = input("src.png", test::pattern(5, 4, PixelLayout::Rgb8));
    // The names choose the route: copy.png is copied to the same format, copy.jpg is converted,
    // and job.png is the output of an upscale. Each route replaces the file and has to carry the
    // mode over.
    for (const char* name : {"copy.png", "copy.jpg", "job.png"}) {
        SCOPED_TRACE(name);
        const fs::path dst = scratch_ / "out" / name;
        test::write_text(dst, "old");
        // 0604 is a mode that a new file does not get under the usual umasks, where 022 gives 0644
        // and 077 gives 0600. Finding it afterwards means it was taken over from the old file.
        ASSERT_EQ(::chmod(dst.c_str(), 0604), 0);
        const auto res = std::string(name) == "job.png" ? upscale(request(src, dst)) : copy(src.string(), dst.string());
        ASSERT_TRUE(res.has_value()) << res.error();
        // The old content was 3 bytes. Without this check, a command that reported success but
        // left the file alone would pass the comparison of modes.
        EXPECT_NE(test::read_bytes(dst).size(), 3u);
        struct stat info {};
        ASSERT_EQ(::stat(dst.c_str(), &info), 0);
        // The mask keeps the permission, set-id and sticky bits and drops the file type, which
        // st_mode also holds.
        EXPECT_EQ(info.st_mode & 07777, 0604u);
    }
#endif
}

TEST_F(FileSafetyTest, PathsHoldingNulAreRefusedBeforeAnythingIsOpened) {
    const fs::path real = input("real.png", test::pattern(3, 3, PixelLayout::Rgb8));
    const fs::path victim = scratch_ / "out" / "victim";
    test::write_text(victim, "the user's file");
    // Built by count, because a literal "\0" appended as a C string would end at its first byte
    // and add nothing.
    const std::string nul(1, '\0');
    // Cut at the NUL, as system calls read it, this path names the existing victim file; read in
    // full, it ends in .png and names something else.
    const std::string victim_nul = victim.string() + nul + ".png";
    // The two readings differ here as well: cut at the NUL it is real.png, while resolving the
    // ".." parts leads to none.png two levels up.
    const std::string real_nul = real.string() + nul + "/../../none.png";
    // Messages show the NUL as a backslash and a zero, so the text stays printable and complete.
    // The JPEG case below reuses this string and swaps its last three characters for "jpg".
    const std::string shown_victim = "Pfad enthält ein NUL-Zeichen: " + victim.string() + "\\0.png";
    const std::string shown_real = "Pfad enthält ein NUL-Zeichen: " + real.string() + "\\0/../../none.png";

    json bad_output = request(real, victim);
    bad_output["output_path"] = victim_nul;
    json bad_input = request(real, scratch_ / "out" / "x.png");
    bad_input["input_path"] = real_nul;
    const json batch_base = {{"input_paths", {real.string()}},
                             {"output_dir", (scratch_ / "out").string()},
                             {"model", "realesrgan-x4plus"},
                             {"scale", 2},
                             {"force_cpu", true}};
    json bad_dir = batch_base;
    bad_dir["output_dir"] = (scratch_ / "out" / "victim").string() + nul + "dir";
    json bad_list = batch_base;
    // The first entry is good and the second is not. The batch must fail as a whole, rather than
    // process real.png and report an error for the other.
    bad_list["input_paths"] = {real.string(), real_nul};

    expect_nothing_changes(
        scratch_ / "out",
        {
            {"copy_file destination", [&] { return copy(real.string(), victim_nul); }, shown_victim},
            {"copy_file JPEG destination", [&] { return copy(real.string(), victim.string() + nul + ".jpg"); },
             shown_victim.substr(0, shown_victim.size() - 3) + "jpg"},
            {"copy_file source", [&] { return copy(real_nul, (scratch_ / "out" / "x.png").string()); }, shown_real},
            {"upscale_image output", [&] { return upscale(bad_output); }, shown_victim},
            {"upscale_image input", [&] { return upscale(bad_input); }, shown_real},
            {"upscale_batch folder", [&] { return batch(bad_dir); },
             "Pfad enthält ein NUL-Zeichen: " + victim.string() + "\\0dir"},
            {"upscale_batch input", [&] { return batch(bad_list); }, shown_real},
            {"save_file_dialog name",
             [&] {
                 return test::call(test::make_host(context_), "save_file_dialog", {{"filename", "a" + nul + ".png"}});
             },
             "Pfad enthält ein NUL-Zeichen: a\\0.png"},
            {"expand_batch_inputs list",
             [&] {
                 return test::call(test::make_host(context_), "expand_batch_inputs",
                                   {{"paths", {real.string(), real_nul}}});
             },
             shown_real},
            // A folder's files take no subfolder from the list: its entry is refused all the same.
            {"upscale_batch subfolder of a folder",
             [&] {
                 json folder = batch_base;
                 folder["input_paths"] = {(scratch_ / "in").string()};
                 return test::call(test::make_host(context_), "upscale_batch",
                                   {{"request", folder}, {"output_subdirs", {"sub" + nul + "/../.."}}});
             },
             "Pfad enthält ein NUL-Zeichen: sub\\0/../.."},
            // The call's decoding failures come first, a later argument's too.
            {"copy_file source and a bad destination",
             [&] {
                 return test::call(test::make_host(context_), "copy_file", {{"src", real_nul}, {"dst", 5}});
             },
             "invalid args `dst` for command `copy_file`: invalid type: integer 5, expected a string"},
            {"upscale_image input and a bad job id",
             [&] {
                 return test::call(test::make_host(context_), "upscale_image", {{"request", bad_input}, {"job_id", 7}});
             },
             "invalid args `job_id` for command `upscale_image`: invalid type: integer 7, expected a string"},
        });
    EXPECT_TRUE(test::files_in(scratch_ / "out") == std::vector<fs::path>{victim});
    // Checking a call refuses what the call would.
    const Status checked = check_call("copy_file", json{{"src", real_nul}, {"dst", "b.png"}}.dump());
    // An accepted call yields an empty string, which differs from the expected message and so
    // fails the test without asking a success for its error.
    EXPECT_EQ(checked ? std::string() : checked.error(), shown_real);
}

TEST_F(FileSafetyTest, BatchNeverOverwritesItsOwnInputs) {
    const fs::path dir = scratch_ / "d";
    fs::create_directories(dir);
    // Outputs are named after their input plus "_upscaled", so a.png would be written to
    // a_upscaled.png, which is itself an input of the batch. Only that item may be refused; the
    // other must still succeed, whatever the order.
    test::write_png(dir / "a.png", test::pattern(4, 3, PixelLayout::Rgb8));
    test::write_png(dir / "a_upscaled.png", test::pattern(5, 2, PixelLayout::Rgb8));
    const auto original = test::read_bytes(dir / "a_upscaled.png");
    const bool links = test::can_make_symlinks();  // not with MinGW's C++ library: Function not implemented
    // With link.png in the list, the name a_upscaled.png does not occur among the inputs. The
    // clash is found only if the link is resolved to the file it leads to.
    if (links) fs::create_symlink(dir / "a_upscaled.png", dir / "link.png");
    const std::string clash = "Output würde Eingabe überschreiben: " + (dir / "a_upscaled.png").string();
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::vector<std::string> errors;  // per input; empty: succeeded
    };
    const Case cases[] = {
        {"later input", {"a.png", "a_upscaled.png"}, {clash, ""}},
        {"earlier input", {"a_upscaled.png", "a.png"}, {"", clash}},
        {"through another spelling", {"a_upscaled.png", "./a.png"}, {"", clash}},
        {"through a link", {"link.png", "a.png"}, {"", clash}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inputs[0] == "link.png" && !links) continue;
        json inputs = json::array();
        for (const auto& name : c.inputs) inputs.push_back((dir / name).string());
        auto res = batch({{"input_paths", inputs},
                          {"output_dir", dir.string()},
                          {"model", "realesrgan-x4plus"},
                          {"scale", 2},
                          {"output_format", "png"},
                          {"force_cpu", true}});
        ASSERT_TRUE(res.has_value()) << res.error();
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const json& record = (*res)["results"][i];
            if (c.errors[i].empty()) {
                EXPECT_EQ(record["success"], true) << record.dump();
            } else {
                // The extra parentheses keep the macro from splitting its arguments at the commas,
                // which braces do not prevent. The whole record is compared, so a refused item
                // must also have an empty path, zero sizes and a null mode.
                EXPECT_EQ(record, (json{{"success", false},
                                        {"output_path", ""},
                                        {"width", 0},
                                        {"height", 0},
                                        {"error", c.errors[i]},
                                        {"mode", nullptr}}));
            }
        }
        EXPECT_EQ((*res)["failed"], 1);
        EXPECT_EQ(test::read_bytes(dir / "a_upscaled.png"), original);
        // The outputs of the successful item are removed so that each case starts from the same
        // folder. Just one of the names exists after a case; removing an absent file is not an
        // error.
        for (const char* made : {"a_upscaled_upscaled.png", "link_upscaled.png"}) fs::remove(dir / made);
    }
}

TEST_F(FileSafetyTest, OutputPathsNameTheirLastComponent) {
    const fs::path in = input("photo.png", test::pattern(4, 3, PixelLayout::Rgb8));
    const std::string out = (scratch_ / "out").string();
    struct Case {
        std::string output_path;
        std::string written;  // empty: refused with `error`
        std::string error;
    };
    // Trailing slashes and "." parts are dropped and the format's extension is added to the last
    // real name. A path that ends in ".." or is only the root has no such name and is refused.
    const Case cases[] = {
        {out + "/sub/", out + "/sub.png", ""},
        {out + "/sub2/./", out + "/sub2.png", ""},
        {out + "/sub3//", out + "/sub3.png", ""},
        {"", "", "Output-Pfad ist leer"},
        {out + "/..", "", "Output-Pfad ohne Dateinamen: " + out + "/.."},
        {"/", "", "Output-Pfad ohne Dateinamen: /"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output_path);
        json req = request(in, "");
        req["output_path"] = c.output_path;
        auto res = upscale(req);
        if (c.written.empty()) {
            ASSERT_FALSE(res.has_value()) << res->dump();
            EXPECT_EQ(res.error(), c.error);
            continue;
        }
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ((*res)["output_path"], c.written);
        EXPECT_EQ((*res)["width"], 8);
        EXPECT_EQ((*res)["height"], 6);
        auto dims = image::read_image_dimensions(c.written);
        ASSERT_TRUE(dims.has_value()) << dims.error();
        EXPECT_EQ(dims->width, 8u);
    }
    // Neither the finished jobs nor the refused ones may leave a temporary file behind.
    EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
}

TEST_F(FileSafetyTest, OnlyOurTemporaryPngsCarryTheBandIndex) {
    const fs::path in = input("photo.png", test::pattern(40, 30, PixelLayout::Rgba8));
    const std::vector<std::string> standard = {"IHDR", "IDAT", "IEND"};
    ASSERT_TRUE(upscale(request(in, scratch_ / "out" / "final.png")).has_value());
    EXPECT_EQ(png_chunks(test::read_bytes(scratch_ / "out" / "final.png")), standard);
    ASSERT_TRUE(copy((scratch_ / "out" / "final.png").string(), (scratch_ / "out" / "copy.png").string()));
    EXPECT_EQ(png_chunks(test::read_bytes(scratch_ / "out" / "copy.png")), standard);

    // A job that fails at the final write keeps its temporary PNG: that one has the index.
    ASSERT_FALSE(upscale(request(in, scratch_ / "missing" / "final.png")).has_value());
    std::vector<fs::path> kept;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_ / "tmp")) {
        if (entry.is_regular_file()) kept.push_back(entry.path());
    }
    // Exactly one file also proves that the successful calls above left nothing in the temporary
    // folder.
    ASSERT_EQ(kept.size(), 1u);
    // The index sits between the pixels and the end. The lower-case first letter marks the chunk
    // as optional under PNG's naming rule, so other decoders can skip it.
    EXPECT_EQ(png_chunks(test::read_bytes(kept[0])), (std::vector<std::string>{"IHDR", "IDAT", "vmIX", "IEND"}));
}

// The engine stand-in next to the program, with a models folder.
class TemporaryFolderTest : public FileSafetyTest {
protected:
    TemporaryFolderTest() {
        fs::create_directories(scratch_ / "app" / "models");
        for (const char* ext : {".param", ".bin"})
            test::write_text(scratch_ / "app" / "models" / (std::string("realesrgan-x4plus") + ext), "w");
        context_.resource_dir = scratch_ / "app";
        context_.executable_dir = scratch_ / "app";
    }
};

TEST_F(TemporaryFolderTest, PlantedLinksAreNeverFollowedAndOthersCannotLook) {
    if (!test::can_make_symlinks()) GTEST_SKIP() << "symbolic links: Function not implemented";
    const fs::path in = input("photo.png", test::pattern(3, 2, PixelLayout::Rgba8));
    const fs::path engine_png = scratch_ / "engine.png";
    test::write_png(engine_png, test::pattern(6, 4, PixelLayout::Rgba8));
    const fs::path victim = scratch_ / "victim.txt";
    const fs::path victim_dir = scratch_ / "victim_dir";
    fs::create_directories(victim_dir);
    test::write_text(victim, "the user's file");

    // Links at every name the next jobs of this process could choose, for the next seconds.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string pid = std::to_string(platform::process_id());
    // 3000 milliseconds with two links each, one to a file and one to a folder, make 6000 links.
    // Both jobs should start inside this window, because a later one picks a name that has no
    // link.
    for (long long ms = now; ms < now + 3000; ++ms) {
        const std::string stem = "vm_tmp_" + std::to_string(ms) + "_" + pid + "_0";
        fs::create_symlink(victim, scratch_ / "tmp" / (stem + ".png"));
        fs::create_directory_symlink(victim_dir, scratch_ / "tmp" / stem);
    }
    const auto planted = test::files_in(scratch_ / "tmp");

    const fs::path log = scratch_ / "engine_dir.log";
    test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                          "copy=" + engine_png.string() + "\noutput_dir_log=" + log.string() +
                              "\nhelp.exit=0\nhelp.copy=\nhelp.output_dir_log=\n");
    for (bool force_cpu : {true, false}) {
        SCOPED_TRACE(force_cpu ? "processor" : "engine");
        json req = request(in, scratch_ / "out" / "photo.png");
        req["force_cpu"] = force_cpu;
        auto res = upscale(req);
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ((*res)["mode"], force_cpu ? "cpu" : "gpu");
        EXPECT_EQ((*res)["width"], 6);
        // Read through its real path: a job that followed a planted link would have replaced this
        // text, or put a file into victim_dir.
        const auto bytes = test::read_bytes(victim);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the user's file");
        EXPECT_TRUE(fs::is_empty(victim_dir));
        EXPECT_TRUE(test::files_in(scratch_ / "tmp") == planted);  // the links stay, nothing else is left
    }

    // The engine was given a folder of its own in the temporary folder, closed to everyone else.
    const auto text = test::read_bytes(log);
    const std::string lines(text.begin(), text.end());
    const auto newline = lines.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const fs::path engine_dir = lines.substr(0, newline);
    EXPECT_EQ(engine_dir.parent_path(), scratch_ / "tmp");
    EXPECT_TRUE(engine_dir.filename().string().starts_with("vm_tmp_"));
    // The rest of the log must be exactly this one line, so the engine logged a single run, and
    // mode 700 gives access to the owner alone.
    EXPECT_EQ(lines.substr(newline + 1), "700\n");
}

}  // namespace
}  // namespace velmora::commands
