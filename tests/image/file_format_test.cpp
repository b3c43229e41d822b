/*
 * Fixes how a file's format is found: from its first bytes by guess_format, or from its name,
 * where path_extension cuts out the extension and format_from_extension looks it up. Tables pair
 * inputs with results, and nullopt stands for no answer. Near misses sit beside the matches, so a
 * comparison that becomes too loose fails. The last test fixes the display names, which are part
 * of error texts.
 */
#include "image/file_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::image {
namespace {

// Goes by the length of the view, so zero bytes inside a signature are kept.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Holds a std::string because several signatures contain zero bytes. The s suffix in the table
// keeps them, where a plain literal would end at the first.
struct SignatureCase {
    std::string bytes;
    std::optional<FileFormat> expected;
};

TEST(GuessFormat, SignatureTable) {
    using namespace std::string_literals;
    // A \x escape takes in every hex digit that follows, so the AVIF rows split the literal before
    // the f of ftyp. In one piece, \x1cf would be read as a single value.
    const std::vector<SignatureCase> cases = {
        {"\x89PNG\r\n\x1a\n rest"s, FileFormat::Png},
        {"\x89PNG\r\n\x1a"s, std::nullopt},  // one byte short
        {"\xff\xd8\xff\xe0"s, FileFormat::Jpeg},
        {"GIF89a..."s, FileFormat::Gif},
        {"GIF87a"s, FileFormat::Gif},
        {"GIF88a"s, std::nullopt},
        {"RIFF\x12\x34\x56\x78WEBPVP8 "s, FileFormat::WebP},  // any RIFF size
        {"RIFF\0\0\0\0WAVE"s, std::nullopt},
        {"MM\0\x2a"s, FileFormat::Tiff},
        {"II\x2a\0"s, FileFormat::Tiff},
        {"DDS |"s, FileFormat::Dds},
        {"BM6"s, FileFormat::Bmp},
        {"\0\0\x01\0\x01\0"s, FileFormat::Ico},
        {"#?RADIANCE\n"s, FileFormat::Hdr},
        {"\0\0\0\x1c"
         "ftypavif"s,
         FileFormat::Avif},
        {"\0\0\xab\xcd"
         "ftypavif"s,
         FileFormat::Avif},  // bytes 3 and 4 ignored
        {"\x01\0\0\x1c"
         "ftypavif"s,
         std::nullopt},
        {"\x76\x2f\x31\x01"s, FileFormat::OpenExr},
        {"qoif"s, FileFormat::Qoi},
        {"P1"s, FileFormat::Pnm},
        {"P4\n"s, FileFormat::Pnm},
        {"P7\n"s, FileFormat::Pnm},
        {"P8"s, std::nullopt},
        {"farbfeld"s, FileFormat::Farbfeld},
        {"farbfel"s, std::nullopt},
        {""s, std::nullopt},
        {"\0\0\0\0\0\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bytes = bytes_of(c.bytes);
        EXPECT_EQ(guess_format(bytes), c.expected) << "bytes: " << testing::PrintToString(c.bytes);
    }
}

TEST(GuessFormat, LooksAtSixteenBytesOnly) {
    // A signature that would need more than 16 bytes cannot match; 16 zero bytes then BM is none.
    std::vector<std::uint8_t> bytes(16, 0x20);
    // These land at offsets 16 and 17, behind bytes of 0x20. At offset 0 the same pair makes a
    // Bmp, so this shows that signatures are not searched for further in.
    bytes.push_back('B');
    bytes.push_back('M');
    EXPECT_EQ(guess_format(bytes), std::nullopt);
}

TEST(FormatFromExtension, TableAndCase) {
    // Extensions come without their dot. Case is ignored but a trailing blank is not, and bytes
    // that are no valid UTF-8 just find no match.
    const std::vector<std::pair<std::string, std::optional<FileFormat>>> cases = {
        {"jpg", FileFormat::Jpeg},    {"JPG", FileFormat::Jpeg},  {"jPeG", FileFormat::Jpeg},
        {"jfif", FileFormat::Jpeg},   {"png", FileFormat::Png},   {"apng", FileFormat::Png},
        {"gif", FileFormat::Gif},     {"webp", FileFormat::WebP}, {"tif", FileFormat::Tiff},
        {"tiff", FileFormat::Tiff},   {"tga", FileFormat::Tga},   {"dds", FileFormat::Dds},
        {"bmp", FileFormat::Bmp},     {"ico", FileFormat::Ico},   {"hdr", FileFormat::Hdr},
        {"exr", FileFormat::OpenExr}, {"pbm", FileFormat::Pnm},   {"pam", FileFormat::Pnm},
        {"ppm", FileFormat::Pnm},     {"pgm", FileFormat::Pnm},   {"pnm", FileFormat::Pnm},
        {"ff", FileFormat::Farbfeld}, {"qoi", FileFormat::Qoi},   {"avif", FileFormat::Avif},
        {"gz", std::nullopt},         {"", std::nullopt},         {"jpg ", std::nullopt},
        {"\xe4png", std::nullopt},    {"\xff\xfe", std::nullopt},
    };
    for (const auto& [ext, expected] : cases) {
        EXPECT_EQ(format_from_extension(ext), expected) << ext;
    }
}

TEST(PathExtension, LastDotNotFirst) {
    // A dot counts only inside the last path component, and neither as its first nor as its last
    // character, so `dir.d/photo`, `.png` and `name.` have no extension. The case is kept:
    // Photo.JPG gives JPG, and ignoring case is left to format_from_extension.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"photo.png", "png"},   {"dir.d/photo", std::nullopt}, {"archive.tar.gz", "gz"}, {".hidden", std::nullopt},
        {".png", std::nullopt}, {"name.", std::nullopt},       {"a/b/Photo.JPG", "JPG"}, {"..", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(path_extension(path), expected) << path;
    }
}

TEST(DisplayName, UsedInMessages) {
    EXPECT_EQ(display_name(FileFormat::OpenExr), "OpenExr");
    EXPECT_EQ(display_name(FileFormat::Avif), "Avif");
    EXPECT_EQ(display_name(FileFormat::WebP), "WebP");
}

}  // namespace
}  // namespace velmora::image
