// Malformed files of every format through upscale_image on the processor path: each ends in one
// of the texts the pipeline gives, and files claiming a huge picture fail from their header.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zlib.h>

#include "image/decode_fixtures.h"
#include "upscale/job_helpers.h"

namespace velmora::image {
namespace {

using test::Buffer;
using test::json;

// Built at the first call and kept until the program ends, so references to single fixtures stay
// valid across tests.
const std::vector<test::ImageFixture>& fixtures() {
    static const std::vector<test::ImageFixture> all = test::image_fixtures();
    return all;
}

// An unknown name throws with that name in the text, so a renamed fixture is easy to spot and
// end() is not dereferenced.
const test::ImageFixture& fixture(const std::string& name) {
    const auto it = std::find_if(fixtures().begin(), fixtures().end(), [&](const auto& f) { return f.name == name; });
    if (it == fixtures().end()) throw std::runtime_error("no fixture " + name);
    return *it;
}

// Throws when nothing matches, so callers can calculate with the offset without checking it.
std::size_t find(const Buffer& b, const Buffer& what, std::size_t from = 0) {
    const auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), what.begin(), what.end());
    if (it == b.end()) throw std::runtime_error("marker not found");
    return static_cast<std::size_t>(it - b.begin());
}

// Overwrites four bytes in place, most significant first as in PNG; at + 4 must not exceed the
// buffer size.
void put_be32(Buffer& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The little-endian counterpart, used for the TIFF: 0x7ffffff0 is stored as f0 ff ff 7f.
void put_le32(Buffer& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The progressive fixture with one of its first-pass AC scans (which decodes the same however
// often it comes) repeated `extra` times before the end, each time after its Huffman tables.
Buffer jpeg_with_scans(int extra) {
    const Buffer& b = fixture("jpeg rgb progressive").bytes;
    // p steps from marker to marker, starting behind the two bytes of SOI. `tables` is the start
    // of the run of Huffman tables leading up to a scan; 0 can stand for none because SOI occupies
    // that offset.
    std::size_t p = 2, tables = 0, block_begin = 0, block_end = 0;
    while (p + 4 <= b.size() && block_end == 0) {
        const std::uint8_t marker = b[p + 1];
        const std::size_t length = std::size_t{b[p + 2]} << 8 | b[p + 3];
        // The length counts its own two bytes but not those of the marker: a length of 17 ends 19
        // bytes after p.
        std::size_t end = p + 2 + length;
        if (marker == 0xc4 && tables == 0) tables = p;
        if (marker != 0xc4 && marker != 0xda) tables = 0;
        if (marker == 0xda) {
            // Entropy-coded data has no length field. It runs to the next 0xff that is followed by
            // neither 0, which marks a 0xff data byte, nor d0 to d7, the restart markers.
            while (end + 1 < b.size() &&
                   !(b[end] == 0xff && b[end + 1] != 0 && (b[end + 1] < 0xd0 || b[end + 1] > 0xd7)))
                ++end;
            // The scan header has two bytes per component, which shifts the fields behind them.
            // With one component, ss is at p + 7 and ah in the upper half of p + 9.
            const std::size_t ns = b[p + 4];
            const std::uint8_t ss = b[p + 5 + 2 * ns], ah = b[p + 7 + 2 * ns] >> 4;
            // ss above 0 means AC coefficients, ah of 0 a first pass. A refinement scan adjusts
            // values decoded earlier, so repeating it could change the picture. Setting block_end
            // also ends the loop, so the first fitting scan is taken.
            if (ss > 0 && ah == 0 && tables != 0) block_begin = tables, block_end = end;
            tables = 0;
        }
        p = end;
    }
    if (block_end == 0) throw std::runtime_error("no first-pass AC scan");
    // The copies go in front of the end marker, which is taken to be the last two bytes of the
    // fixture.
    const auto eoi = b.end() - 2;
    Buffer out(b.begin(), eoi);
    for (int i = 0; i < extra; ++i) {
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(block_begin),
                   b.begin() + static_cast<std::ptrdiff_t>(block_end));
    }
    out.insert(out.end(), eoi, b.end());
    return out;
}

// A palette PNG (read by libpng) carrying compressed text chunks of a megabyte of zeros each.
Buffer png_with_text_bombs(int chunks) {
    Buffer b = fixture("png palette").bytes;
    const std::vector<std::uint8_t> zeros(1u << 20, 0);
    // compressBound gives the worst case; compress2 then writes the real size back into `size`,
    // and the buffer is cut to it.
    uLongf size = compressBound(static_cast<uLong>(zeros.size()));
    Buffer packed(size);
    compress2(packed.data(), &size, zeros.data(), static_cast<uLong>(zeros.size()), 9);
    packed.resize(size);
    Buffer chunk(8);
    // The 9 bytes are the keyword Comment, its closing zero and the compression method 0.
    put_be32(chunk, 0, static_cast<std::uint32_t>(9 + packed.size()));
    std::copy_n("zTXt", 4, chunk.begin() + 4);
    // The explicit length is needed because the literal holds two zero bytes, and the string would
    // otherwise end after the keyword.
    for (char c : std::string("Comment\0\0", 9)) chunk.push_back(static_cast<std::uint8_t>(c));
    chunk.insert(chunk.end(), packed.begin(), packed.end());
    chunk.resize(chunk.size() + 4);
    // The CRC covers type and data, so the 4 length bytes in front and the 4 bytes of the CRC
    // itself are left out.
    put_be32(chunk, chunk.size() - 4,
             static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 8))));
    // Offset 33 is the 8-byte signature plus the IHDR chunk of 12 + 13 bytes. The chunks are
    // identical, so inserting each at the same place is enough.
    for (int i = 0; i < chunks; ++i) b.insert(b.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
    return b;
}

