// Metadata read from files the codec libraries write and written into results the libraries read
// back: profiles byte for byte, EXIF made to describe the result, broken metadata dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "image/image_read.h"
#include "image/image_write.h"
#include "image/metadata.h"
#include "image/orientation.h"
#include "support/metadata_fixtures.h"
#include "support/test_support.h"
#include "support/written_bytes.h"

namespace velmora::image {
namespace {

namespace fs = std::filesystem;
using test::MetaBytes;

// The orientation here is 6, the same as in the EXIF block and the TIFF tag used below, so the
// sources agree on input. In a result the value must have become 1.
const std::string kXmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description tiff:Orientation=\"6\"/>"
                         "</rdf:RDF></x:xmpmeta>";

// The 384 bytes follow i * 13 modulo 256, so byte 20 is 260 - 256 = 4. The 16 x 8 size is the one
// given to camera_exif, so the EXIF dimensions fit this picture.
RasterImage picture() {
    RasterImage img(16, 8, PixelLayout::Rgb8);
    for (std::size_t i = 0; i < img.size_bytes(); ++i) img.data()[i] = static_cast<std::uint8_t>(i * 13);
    return img;
}

// --- inputs written by the libraries --------------------------------------------------------

MetaBytes libpng_file(const MetaBytes& icc, const MetaBytes& exif, const std::string& xmp) {
    // Everything set on the info struct before png_write_info lands ahead of the image data, which
    // is where libpng_read looks for it.
    MetaBytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands over the file in pieces. The callback finds the output vector through the io
    // pointer and appends each piece, so no temporary file is needed.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<MetaBytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    const RasterImage img = picture();
    png_set_IHDR(png, info, img.width(), img.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "Display P3", 0, icc.data(), static_cast<png_uint_32>(icc.size()));
    // The eXIf chunk holds the bare TIFF block, without the "Exif" and two NULs that a JPEG
    // segment puts in front. The const_cast serves libpng's signature, which takes a pointer to
    // non-const bytes.
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
    // Zero initialisation leaves the language and translated keyword null, which libpng writes as
    // empty fields. The compression constant selects a compressed iTXt chunk, so a reader has to
    // inflate the packet before it sees the XMP.
    png_text text{};
    text.compression = PNG_ITXT_COMPRESSION_zTXt;
    text.key = const_cast<char*>("XML:com.adobe.xmp");
    text.text = const_cast<char*>(xmp.c_str());
    text.itxt_length = xmp.size();
    png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < img.height(); ++y) png_write_row(png, img.row(y));
    // With a null info struct nothing but IEND follows the pixels, so no metadata is written a
    // second time at the end.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The encoder yields a bare image stream without metadata. The mux then wraps it together with the
// three chunks and adds the extended header that announces them.
MetaBytes webp_file(const MetaBytes& icc, const MetaBytes& exif, const std::string& xmp) {
    const RasterImage img = picture();
    std::uint8_t* encoded = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGB(img.data(), static_cast<int>(img.width()), static_cast<int>(img.height()),
                              static_cast<int>(img.row_bytes()), &encoded);
    const WebPData image{encoded, size};
    // The 1 makes the mux keep its own copy of the data, as it does for the chunks below, so it
    // doesn't depend on the lifetime of the buffers passed in.
    WebPMux* mux = WebPMuxCreate(&image, 1);
    const WebPData icc_data{icc.data(), icc.size()}, exif_data{exif.data(), exif.size()},
        xmp_data{reinterpret_cast<const std::uint8_t*>(xmp.data()), xmp.size()};
    WebPMuxSetChunk(mux, "ICCP", &icc_data, 1);
    WebPMuxSetChunk(mux, "EXIF", &exif_data, 1);
    // Chunk names are four characters long, so the trailing space belongs to the name.
    WebPMuxSetChunk(mux, "XMP ", &xmp_data, 1);
    WebPData assembled{};
    WebPMuxAssemble(mux, &assembled);
    // The bytes have to be copied out before WebPDataClear frees the buffer that WebPMuxAssemble
    // allocated.
    MetaBytes out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    WebPFree(encoded);
    return out;
}

// Goes through a real file because TIFFOpen takes a path. No EXIF is written, which is why the
// round trip expects none from this input.
MetaBytes tiff_file(const fs::path& path, const MetaBytes& icc, const std::string& xmp) {
    TIFF* tif = TIFFOpen(path.string().c_str(), "w");
    const RasterImage img = picture();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width());
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height());
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // ORIENTATION_RIGHTTOP is the value 6, the same turn that the XMP packet states.
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
    // TIFFSetField is variadic, so the compiler can't convert the count. The cast gives it the
    // 32-bit type that libtiff fetches for these tags, followed by the pointer to the bytes.
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()), icc.data());
    TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(xmp.size()), xmp.data());
    for (std::uint32_t y = 0; y < img.height(); ++y) TIFFWriteScanline(tif, const_cast<std::uint8_t*>(img.row(y)), y, 0);
    // Closing writes the directory and flushes the file. Reading the path before this would give
    // an incomplete TIFF.
    TIFFClose(tif);
    return test::read_bytes(path);
}

