// ICO: the directory is read here; the largest entry (the first of equal ones) is decoded
// as PNG (its layouts) or as a BMP DIB (Rgba8 with the AND mask as alpha, or as stb gives).
#include "image/decoder.h"
#include "image/png/png_format.h"

namespace velmora::image::detail {
namespace {

// Sizes as the directory gives them, used to choose an entry. data is a view into the input, so it
// is valid as long as those bytes are.
struct Entry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes data;
};

// Checks each directory entry, so one with a bad range fails the whole file even if a larger one
// is intact.
Result<Entry> largest_entry(Bytes b) {
    if (b.size() < 6 || load_le16(b.data()) != 0 || (load_le16(b.data() + 2) != 1 && load_le16(b.data() + 2) != 2)) {
        return format_error(FileFormat::Ico, "not an ICO file");
    }
    const std::uint16_t count = load_le16(b.data() + 4);
    if (count == 0) return format_error(FileFormat::Ico, "no images in file");
    // Six header bytes and 16 per entry: three entries need 54 bytes.
    if (b.size() < 6 + std::size_t{count} * 16) return format_error(FileFormat::Ico, "directory is truncated");
    std::optional<Entry> best;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = b.data() + 6 + std::size_t{i} * 16;
        Entry entry;
        // The directory has one byte per side, where 0 stands for 256.
        entry.width = e[0] == 0 ? 256 : e[0];
        entry.height = e[1] == 0 ? 256 : e[1];
        const std::uint32_t size = load_le32(e + 8);
        const std::uint32_t offset = load_le32(e + 12);
        // Subtracting after the first test avoids the 32-bit wrap that offset + size could have.
        if (offset > b.size() || size > b.size() - offset)
            return format_error(FileFormat::Ico, "image data is truncated");
        entry.data = b.subspan(offset, size);
        // The strict comparison keeps the first of equal entries.
        if (!best || std::uint64_t{entry.width} * entry.height > std::uint64_t{best->width} * best->height)
            best = entry;
    }
    return *best;
}

// The PNG decoder's detail without its own prefix.
std::string png_detail(const std::string& error) {
    // Built by the function that writes the prefix, so the two stay in step; an error without it
    // is returned whole.
    const std::string prefix = format_error_text(FileFormat::Png, "");
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

}  // namespace

Result<Dimensions> ico_dimensions(Bytes bytes) {
    VELMORA_ASSIGN_OR_RETURN(const auto entry, largest_entry(bytes));
    if (png::has_signature(entry.data)) {
        auto d = png_dimensions(entry.data);
        if (!d) return format_error(FileFormat::Ico, png_detail(d.error()));
        return d;
    }
    // The two fields read below end at byte 12.
    if (entry.data.size() < 16) return format_error(FileFormat::Ico, "invalid bitmap header");
    const auto w = static_cast<std::int32_t>(load_le32(entry.data.data() + 4));
    const auto h = static_cast<std::int32_t>(load_le32(entry.data.data() + 8));
    if (w <= 0 || h <= 1) return format_error(FileFormat::Ico, "invalid bitmap dimensions");
    // The DIB height counts the colour rows and the AND mask rows, so 64 means a picture 32 high.
    // A height of 1 would halve to 0 and is refused above.
    return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h / 2)};
}

Result<RasterImage> decode_ico(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(const auto entry, largest_entry(bytes));
    if (png::has_signature(entry.data)) {
        auto image = decode_png(entry.data, budget);
        // The memory limit text is passed on unchanged; other PNG errors are reworded as Ico
        // errors.
        if (!image && image.error() != kMemoryLimitText)
            return format_error(FileFormat::Ico, png_detail(image.error()));
        return image;
    }
    return decode_ico_dib(entry.data, budget);
}

}  // namespace velmora::image::detail
