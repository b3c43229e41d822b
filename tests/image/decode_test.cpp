/*
 * Checks image decoding against fixtures that pair encoded bytes with the pixels a decoder must
 * give back. Many tests take the shared fixture list, alter a copy of a file's bytes (cut it, flip
 * bits, patch a size field), hand it to one of the decode entry points and then judge either the
 * returned image or the error text. Small helpers build and patch headers in big- or little-endian
 * order. The tests lean on the list in two ways: its first entry must be a PNG, and the fixture
 * names used for header patching must exist in it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include <zlib.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "image/decode_fixtures.h"
#include "image/decoder.h"
#include "image/image_read.h"
#include "image/orientation.h"
#include "platform/scheduler.h"
#include "support/test_support.h"

namespace velmora::image {
namespace {

using test::Buffer;
using test::ImageFixture;

Buffer text_bytes(std::string_view s) { return Buffer(s.begin(), s.end()); }

// Built once, on the first call; C++ makes other threads wait for that call to end, which
// ConcurrentLoadsAgree may need. The reference matters as well: callers take begin() and end()
// from separate calls and keep pointers to elements, which works only because both calls refer to
// the same vector.
const std::vector<ImageFixture>& fixtures() {
    static const std::vector<ImageFixture> all = test::image_fixtures();
    return all;
}

// The closing ": " also serves as a mark: the check in FailureTexts treats a wanted text that ends
// this way as a prefix and any other as the exact message.
std::string format_prefix(FileFormat format) {
    return "Format error decoding " + std::string(display_name(format)) + ": ";
}

// Mean absolute difference per sample, in the layout's own units.
double mean_difference(const RasterImage& image, const Buffer& expected) {
    // The count comes from the image, and the expected buffer is read at the same offsets, so both
    // must have the same size; expect_decoded asserts that before calling. For 3 x 2 pixels of
    // three 16-bit samples, 36 bytes give 36 / 2 = 18 samples.
    const std::size_t n = image.size_bytes() / bytes_per_sample(image.layout());
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double a = 0, b = 0;
        switch (bytes_per_sample(image.layout())) {
            case 1:
                a = image.data()[i];
                b = expected[i];
                break;
            case 2: {
                std::uint16_t x, y;
                // Copied with memcpy because a byte buffer promises no alignment for wider
                // samples, and reading through a cast pointer would break the aliasing rules.
                std::memcpy(&x, image.data() + 2 * i, 2);
                std::memcpy(&y, expected.data() + 2 * i, 2);
                a = x, b = y;
                break;
            }
            // Any other sample size is read as a 4-byte float, so a layout with wide integer
            // samples would need a case of its own.
            default: {
                float x, y;
                std::memcpy(&x, image.data() + 4 * i, 4);
                std::memcpy(&y, expected.data() + 4 * i, 4);
                a = x, b = y;
            }
        }
        sum += std::abs(a - b);
    }
    // An image without samples counts as equal, which avoids a division by zero.
    return n == 0 ? 0 : sum / static_cast<double>(n);
}

// The order of the checks matters: the value must exist before it is dereferenced, and the sizes
// must agree before the bytes are compared, since both comparisons read the two buffers in step. A
// failed ASSERT leaves only this helper, so a calling loop goes on to its next fixture; the
// caller's SCOPED_TRACE tells which one failed.
void expect_decoded(const ImageFixture& f, const Result<RasterImage>& image) {
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(layout_name(image->layout()), layout_name(f.layout));
    ASSERT_EQ(image->width(), f.width);
    ASSERT_EQ(image->height(), f.height);
    ASSERT_EQ(image->size_bytes(), f.expected.size());
    // Tolerance 0 asks for identical bytes. Otherwise only the mean is bounded, so single samples
    // may stray further: differences of 0, 0, 0 and 8 average 2 and pass a tolerance of 2.
    if (f.tolerance == 0) {
        EXPECT_TRUE(std::equal(f.expected.begin(), f.expected.end(), image->data()));
    } else {
        EXPECT_LE(mean_difference(*image, f.expected), f.tolerance);
    }
}

TEST(Decode, EveryFormatByContentAndByName) {
    test::ScratchDir dir;
    for (const ImageFixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        expect_decoded(f, decode_image_as(f.bytes, f.format));
        // TGA is left out here because its bytes alone do not identify it: FailureTexts expects
        // "could not be determined" for the same kind of file. By name, a few lines on, it is
        // tested like the others.
        if (f.format != FileFormat::Tga) expect_decoded(f, decode_image_bytes(f.bytes));
        const auto path = dir / ("image." + f.extension);
        test::write_bytes(path, f.bytes);
        expect_decoded(f, load_image_file(path));
        const auto dims = read_image_dimensions(path);
        ASSERT_TRUE(dims.has_value()) << dims.error();
        EXPECT_EQ(*dims, (Dimensions{f.width, f.height}));
    }
}

TEST(Decode, PngEachRowFilter) {
    for (const ImageFixture& f : test::png_filter_fixtures()) {
        SCOPED_TRACE(f.name);
        expect_decoded(f, decode_image_bytes(f.bytes));
    }
}

// A cut-off file either fails with the format's error or, where everything the image
// needs came before the cut, decodes to the full image; never to a partial one.
TEST(Decode, TruncatedFilesFailOrDecodeCompletely) {
    // Decodes every proper prefix of every file, from zero bytes to one byte short, so the work
    // grows with the square of the file size and the fixtures have to stay small.
    for (const ImageFixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // The reference is the decoder's own full result rather than the fixture's expected
        // pixels, because a lossy format only comes near those, while two decodes of the same data
        // must agree bit for bit.
        const auto full = decode_image_as(f.bytes, f.format);
        ASSERT_TRUE(full.has_value()) << full.error();
        for (std::size_t n = 0; n < f.bytes.size(); ++n) {
            const auto cut = decode_image_as(std::span(f.bytes).first(n), f.format);
            if (cut) {
                ASSERT_EQ(cut->size_bytes(), full->size_bytes()) << "length " << n;
                ASSERT_EQ(std::memcmp(cut->data(), full->data(), full->size_bytes()), 0) << "length " << n;
            } else {
                // "Memory limit exceeded" is not accepted here, unlike for damaged files: cutting
                // the end off a file leaves the size in its header as it was.
                ASSERT_TRUE(cut.error().starts_with(format_prefix(f.format))) << "length " << n << ": " << cut.error();
            }
        }
    }
}

// Damaged bytes must not crash, hang or read out of bounds (run under the sanitizers).
TEST(Decode, DamagedFilesAreHandled) {
    for (const ImageFixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // Spreads the damage over the file with a bounded number of decodes. A 1000-byte file gets
        // step 1000 / 64 = 15 and 67 positions; below 128 bytes the step is 1 and every byte is
        // hit. The lower bound of 1 keeps the loop moving for files under 64 bytes.
        const std::size_t step = std::max<std::size_t>(1, f.bytes.size() / 64);
        for (std::size_t at = 0; at < f.bytes.size(); at += step) {
            // Inverting all bits, the top bit or the lowest bit turns a size or length field into
            // a very different, a far larger or smaller, or an off-by-one value.
            for (std::uint8_t flip : {0xffu, 0x80u, 0x01u}) {
                Buffer damaged = f.bytes;
                damaged[at] ^= flip;
                const auto image = decode_image_as(damaged, f.format);
                if (!image) {
                    // A flipped bit in a size field can ask for a huge image, so the memory limit
                    // is a proper answer next to the format's own error.
                    const bool known =
                        image.error().starts_with(format_prefix(f.format)) || image.error() == "Memory limit exceeded";
                    ASSERT_TRUE(known) << image.error();
                } else {
                    // The dimensions may have changed with the damage, so the buffer is checked
                    // against what the image itself reports. Widening the width first makes the
                    // whole product run in size_t rather than in 32 bits.
                    ASSERT_EQ(image->size_bytes(),
                              std::size_t{image->width()} * image->height() * bytes_per_pixel(image->layout()));
                }
            }
        }
    }
}

Buffer be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// A valid PNG header (with correct CRC) claiming the given size, then nothing.
Buffer png_claiming(std::uint32_t w, std::uint32_t h) {
    const auto& small = fixtures().front().bytes;  // any PNG: copy its IHDR layout
    // The first 33 bytes are the 8-byte PNG signature and the whole IHDR chunk: 4 bytes of length,
    // 4 of type, 13 of data and 4 of checksum. The width therefore starts at 8 + 4 + 4 = 16 and
    // the height at 20.
    Buffer b(small.begin(), small.begin() + 33);
    const Buffer ws = be32(w), hs = be32(h);
    std::copy(ws.begin(), ws.end(), b.begin() + 16);
    std::copy(hs.begin(), hs.end(), b.begin() + 20);
    // IDAT with a little junk so the file is about 120 bytes
    Buffer idat = be32(75);
    const Buffer rest = text_bytes("IDAT");
    idat.insert(idat.end(), rest.begin(), rest.end());
    // Fills the 75 announced data bytes and the 4 checksum bytes. The file comes to 33 + 8 + 75 +
    // 4 = 120 bytes, which the test's limit of 130 confirms.
    idat.resize(idat.size() + 75 + 4, 0x5a);
    b.insert(b.end(), idat.begin(), idat.end());
    return b;
}

TEST(Decode, HeadersClaimingTooMuchFailBeforeAllocating) {
    struct Case {
        std::string name;
        FileFormat format;
        Buffer bytes;
    };
    // Zero padding puts some data behind the header, so the file does not simply stop where the
    // pixels should begin.
    auto with = [](Buffer head, std::size_t pad) {
        head.resize(head.size() + pad, 0);
        return head;
    };
    Buffer farbfeld = text_bytes("farbfeld");
    for (auto v : {be32(30000), be32(30000)}) farbfeld.insert(farbfeld.end(), v.begin(), v.end());
    Buffer qoi = text_bytes("qoif");
    for (auto v : {be32(20000), be32(20000)}) qoi.insert(qoi.end(), v.begin(), v.end());
    // The last two bytes of the 14-byte QOI header: four channels and colour space 0.
    qoi.insert(qoi.end(), {4, 0});
    const std::vector<Case> cases{
        {"png", FileFormat::Png, png_claiming(100000, 100000)},
        {"farbfeld", FileFormat::Farbfeld, with(farbfeld, 64)},
        {"qoi", FileFormat::Qoi, with(qoi, 64)},
        {"pnm", FileFormat::Pnm, with(text_bytes("P6\n50000 50000\n255\n"), 64)},
        {"pam", FileFormat::Pnm, with(text_bytes("P7\nWIDTH 40000\nHEIGHT 40000\nDEPTH 4\nMAXVAL 255\nENDHDR\n"), 64)},
    };
    ASSERT_LE(cases[0].bytes.size(), 130u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_image_as(c.bytes, c.format);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), "Memory limit exceeded");
    }
    // The header alone still tells the size.
    test::ScratchDir dir;
    test::write_bytes(dir / "huge.png", cases[0].bytes);
    EXPECT_EQ(read_image_dimensions(dir / "huge.png"), (Dimensions{100000, 100000}));
    // Loading the same file by name must hit the limit too, although reading its dimensions has
    // just succeeded.
    EXPECT_EQ(load_image_file(dir / "huge.png").error(), "Memory limit exceeded");
}

// Each byte is widened before it is shifted: a plain uint8_t would be promoted to int, where 0xff
// << 24 does not fit.
std::uint32_t load_be32_for_test(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The counterpart of be32 for formats that store the low byte first: 60000 is 0xea60 and becomes
// 60 ea 00 00.
Buffer le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Overwrites bytes in place and never grows the buffer, so the offsets of everything behind the
// patch stay valid. The patch has to fit: at plus its length must not pass the end.
void put(Buffer& b, std::size_t at, const Buffer& bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Gives the offset of the first match. A missing marker throws, which GoogleTest reports as a
// failure, instead of returning an end offset that a caller would then patch.
std::size_t find(const Buffer& b, const Buffer& what) {
    const auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
    if (it == b.end()) throw std::runtime_error("marker not found");
    return static_cast<std::size_t>(it - b.begin());
}

// Fixtures whose header is changed to claim a huge size; the rest of the file stays.
TEST(Decode, LibraryHeadersClaimingTooMuchFail) {
    // Keyed by fixture name, because each patch knows the byte layout of exactly that file. A
    // renamed fixture fails the ASSERT_NE in the loop below instead of being skipped silently.
    const std::vector<std::pair<std::string, void (*)(Buffer&)>> cases{
        {"bmp 3", [](Buffer& b) { put(b, 18, le32(60000)), put(b, 22, le32(60000)); }},
        {"dds DXT5", [](Buffer& b) { put(b, 12, le32(60000)), put(b, 16, le32(60000)); }},
        {"gif",
         [](Buffer& b) {
             // The logical screen width and height follow the 6-byte signature, two bytes each, so
             // this claims 65535 x 65535.
             put(b, 6, {0xff, 0xff, 0xff, 0xff});
         }},
        {"tga 4 rle",
         [](Buffer& b) {
             // Width and height are the 16-bit fields at offsets 12 and 14 of the TGA header.
             put(b, 12, {0xff, 0xff, 0xff, 0xff});
         }},
        {"jpeg rgb",
         [](Buffer& b) {
             // From the baseline frame marker, 2 bytes of marker, 2 of length and 1 of sample
             // precision lead to the height and then the width: 2 + 2 + 1 = 5. Both become 0xff00
             // = 65280.
             put(b, find(b, {0xff, 0xc0}) + 5, {0xff, 0x00, 0xff, 0x00});
         }},
        {"jpeg rgb progressive",
         [](Buffer& b) {
             // A progressive file has frame marker 0xc2 instead, with the same layout behind it;
             // 0x7ff0 claims 32752 pixels each way.
             put(b, find(b, {0xff, 0xc2}) + 5, {0x7f, 0xf0, 0x7f, 0xf0});
         }},
        {"exr rgba",
         [](Buffer& b) {
             // The type name takes 6 bytes with its NUL, hence the explicit length of the
             // string_view. A 4-byte size follows, then xMin, yMin, xMax and yMax, so +8 is xMax
             // and +12 is yMax. Both maxima are inclusive: with a minimum of 0, 50000 means 50001
             // pixels.
             put(b, find(b, text_bytes(std::string_view("box2i\0", 6))) + 6 + 4 + 8, le32(50000));
             put(b, find(b, text_bytes(std::string_view("box2i\0", 6))) + 6 + 4 + 12, le32(50000));
         }},
        {"tiff rgb 8-bit",
         [](Buffer& b) {  // ImageWidth and ImageLength as SHORT values
             // The searched bytes are a little-endian directory entry: tag 0x0100, type 3 (SHORT)
             // and count 1. The value comes right after these 8 bytes. The height's entry differs
             // only in its tag, 0x0101.
             put(b, find(b, {0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}) + 8, {0xff, 0xff});
             put(b, find(b, {0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}) + 8, {0xff, 0xff});
         }},
    };
    for (const auto& [name, patch] : cases) {
        SCOPED_TRACE(name);
        const auto it =
            std::find_if(fixtures().begin(), fixtures().end(), [&](const ImageFixture& f) { return f.name == name; });
        ASSERT_NE(it, fixtures().end());
        // Patches a copy, since the fixture list is shared with the other tests.
        Buffer bytes = it->bytes;
        patch(bytes);
        const auto image = decode_image_as(bytes, it->format);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), "Memory limit exceeded");
    }
}

// Only the decoded pixels count against the allocation limit: every fixture decodes with a
// budget of exactly its pixels' size, and one byte less is refused.
TEST(Decode, TheLimitChargesThePixelsAlone) {
    for (const ImageFixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // Goes straight to the format's decoder, because that call accepts a budget chosen by the
        // test. The size of the expected pixels serves as the exact need, so scratch memory
        // charged to the budget would make this first decode fail.
        detail::DecodeBudget exact(f.expected.size());
        const auto image = detail::decoder_for(f.format)->decode(f.bytes, exact);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->size_bytes(), f.expected.size());
        // Needs a fixture with at least one pixel byte: the size is unsigned, and 0 - 1 would wrap
        // to the largest possible budget.
        detail::DecodeBudget short_by_one(f.expected.size() - 1);
        const auto refused = detail::decoder_for(f.format)->decode(f.bytes, short_by_one);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Memory limit exceeded");
    }
}

TEST(Decode, FailureTexts) {
    test::ScratchDir dir;
    // Relies on the first fixture being a PNG. The TGA and JPEG searches below likewise need at
    // least one fixture of their format.
    const Buffer png = fixtures().front().bytes;
    const auto tga =
        std::find_if(fixtures().begin(), fixtures().end(), [](auto& f) { return f.format == FileFormat::Tga; });
    const auto jpeg =
        std::find_if(fixtures().begin(), fixtures().end(), [](auto& f) { return f.format == FileFormat::Jpeg; });
    // The start of an ISO media file: a box length, the type "ftyp" and the brand "avif". These 16
    // bytes must be enough to name the format, although the box claims 0x1c = 28.
    Buffer avif{0, 0, 0, 0x1c, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0};
    const std::string undetermined = "The image format could not be determined";
    struct Case {
        std::string file;  // empty: decode the bytes by content
        Buffer bytes;
        std::string error;  // exact, or a prefix when it ends in ": "
    };
    // The near misses matter most. Seven bytes are one short of the PNG signature; ".png" is a
    // bare file name without an extension; in "picture.png.jpg" the last extension picks the JPEG
    // decoder, whatever the content says.
    const std::vector<Case> cases{
        {"", {}, undetermined},
        {"", text_bytes("hello, world"), undetermined},
        {"", Buffer(png.begin(), png.begin() + 7), undetermined},
        {"", tga->bytes, undetermined},
        {"", avif, "The image format Avif is not supported"},
        {"picture.avif", avif, "The image format Avif is not supported"},
        {"picture.png.jpg", png, format_prefix(FileFormat::Jpeg)},
        {".png", png, undetermined},
        {"noextension", png, undetermined},
        {"trailingdot.", png, undetermined},
        {"picture.xyz", png, "The file extension `.xyz` was not recognized as an image format"},
        {"empty.png", {}, format_prefix(FileFormat::Png)},
        {"text.gif", text_bytes("not a gif"), format_prefix(FileFormat::Gif)},
    };
    auto check = [](const std::string& got, const std::string& want) {
        if (want.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(want)) << got;
        } else {
            EXPECT_EQ(got, want);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.empty() ? "by content: " + c.error : c.file);
        if (c.file.empty()) {
            const auto image = decode_image_bytes(c.bytes);
            ASSERT_FALSE(image.has_value());
            check(image.error(), c.error);
            continue;
        }
        test::write_bytes(dir / c.file, c.bytes);
        const auto image = load_image_file(dir / c.file);
        ASSERT_FALSE(image.has_value());
        check(image.error(), c.error);
        const auto dims = read_image_dimensions(dir / c.file);
        // Texts that begin with "The " come from choosing the format, so reading the dimensions
        // must give the same answer. For a format error, the outcome of the dimension read is left
        // open.
        if (c.error.starts_with("The ")) {
            ASSERT_FALSE(dims.has_value());
            check(dims.error(), c.error);
        }
    }
    // The same PNG named .jpg loads by content.
    const auto bytes = read_file_bytes(dir / "picture.png.jpg");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(decode_image_bytes(*bytes).has_value());
    // Upper-case extension.
    test::write_bytes(dir / "Photo.JPG", jpeg->bytes);
    EXPECT_TRUE(load_image_file(dir / "Photo.JPG").has_value());
    // Opening errors are the operating system's.
    EXPECT_EQ(load_image_file(dir / "missing.png").error(), test::file_not_found_text());
    // The extension is unknown as well, so this also pins the order: the failed opening is
    // reported before the name is judged.
    EXPECT_EQ(read_image_dimensions(dir / "missing.xyz").error(), test::file_not_found_text());
    EXPECT_EQ(read_file_bytes(dir / "missing").error(), test::file_not_found_text());
    std::filesystem::create_directory(dir / "folder.png");
    EXPECT_EQ(load_image_file(dir / "folder.png").error(), test::is_a_directory_text());
}

TEST(Decode, WebPWithAnyRiffSizeIsRecognised) {
    const auto webp =
        std::find_if(fixtures().begin(), fixtures().end(), [](auto& f) { return f.format == FileFormat::WebP; });
    // The last value is the regular one: the RIFF size leaves out the 8 bytes of the tag and the
    // size field itself. The others are too small or far too large.
    for (std::uint32_t size : {0u, 4u, 0xffffffffu, static_cast<std::uint32_t>(webp->bytes.size() - 8)}) {
        Buffer bytes = webp->bytes;
        // The size field is little-endian at offsets 4 to 7: size 4 is written as 04 00 00 00.
        for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        const auto image = decode_image_bytes(bytes);
        // Decoding and failing are both accepted, but a failure must carry the WebP prefix. "Could
        // not be determined" would mean that the size had kept the file from being recognised.
        if (!image) {
            EXPECT_TRUE(image.error().starts_with(format_prefix(FileFormat::WebP))) << image.error();
        }
    }
}

// Loads share no state: the same results from several threads at once.
TEST(Decode, ConcurrentLoadsAgree) {
    std::vector<std::thread> threads;
    // Worker threads only count mismatches, and the main thread checks the total after joining
    // them, when no more can be added.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                for (const ImageFixture& f : fixtures()) {
                    const auto image = decode_image_as(f.bytes, f.format);
                    if (!image || image->size_bytes() != f.expected.size()) ++mismatches;
                    // Broken files run among whole ones, so that the error paths are exercised
                    // concurrently too. If half a file still decodes, the image must have its full
                    // size.
                    Buffer cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.bytes.size() / 2));
                    const auto broken = decode_image_as(cut, f.format);
                    if (broken && broken->size_bytes() != f.expected.size()) ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// libnetpbm reads from a FILE, so each PNM load makes one; hundreds at once must all succeed.
TEST(Decode, ManyConcurrentPnmLoads) {
    std::vector<const ImageFixture*> pnm;
    for (const ImageFixture& f : fixtures()) {
        if (f.format == FileFormat::Pnm) pnm.push_back(&f);
    }
    // Also guards the modulo in the threads, which would divide by zero on an empty list.
    ASSERT_FALSE(pnm.empty());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads with 200 loads each make 800, cycling through the PNM kinds by round number.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                const ImageFixture& f = *pnm[static_cast<std::size_t>(round) % pnm.size()];
                const auto image = decode_image_as(f.bytes, f.format);
                if (!image || image->size_bytes() != f.expected.size()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Blank rows inflate and unfilter so fast that the two stages wait for each other at nearly every
// batch: hundreds of hand-offs, where a lost wake-up hangs the decode.
TEST(Decode, LargePngHandsOverEveryBatch) {
    const std::uint32_t w = 2048, h = 2048;
    const Buffer blank(std::size_t{w} * h * 4, 0);
    const Buffer file = test::png_rgba(w, h, blank.data());
    // A lost wake-up depends on timing, so one good decode proves little; the 16 MiB picture (2048
    // x 2048 x 4) is decoded a hundred times.
    for (int round = 0; round < 100; ++round) {
        const auto image = decode_image_bytes(file);
        ASSERT_TRUE(image.has_value()) << image.error();
        ASSERT_EQ(image->size_bytes(), blank.size());
        ASSERT_EQ(std::memcmp(image->data(), blank.data(), blank.size()), 0) << round;
    }
}

TEST(Decode, ReadFileBytesReadsWholeFiles) {
    test::ScratchDir dir;
    // Covers the empty file, a single byte, both sides of 8 KiB, where a block-wise reader could
    // go wrong at the end, and a size of many blocks that is no multiple of 8 KiB.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{100000}}) {
        Buffer data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        test::write_bytes(dir / "f.bin", data);
        const auto read = read_file_bytes(dir / "f.bin");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, data);
    }
}

// Big enough for the decoder to inflate and unfilter on two threads.
TEST(Decode, LargePng) {
    const std::uint32_t w = 1500, h = 1400;
    Buffer rgba(std::size_t{w} * h * 4);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // A gradient of column / 7 plus row / 5, wrapped to 8 bits, with noise from 0 to 15 on top
        // so that the data does not compress to almost nothing. Byte 42028 belongs to pixel 10507,
        // column 7 of row 7, and gets 1 + 1 plus noise.
        rgba[i] = static_cast<std::uint8_t>((i / 4 % w) / 7 + (i / 4 / w) / 5 + (seed >> 28));
    }
    const Buffer file = test::png_rgba(w, h, rgba.data());
    const auto image = decode_image_bytes(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->size_bytes(), rgba.size());
    EXPECT_EQ(std::memcmp(image->data(), rgba.data(), rgba.size()), 0);
    {
        // With no helper thread to be had, one thread does both stages.
        platform::Scheduler::shared().set_threads_unavailable(true);
        const auto alone = decode_image_bytes(file);
        // Switched back before any ASSERT can leave the test: the scheduler is shared, and later
        // tests would otherwise run without helper threads.
        platform::Scheduler::shared().set_threads_unavailable(false);
        ASSERT_TRUE(alone.has_value()) << alone.error();
        EXPECT_EQ(std::memcmp(alone->data(), rgba.data(), rgba.size()), 0);
    }

    // Damaged image data behind intact chunk checksums: the error comes from the data.
    for (const double where : {0.2, 0.6, 0.95}) {
        Buffer damaged = file;
        // The search finds the chunk's type, so the chunk itself starts 4 bytes earlier, at its
        // length. From there the data begins at +8 and the checksum at +8 + length.
        const std::size_t idat = find(damaged, text_bytes("IDAT")) - 4;
        const std::uint32_t length = load_be32_for_test(damaged.data() + idat);
        // The fraction is of the first IDAT chunk, not of the file. That chunk must be long enough
        // for the 64 damaged bytes to end inside it: with 8192 bytes, 0.95 gives 7782 and the
        // damage ends at 7846.
        const std::size_t at = idat + 8 + static_cast<std::size_t>(length * where);
        for (std::size_t i = 0; i < 64; ++i) damaged[at + i] = static_cast<std::uint8_t>(i * 37);
        // A PNG checksum covers the chunk's type and data but not its length field, hence the
        // start at +4 and the count of length + 4. Without the new checksum the decoder could
        // reject the chunk before inflating it.
        const auto crc = static_cast<std::uint32_t>(crc32(0, damaged.data() + idat + 4, length + 4));
        put(damaged, idat + 8 + length, be32(crc));
        const auto broken = decode_image_bytes(damaged);
        ASSERT_FALSE(broken.has_value()) << where;
        EXPECT_TRUE(broken.error().starts_with(format_prefix(FileFormat::Png))) << broken.error();
    }
    const auto cut = decode_image_bytes(std::span(file).first(file.size() / 2));
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with(format_prefix(FileFormat::Png))) << cut.error();
}

// A noisy w x h JPEG with the given sampling of its colour (h x v of the first component; 0 for
// grey) and a restart marker every `restart` MCU rows (0: none).
Buffer sampled_jpeg(std::uint32_t w, std::uint32_t h, int hs, int vs, int restart, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it. The standard handler ends the process on an error, so this helper has no failure
    // path.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and may replace it as it grows, so out and size are final only
    // after jpeg_finish_compress.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = hs == 0 ? 1 : 3;
    c.in_color_space = hs == 0 ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space and therefore comes after it. It also resets the sampling factors, so
    // the sampling, restart interval and progression must be set later.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (hs != 0) {
        // Only the first component changes; the other two keep 1 x 1. Factors of 2 x 2 thus halve
        // the colour both ways, which is 4:2:0, while 1 x 1 gives 4:4:4.
        c.comp_info[0].h_samp_factor = hs;
        c.comp_info[0].v_samp_factor = vs;
    }
    c.restart_in_rows = restart;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(std::size_t{w} * c.input_components);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            row[i] = static_cast<std::uint8_t>((i * 3 + y * 5) / 4 + (seed >> 27));
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Buffer bytes(out, out + size);
    // The memory destination leaves its malloc'ed buffer to the caller, and destroying the
    // compressor does not free it. The bytes must be copied out first.
    std::free(out);
    return bytes;
}

// The eight EXIF orientations on a stored picture of 3 x 2 pixels numbered 1 to 6.
TEST(Orientation, ShowsWhatEachValueDefines) {
    struct Case {
        std::uint16_t orientation;
        std::uint32_t w, h;
        std::vector<std::uint8_t> shown;
    };
    RasterImage stored(3, 2, PixelLayout::L8);
    // Pixel i goes to row i / 3, column i % 3, so the stored rows read 1 2 3 and 4 5 6.
    for (std::uint8_t i = 0; i < 6; ++i) stored.row(i / 3)[i % 3] = static_cast<std::uint8_t>(i + 1);
    // Values 5 to 8 swap width and height. For 6, a quarter turn clockwise, each shown row is a
    // stored column read upwards: 4 1, then 5 2, then 6 3.
    for (const Case& c : std::vector<Case>{{1, 3, 2, {1, 2, 3, 4, 5, 6}},
                                           {2, 3, 2, {3, 2, 1, 6, 5, 4}},
                                           {3, 3, 2, {6, 5, 4, 3, 2, 1}},
                                           {4, 3, 2, {4, 5, 6, 1, 2, 3}},
                                           {5, 2, 3, {1, 4, 2, 5, 3, 6}},
                                           {6, 2, 3, {4, 1, 5, 2, 6, 3}},
                                           {7, 2, 3, {6, 3, 5, 2, 4, 1}},
                                           {8, 2, 3, {3, 6, 2, 5, 1, 4}}}) {
        SCOPED_TRACE(c.orientation);
        const RasterImage shown = apply_orientation(stored, c.orientation);
        ASSERT_EQ(shown.width(), c.w);
        ASSERT_EQ(shown.height(), c.h);
        std::vector<std::uint8_t> pixels;
        for (std::uint32_t y = 0; y < c.h; ++y) pixels.insert(pixels.end(), shown.row(y), shown.row(y) + c.w);
        EXPECT_EQ(pixels, c.shown);
    }
}

// Decoding a JPEG in bands gives every byte a decode from the top gives, whatever the sampling
// (the upsampling reads rows across band edges) and wherever the picture ends in its last block.
TEST(Decode, JpegInBandsEqualsJpegFromTheTop) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        int hs, vs, restart;
        bool progressive;
    };
    // Sizes that leave a partial last block: 997 rows at 4:2:0 fill 62 units of 16 rows and leave
    // 5. The short picture has only two such rows of units, and the restart case places a marker
    // after every third.
    for (const Case& c : std::vector<Case>{{"4:2:0", 301, 997, 2, 2, 0, false},
                                           {"4:2:2", 256, 515, 2, 1, 0, false},
                                           {"4:4:0", 97, 611, 1, 2, 0, false},
                                           {"4:4:4", 130, 700, 1, 1, 0, false},
                                           {"grey", 64, 389, 0, 0, 0, false},
                                           {"4:2:0 with restart markers", 200, 640, 2, 2, 3, false},
                                           {"4:2:0 short", 40, 20, 2, 2, 0, false},
                                           {"progressive", 120, 480, 2, 2, 0, true}}) {
        SCOPED_TRACE(c.name);
        const Buffer jpeg = sampled_jpeg(c.w, c.h, c.hs, c.vs, c.restart, c.progressive);
        const auto whole = decode_image_bytes(jpeg);
        const auto banded = decode_image_bytes_in_bands(jpeg);
        ASSERT_TRUE(whole && banded);
        ASSERT_EQ(banded->layout(), whole->layout());
        ASSERT_EQ(banded->height(), c.h);
        EXPECT_TRUE(std::ranges::equal(banded->bytes(), whole->bytes()));
    }
    // A file cut inside its image data fails with the text the usual decode gives it.
    const Buffer jpeg = sampled_jpeg(200, 640, 2, 2, 0, false);
    // Two thirds of the file keeps the headers and ends within the coded picture data, so both
    // ways of decoding get well under way before the data runs out.
    const Buffer cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
    const auto whole = decode_image_bytes(cut);
    const auto banded = decode_image_bytes_in_bands(cut);
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(banded.has_value());
    EXPECT_EQ(banded.error(), whole.error());
}

}  // namespace
}  // namespace velmora::image