// --- results read back by the libraries ----------------------------------------------------

struct ReadBack {
    // A field stays empty when the file lacks that kind of metadata. The EXIF is kept from its
    // TIFF header on for both formats, so the same offsets apply whether it came from a JPEG or a
    // PNG.
    MetaBytes icc, exif;
    std::string xmp;
};

// Only the header is read. The metadata sits in markers ahead of the scan, so the pixels need no
// decompression here.
ReadBack libjpeg_read(const MetaBytes& file) {
    ReadBack r;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    // libjpeg discards APP markers unless asked beforehand, so both calls must come before
    // jpeg_read_header. The limit 0xFFFF keeps a segment of any possible length whole.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    // Puts the profile together from the saved APP2 segments by their sequence numbers, so a
    // profile split in two comes back as one block. The buffer is malloc'ed and belongs to the
    // caller, hence the free.
    if (jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
        r.icc.assign(icc, icc + icc_size);
        std::free(icc);
    }
    for (auto* m = cinfo.marker_list; m != nullptr; m = m->next) {
        const std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
        // The explicit length 6 keeps the two NULs in the prefix; a plain literal would end at the
        // first. The same 6 bytes are then skipped, so the block starts at its TIFF header.
        if (m->marker == JPEG_APP0 + 1 && data.starts_with(std::string_view("Exif\0\0", 6)))
            r.exif.assign(m->data + 6, m->data + m->data_length);
        // XMP shares the APP1 marker with EXIF and is told apart by its namespace. That string has
        // 28 characters and a closing NUL, so the packet starts at byte 29.
        if (m->marker == JPEG_APP0 + 1 && data.starts_with("http://ns.adobe.com/xap/1.0/"))
            r.xmp = data.substr(29);
    }
    // This frees the marker list as well, so the EXIF and XMP must have been copied into the
    // result by now.
    jpeg_destroy_decompress(&cinfo);
    return r;
}

ReadBack libpng_read(const MetaBytes& file) {
    ReadBack r;
    png_image probe{};  // only to check the file decodes
    probe.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&probe, file.data(), file.size()));
    png_image_free(&probe);
    // A read cursor over the file in memory. The callback copies n bytes from the current position
    // and moves it on, so libpng sees one continuous stream.
    struct Reader {
        const MetaBytes* bytes;
        std::size_t at;
    } reader{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* rd = static_cast<Reader*>(png_get_io_ptr(p));
        std::memcpy(out, rd->bytes->data() + rd->at, n);
        rd->at += n;
    });
    // Reads the chunks up to the first IDAT. Metadata that a writer placed after the image data
    // would therefore not be found, and the test would fail.
    png_read_info(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 size = 0;
    // The profile pointer leads into memory owned by the info struct, so the bytes are copied
    // before the read struct is destroyed. The EXIF and text below are handled the same way.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &size)) r.icc.assign(profile, profile + size);
    png_bytep exif = nullptr;
    png_uint_32 exif_size = 0;
    if (png_get_eXIf_1(png, info, &exif_size, &exif)) r.exif.assign(exif, exif + exif_size);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        // An iTXt chunk reports its length in itxt_length, separately from the length field of the
        // older text chunks.
        if (std::string_view(texts[i].key) == "XML:com.adobe.xmp") r.xmp.assign(texts[i].text, texts[i].itxt_length);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return r;
}