// The IHDR data starts at 16, behind the signature, the length and the type, with the width first
// and the height four bytes later.
Buffer png_claiming(std::uint32_t w, std::uint32_t h) {
    Buffer b = fixture("png rgba 8-bit").bytes;
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    return b;  // the IHDR checksum no longer matches; the header alone is read first
}

// Each call to upscale runs a whole job: the bytes are written to the scratch folder and a request
// goes through the upscale_image command. Members are destroyed in reverse order, so the host goes
// before the folder its files are in.
class HostileFiles : public ::testing::Test {
protected:
    // The error text of upscaling `bytes` by 2 on the processor, or "" on success.
    std::string upscale(const Buffer& bytes, const std::string& name) {
        const auto input = dir_ / ("in_" + name);
        test::write_bytes(input, bytes);
        json request = {{"input_path", input.string()}, {"output_path", (dir_ / "out.png").string()},
                        {"model", "realesrgan-x4plus"}, {"scale", 2},
                        {"output_format", "png"},       {"force_cpu", true}};
        const auto reply = test::call(host_, "upscale_image", {{"request", request}});
        // A job can fail in the call itself or with a reply that says success is false. Both
        // become one string, so the tests have a single thing to compare.
        if (!reply) return reply.error();
        return (*reply)["success"].get<bool>() ? "" : (*reply)["error"].get<std::string>();
    }

    test::ScratchDir dir_;
    commands::Host host_ = test::make_host({});
};

// Tries three truncations and three spots of damage on each fixture. Damage may leave a readable
// picture, so success is accepted, but a failure has to carry a known text, and a format error
// must name the fixture's own format.
TEST_F(HostileFiles, DamagedFilesOfEveryFormatFailWithTheirTexts) {
    for (const auto& f : fixtures()) {
        if (f.format == FileFormat::Tga) continue;  // not recognised by content at all
        const std::string format_error = "CPU Upscale: Bild laden fehlgeschlagen: Format error decoding " +
                                         std::string(display_name(f.format)) + ": ";
        std::vector<std::pair<std::string, Buffer>> variants;
        for (const double cut : {0.25, 0.5, 0.9}) {
            const auto n = static_cast<std::size_t>(static_cast<double>(f.bytes.size()) * cut);
            variants.emplace_back("cut at " + std::to_string(n),
                                  Buffer(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(n)));
        }
        for (const double at : {0.1, 0.4, 0.8}) {
            Buffer b = f.bytes;
            // With i at least 16, offsets 0 to 14 stay untouched and the signature there survives.
            // In a file of 1000 bytes, the fraction 0.4 changes bytes 399 and 400.
            const auto i = std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(b.size()) * at));
            if (i >= b.size()) continue;
            b[i] ^= 0xff;
            b[i - 1] ^= 0x5a;
            variants.emplace_back("flipped at " + std::to_string(i), b);
        }
        for (const auto& [what, bytes] : variants) {
            SCOPED_TRACE(f.name + ", " + what);
            const std::string error = upscale(bytes, "x");
            if (error.empty()) continue;  // what the damage left was still a picture
            const bool known = error.starts_with(format_error) ||
                               error == "CPU Upscale: Bild laden fehlgeschlagen: Memory limit exceeded" ||
                               error.starts_with("CPU Upscale: Bild zu groß: ");
            EXPECT_TRUE(known) << error;
        }
    }
}