// A profile, EXIF and XMP in each input format go into JPEG and PNG results: the profile's bytes
// unchanged, the EXIF saying orientation 1 and the result's size, the XMP's orientation 1.
TEST(MetadataTest, ProfileAndExifRoundTripFromEveryInputFormatIntoJpegAndPng) {
    test::ScratchDir scratch;
    // One segment holds at most 65535 bytes by its length field. Taking off 2 for that field, 12
    // for the ICC name with its NUL and 2 for the sequence bytes leaves 65519, so 70000 splits
    // into 65519 and 4481.
    const MetaBytes profile = test::icc_profile(70'000);  // two APP2 segments in a JPEG
    const MetaBytes exif = test::camera_exif(6, 16, 8);
    const MetaBytes jpeg = test::jpeg_file_bytes(picture(), 90).value();
    MetaBytes segments = test::app1_exif(exif);
    for (const MetaBytes& s : {test::app1_xmp(kXmp), test::app2_icc(profile, 65519)})
        segments.insert(segments.end(), s.begin(), s.end());
    struct Input {
        std::string name;
        MetaBytes bytes;
        bool has_exif;
    };
    // The four inputs carry the same profile and XMP. The flag marks the TIFF as the one without
    // EXIF, and the checks then require that none is made up for it.
    const std::vector<Input> inputs = {
        {"jpeg", test::splice_jpeg(jpeg, segments), true},
        {"png", libpng_file(profile, exif, kXmp), true},
        {"webp", webp_file(profile, exif, kXmp), true},
        {"tiff", tiff_file(scratch.path() / "in.tif", profile, kXmp), false},
    };
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.name);
        const ImageMetadata meta = read_image_metadata(in.bytes);
        // Each input states the 6 twice, in the XMP and in either the EXIF or the TIFF tag, so
        // this check doesn't tell which of them the reader used.
        EXPECT_EQ(meta.orientation, 6);
        EXPECT_EQ(meta.icc, profile);
        EXPECT_EQ(meta.xmp, kXmp);
        EXPECT_EQ(!meta.exif.empty(), in.has_exif);
        // The size differs from the 16 x 8 that the input EXIF states, so dimensions carried over
        // unchanged would fail the checks below.
        const RasterImage result(40, 80, PixelLayout::Rgb8);
        for (const OutputFormat format : {OutputFormat::jpg, OutputFormat::png}) {
            // The name has no extension and is shared by both formats. The format argument alone
            // selects the encoder, and the PNG replaces the JPEG, which has been read and checked
            // by then.
            const fs::path path = scratch.path() / ("out_" + in.name);
            ASSERT_TRUE(save_output_image(result, path, format, 90, nullptr, &meta));
            const MetaBytes file = test::read_bytes(path);
            const ReadBack back = format == OutputFormat::jpg ? libjpeg_read(file) : libpng_read(file);
            EXPECT_EQ(back.icc, profile);
            EXPECT_NE(back.xmp.find("tiff:Orientation=\"1\""), std::string::npos);
            EXPECT_EQ(!back.exif.empty(), in.has_exif);
            if (!back.exif.empty()) {
                EXPECT_EQ(exif_orientation(back.exif), 1);
                // Both sizes fit a SHORT, so the value lies in the first two bytes of the
                // big-endian field.
                EXPECT_EQ(test::get_be16(back.exif, test::ExifLayout::kPixelXValue), 40);
                EXPECT_EQ(test::get_be16(back.exif, test::ExifLayout::kPixelYValue), 80);
            }
            // Decoding the whole file shows that the added metadata hasn't damaged the structure
            // around the image data.
            const auto decoded = decode_image_bytes(file);
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(decoded->width(), 40u);
        }
    }
}

// A PNG's colour chunks carry over where it has no profile, and only then.
TEST(MetadataTest, PngColourChunksGoWhereThereIsNoProfile) {
    const MetaBytes png = test::png_file_bytes(picture()).value();
    MetaBytes chunks = test::png_chunk("sRGB", {0});
    MetaBytes gamma(4), chrm(32);
    // Gamma is stored times 100000, so 45455 stands for about 1 / 2.2. The eight chromaticity
    // values run from 10000 to 10007, all different, so two fields swapped on the way would show
    // in the comparison.
    test::put_be32(gamma, 0, 45455);
    for (std::size_t i = 0; i < 8; ++i) test::put_be32(chrm, 4 * i, 10000 + static_cast<std::uint32_t>(i));
    for (const MetaBytes& c : {test::png_chunk("gAMA", gamma), test::png_chunk("cHRM", chrm)})
        chunks.insert(chunks.end(), c.begin(), c.end());
    ImageMetadata meta = read_image_metadata(test::splice_png(png, chunks));
    ASSERT_EQ(meta.srgb_intent, 0);
    ASSERT_EQ(meta.gamma, 45455u);
    ASSERT_TRUE(meta.chromaticities);
    // The comparison is byte for byte, so it also fixes the order sRGB, gAMA, cHRM in which the
    // chunks are written.
    const MetaBytes written = png_metadata_chunks(meta, 1, 1);
    EXPECT_EQ(written, chunks);
    // The three colour fields are still set while the profile is added. They must be gone after
    // one write and one read, whichever of the two steps drops them.
    meta.icc = test::icc_profile(200);
    const ImageMetadata with_profile = read_image_metadata(test::splice_png(png, png_metadata_chunks(meta, 1, 1)));
    EXPECT_EQ(with_profile.icc, meta.icc);
    // These are optionals, so the test is for presence: an intent of 0 would still count as set
    // and fail.
    EXPECT_FALSE(with_profile.srgb_intent || with_profile.gamma || with_profile.chromaticities);
}

// The EXIF of a result: orientation 1, its pixel dimensions (a SHORT becoming a LONG above 65535),
// the thumbnail cut off; every other byte as it was.
TEST(MetadataTest, ExifDescribesTheResult) {
    using L = test::ExifLayout;
    struct Case {
        std::uint32_t width, height;
        bool thumbnail;
    };
    // The width 70000 doesn't fit 16 bits and forces the change of type, while 3000 and 640 stay
    // SHORT. The heights all fit, so the height field is read as 16 bits throughout.
    for (const Case c : {Case{3000, 1500, true}, Case{70000, 200, true}, Case{640, 480, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + (c.thumbnail ? " with thumbnail" : ""));
        const MetaBytes in = test::camera_exif(6, 16, 8, c.thumbnail);
        const MetaBytes out = exif_for_result(in, c.width, c.height);
        // Everything from the second directory on is removed. The same length is expected for the
        // input without a thumbnail, which has nothing to cut.
        ASSERT_EQ(out.size(), L::kIfd1);
        EXPECT_EQ(test::get_be16(out, L::kOrientationValue), 1);
        // The link to the next directory must be zero; the old offset would point past the new end
        // of the block.
        EXPECT_EQ(test::get_be32(out, L::kIfd0Next), 0u);
        if (c.width > 0xFFFF) {
            // Type 4 is LONG in TIFF, which fills all four bytes of the value field; a SHORT fills
            // the first two.
            EXPECT_EQ(test::get_be16(out, L::kPixelXType), 4);
            EXPECT_EQ(test::get_be32(out, L::kPixelXValue), c.width);
        } else {
            EXPECT_EQ(test::get_be16(out, L::kPixelXValue), c.width);
        }
        EXPECT_EQ(test::get_be16(out, L::kPixelYValue), c.height);
        // The expected block is the input up to the cut, with the bytes allowed to change taken
        // from the output. Those were checked above, so the final comparison proves that no other
        // byte moved.
        MetaBytes expected(in.begin(), in.begin() + L::kIfd1);
        for (std::size_t at : {L::kOrientationValue, L::kOrientationValue + 1, L::kIfd0Next, L::kIfd0Next + 1,
                               L::kIfd0Next + 2, L::kIfd0Next + 3, L::kPixelXType, L::kPixelXType + 1})
            expected[at] = out[at];
        // Four bytes are excused for the width because it may have become a LONG, but two for the
        // height, which stays a SHORT here.
        for (std::size_t at = L::kPixelXValue; at < L::kPixelXValue + 4; ++at) expected[at] = out[at];
        for (std::size_t at = L::kPixelYValue; at < L::kPixelYValue + 2; ++at) expected[at] = out[at];
        EXPECT_EQ(out, expected);
    }
}

// The value is replaced in an attribute with either kind of quote and in an element. The number 12
// isn't an orientation and stays whole rather than becoming 11 or 1, and another property with the
// value 6 is left alone.
TEST(MetadataTest, XmpOrientationBecomesOne) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"tiff:Orientation=\"6\"", "tiff:Orientation=\"1\""},
                                           {"tiff:Orientation='8'", "tiff:Orientation='1'"},
                                           {"<tiff:Orientation>3</tiff:Orientation>", "<tiff:Orientation>1</tiff:Orientation>"},
                                           {"tiff:Orientation=\"12\"", "tiff:Orientation=\"12\""},
                                           {"exif:PixelXDimension=\"6\"", "exif:PixelXDimension=\"6\""}}) {
        EXPECT_EQ(xmp_for_result(c.in), c.out);
    }
}