TEST_F(HostileFiles, LyingHeadersAndBombs) {
    // A header for a 10 × 10 picture without a colour table, followed directly by the trailer byte
    // 0x3b.
    Buffer gif_without_frames{'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0, 0, 0, 0x3b};
    Buffer tiff = fixture("tiff rgb 8-bit").bytes;
    {
        // StripOffsets (tag 273, LONG): the first strip far past the end of the file.
        const std::size_t entry = find(tiff, {0x11, 0x01, 0x04, 0x00});
        // A single strip offset is stored in the entry itself, 8 bytes in. With more strips those
        // bytes point to an array, whose first element is the one to change.
        const std::size_t first = tiff[entry + 4] == 1 ? entry + 8 : tiff[entry + 8] | tiff[entry + 9] << 8;
        put_le32(tiff, first, 0x7ffffff0u);
    }
    Buffer png_chunk_past_end = fixture("png rgba 8-bit").bytes;
    // The chunk's length field sits in the four bytes before its type.
    put_be32(png_chunk_past_end, find(png_chunk_past_end, {'I', 'D', 'A', 'T'}) - 4, 0x7ffffff0u);
    Buffer ico = fixture("ico bmp entry largest").bytes;
    // The header takes 6 bytes and each entry 16, with the data offset 12 bytes into the entry.
    // Filling its two low bytes makes the offset at least 65535.
    ico[6 + 16 + 12] = 0xff, ico[6 + 16 + 13] = 0xff;  // second entry's offset past the end

    const std::string load = "CPU Upscale: Bild laden fehlgeschlagen: ";
    struct Case {
        std::string name;
        Buffer bytes;
        std::string text;  // exact, or a prefix when it ends in ": "
    };
    // The canvas text gives the size after scaling by 2: 8193 × 8192 becomes 16386 × 16384. An
    // empty text means the job must succeed, so 200 text chunks that each unpack to 1 MiB must not
    // stop the picture from loading.
    const std::vector<Case> cases{
        {"png huge", png_claiming(100000, 100000), load + "Memory limit exceeded"},
        {"png just past the canvas", png_claiming(8193, 8192), "CPU Upscale: Bild zu groß: 16386 × 16384 px"},
        {"png zero width", png_claiming(0, 10), load + "Format error decoding Png: Invalid image width in IHDR"},
        {"png chunk past the end", png_chunk_past_end, load + "Format error decoding Png: "},
        {"gif without frames", gif_without_frames, load + "Format error decoding Gif: No image found in file"},
        {"tiff strips past the end", tiff, load + "Format error decoding Tiff: "},
        {"jpeg with too many scans", jpeg_with_scans(600),
         load + "Format error decoding Jpeg: Progressive JPEG image has more than 500 scans"},
        {"ico entry past the end", ico, load + "Format error decoding Ico: image data is truncated"},
        {"png with compressed text of 200 MB", png_with_text_bombs(200), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = upscale(c.bytes, "case");
        // An empty text does not end in ": ", so the cases that must succeed are compared exactly.
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.text)) << error;
        } else {
            EXPECT_EQ(error, c.text);
        }
    }
    // A progressive file with a few hundred scans is still a picture.
    EXPECT_EQ(upscale(jpeg_with_scans(300), "scans"), "");
}

}  // namespace
}  // namespace velmora::image