// Hostile metadata: each read ends, leaves the broken part out and keeps what holds up.
TEST(MetadataTest, BrokenMetadataIsDropped) {
    const MetaBytes jpeg = test::jpeg_file_bytes(picture(), 90).value();
    const MetaBytes png = test::png_file_bytes(picture()).value();
    const MetaBytes good_exif = test::camera_exif(6, 16, 8);
    MetaBytes self_linked = test::camera_exif(3, 16, 8, false);
    // The first directory starts at offset 8, right after the TIFF header, so this link leads back
    // to the directory it stands in. A reader that followed links without a bound would never
    // finish; the orientation 3 must still be found.
    test::put_be32(self_linked, test::ExifLayout::kIfd0Next, 8);
    MetaBytes huge_count = good_exif;
    // Offset 8 holds the directory's entry count. The orientation then falls back to 1, though the
    // block itself is kept, as the case table expects.
    test::put_be16(huge_count, 8, 0xFFFF);  // more entries than the block holds
    MetaBytes bad_crc = test::png_chunk("iCCP", [] {
        // An iCCP chunk holds a name, its NUL, a zero byte for the compression method and then the
        // zlib stream. The explicit length 5 keeps both zero bytes.
        MetaBytes d = test::bytes_of(std::string_view("icc\0\0", 5));
        const MetaBytes packed = test::zlib_packed(test::icc_profile(300));
        d.insert(d.end(), packed.begin(), packed.end());
        return d;
    }());
    // The chunk ends with its CRC, so this flips one bit of the checksum and leaves the profile
    // data intact.
    bad_crc.back() ^= 1;
    const MetaBytes bomb = test::png_chunk("iCCP", [] {
        MetaBytes d = test::bytes_of(std::string_view("icc\0\0", 5));
        // Zeros pack into very little, so the chunk is small while its content exceeds the limit
        // by one byte. The limit has to be applied to the inflated size.
        const MetaBytes packed = test::zlib_packed(MetaBytes(kMaxProfileBytes + 1, 0));
        d.insert(d.end(), packed.begin(), packed.end());
        return d;
    }());
    MetaBytes cut_segment = test::app1_exif(good_exif);
    // The length field follows the two marker bytes, hence offset 2.
    test::put_be16(cut_segment, 2, 0xFFF0);  // runs past the end of the file
    struct Case {
        std::string name;
        MetaBytes file;
        std::uint16_t orientation;
        bool icc, exif;
    };
    // After the file come the orientation, profile and EXIF expected; orientation 1 is the
    // fallback when none can be read. The PNG cut at 40 bytes keeps its 8-byte signature, the 25
    // bytes of IHDR and 7 bytes of the next chunk, less than that chunk's head.
    const std::vector<Case> cases = {
        {"exif directory loop", test::splice_jpeg(jpeg, test::app1_exif(self_linked)), 3, false, true},
        {"exif entry count past the end", test::splice_jpeg(jpeg, test::app1_exif(huge_count)), 1, false, true},
        {"jpeg segment past the end", test::splice_jpeg(jpeg, cut_segment), 1, false, false},
        {"profile chunks out of number", test::splice_jpeg(jpeg, test::app2_icc(test::icc_profile(900), 300, 2)), 1,
         false, false},
        {"png profile with a bad checksum", test::splice_png(png, bad_crc), 1, false, false},
        {"png profile inflating past the limit", test::splice_png(png, bomb), 1, false, false},
        {"png chunk past the end", MetaBytes(png.begin(), png.begin() + 40), 1, false, false},
        {"webp chunk past the end",
         [] {
             // RIFF lengths are little-endian, so the ICCP chunk claims 65535 bytes while 3
             // follow. The 23 given to the view is the full array length, needed because of the
             // NULs inside.
             MetaBytes w = test::bytes_of(std::string_view("RIFF\x20\0\0\0WEBPICCP\xff\xff\0\0abc", 23));
             return w;
         }(),
         1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageMetadata meta = read_image_metadata(c.file);
        EXPECT_EQ(meta.orientation, c.orientation);
        EXPECT_EQ(!meta.icc.empty(), c.icc);
        EXPECT_EQ(!meta.exif.empty(), c.exif);
        // What is kept is written without reading past it.
        (void)jpeg_metadata_segments(meta, 10, 10);
        (void)png_metadata_chunks(meta, 10, 10);
    }
}

// A TIFF that libtiff's RGBA reader decodes (planes stored apart, or a palette) comes in as its
// rows are stored, as every other reader gives them, so that its tag 274 is applied once.
TEST(MetadataTest, TiffRenderedByLibtiffIsTurnedOnceByItsOrientation) {
    // Where the stored pixel (x, y) of a w x h picture lands in the picture as shown.
    const auto shown_at = [](std::uint16_t o, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
        // Here w and h are the stored size; for 5 to 8 the shown picture is h wide and w high.
        // With orientation 6 and 3 x 5 stored, pixel (0, 0) lands at (4, 0), the top right, and
        // (0, 4) lands at (0, 0).
        switch (o) {
            case 2: return std::pair{w - 1 - x, y};
            case 3: return std::pair{w - 1 - x, h - 1 - y};
            case 4: return std::pair{x, h - 1 - y};
            case 5: return std::pair{y, x};
            case 6: return std::pair{h - 1 - y, x};
            case 7: return std::pair{h - 1 - y, w - 1 - x};
            case 8: return std::pair{y, w - 1 - x};
            default: return std::pair{x, y};
        }
    };
    // The palette holds every colour of the picture once, so both files hold the same pixels.
    RasterImage shown(5, 3, PixelLayout::Rgb8);
    // Red rises by 16 per pixel up to 224, so the 15 colours are all different and a misplaced
    // pixel can't go unnoticed.
    for (std::uint32_t i = 0; i < 15; ++i) {
        const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(16 * i), static_cast<std::uint8_t>(255 - 9 * i),
                                     static_cast<std::uint8_t>(i * i)};
        std::memcpy(shown.data() + 3 * i, rgb, 3);
    }
    enum class Kind { planes, palette };
    test::ScratchDir scratch;
    for (const Kind kind : {Kind::planes, Kind::palette}) {
        for (std::uint16_t o = 1; o <= 8; ++o) {
            SCOPED_TRACE((kind == Kind::planes ? "planes, orientation " : "palette, orientation ") + std::to_string(o));
            // Orientations 5 to 8 swap the axes, so a picture shown as 5 x 3 has to be stored as 3
            // x 5.
            const bool turned = o >= 5;
            RasterImage stored(turned ? 3 : 5, turned ? 5 : 3, PixelLayout::Rgb8);
            for (std::uint32_t y = 0; y < stored.height(); ++y) {
                for (std::uint32_t x = 0; x < stored.width(); ++x) {
                    // Works backwards: each stored pixel takes the colour of the place where it
                    // will be shown. Applying the orientation afterwards must therefore give the
                    // shown picture exactly.
                    const auto [sx, sy] = shown_at(o, x, y, stored.width(), stored.height());
                    std::memcpy(stored.row(y) + 3 * x, shown.row(sy) + 3 * sx, 3);
                }
            }
            const fs::path path = scratch.path() / "in.tif";
            TIFF* tif = TIFFOpen(path.string().c_str(), "w");
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, stored.width());
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, stored.height());
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_ORIENTATION, o);
            std::vector<std::uint8_t> row(stored.width());
            if (kind == Kind::planes) {
                TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
                TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
                TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
                // With separate planes a scanline holds one sample per pixel, and the last
                // argument of TIFFWriteScanline names the plane. All rows of one plane are written
                // before the next plane begins.
                for (std::uint16_t plane = 0; plane < 3; ++plane) {
                    for (std::uint32_t y = 0; y < stored.height(); ++y) {
                        for (std::uint32_t x = 0; x < stored.width(); ++x) row[x] = stored.row(y)[3 * x + plane];
                        TIFFWriteScanline(tif, row.data(), y, plane);
                    }
                }
            } else {
                // An 8-bit palette needs 256 entries in each of its three maps, though only the
                // first 15 are used.
                std::vector<std::uint16_t> map[3];
                for (auto& m : map) m.assign(256, 0);
                for (std::uint32_t i = 0; i < 15; ++i) {
                    // Colour map entries have 16 bits. Multiplying by 257 repeats the byte, so 255
                    // becomes 65535, and the upper byte gives back the exact 8-bit value.
                    for (int c = 0; c < 3; ++c) map[c][i] = static_cast<std::uint16_t>(shown.data()[3 * i + c] * 257);
                }
                TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
                TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
                TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
                for (std::uint32_t y = 0; y < stored.height(); ++y) {
                    for (std::uint32_t x = 0; x < stored.width(); ++x) {
                        const auto [sx, sy] = shown_at(o, x, y, stored.width(), stored.height());
                        // The index is the pixel's position in the shown picture, 0 to 14, which
                        // is also how the palette was filled. Shown pixel (2, 1) has index 1 * 5 +
                        // 2 = 7.
                        row[x] = static_cast<std::uint8_t>(sy * 5 + sx);
                    }
                    TIFFWriteScanline(tif, row.data(), y, 0);
                }
            }
            TIFFClose(tif);
            const MetaBytes bytes = test::read_bytes(path);
            const auto decoded = decode_image_bytes(bytes);
            ASSERT_TRUE(decoded.has_value()) << decoded.error();
            ASSERT_EQ(decoded->layout(), PixelLayout::Rgb8);
            // libtiff's RGBA interface can flip rows according to the tag. If such a turn were
            // left in the decoded rows, applying the orientation below would turn the picture a
            // second time.
            EXPECT_TRUE(std::ranges::equal(decoded->bytes(), stored.bytes())) << "rows as stored";
            const std::uint16_t orientation = read_image_metadata(bytes).orientation;
            EXPECT_EQ(orientation, o);
            const RasterImage upright = apply_orientation(*decoded, orientation);
            ASSERT_EQ(upright.width(), 5u);
            EXPECT_TRUE(std::ranges::equal(upright.bytes(), shown.bytes())) << "as shown";
        }
    }
}

}  // namespace
}  // namespace velmora::image
