// PNM (P1-P6) and PAM (P7) through libnetpbm. Depth 1-4 gives grey, grey+alpha, RGB or
// RGBA; maxval up to 255 gives 8-bit layouts, above 16-bit ones, scaled to full range.
// libnetpbm keeps its error exit in global state and would end the program on bad input,
// so every use holds one lock and leaves errors through its longjmp hook.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <pam.h>
}

#include "image/decoder.h"
#include "platform/scratch_file.h"

namespace velmora::image::detail {
namespace {

// Covers libnetpbm's process-wide jump target and message hooks as well as the buffer below.
std::mutex netpbm_lock;
// A plain array, so the error hook can fill it and libnetpbm can then jump away without a
// destructor being skipped.
char netpbm_message[512];

// Copies the text, cut to 511 characters, so that run_locked can pass it on after the jump back
// into run.
void on_error_message(const char* message) {
    std::snprintf(netpbm_message, sizeof netpbm_message, "%s", message != nullptr ? message : "unknown error");
}

// An empty hook, as libnetpbm would otherwise print its notices to standard error.
void on_message(const char*) {}

// A FILE over the bytes, as libnetpbm reads only from FILEs.
std::FILE* open_memory(Bytes bytes) {
#ifdef _WIN32
    // No fmemopen here: the bytes go through a private scratch file.
    const Result<std::FILE*> opened = platform::open_scratch_file();
    if (!opened) return nullptr;
    std::FILE* file = *opened;
    // A short write would look like a truncated image later, so it counts as a failure to open.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fclose(file);
        return nullptr;
    }
    // Writing left the position at the end; reading has to start from the first byte.
    std::rewind(file);
    return file;
#else
    // fmemopen may refuse a size of zero, so empty input gets its null result here.
    if (bytes.empty()) return nullptr;
    // The cast only satisfies the signature, as "rb" does not write. The stream reads the caller's
    // memory directly, so the bytes must outlive the FILE.
    return fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
#endif
}

// Job does not own its file. The callers of start put it in one of these, which closes it on each
// return path, after run_locked is done with it.
struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

// run has already limited depth to 1-4, so the default case means 4. A maxval of 255 still fits 8
// bits; 256 takes the 16-bit layout.
PixelLayout layout_for(unsigned depth, sample maxval) {
    const bool wide = maxval > 255;
    switch (depth) {
        case 1: return wide ? PixelLayout::L16 : PixelLayout::L8;
        case 2: return wide ? PixelLayout::La16 : PixelLayout::La8;
        case 3: return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
        default: return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    }
}

enum class Outcome { ok, error, unsupported, over_limit };

// Holds what must outlast a jump out of run: it lives in the caller's frame, so row and comments
// can still be found and freed after an error.
struct Job {
    std::FILE* file = nullptr;
    struct pam header {};
    // When false, run stops after checking the header, and budget and image may stay null; when
    // true, both must be set.
    bool decode = false;
    DecodeBudget* budget = nullptr;
    RasterImage* image = nullptr;
    tuple* row = nullptr;
    const char* comments = nullptr;
};

// Plain data only in this frame: libnetpbm leaves it by longjmp.
Outcome run(Job& job) {
    std::jmp_buf jump;
    std::jmp_buf* previous = nullptr;
    // Installed before the first libnetpbm call that can fail. The earlier target is kept, to be
    // put back on both ways out.
    pm_setjmpbufsave(&jump, &previous);
    // Zero on the first pass; a second return means libnetpbm gave up, with its message already
    // stored by on_error_message.
    if (setjmp(jump)) {
        // jump dies with this frame, so libnetpbm must not keep pointing at it.
        pm_setjmpbuf(previous);
        return Outcome::error;
    }
    // The comments are taken (and freed afterwards) as libnetpbm allocates them either way.
    job.header.comment_p = &job.comments;
    // PAM_STRUCT_SIZE reaches through a null pointer; the same size from offsetof.
    pnm_readpaminit(job.file, &job.header,
                    static_cast<int>(offsetof(struct pam, comment_p) + sizeof job.header.comment_p));
    Outcome outcome = Outcome::ok;
    const struct pam& h = job.header;
    // The header fields are signed; this check makes the later casts to unsigned lossless.
    if (h.width <= 0 || h.height <= 0) {
        std::snprintf(netpbm_message, sizeof netpbm_message, "invalid image dimensions");
        outcome = Outcome::error;
    } else if (h.depth < 1 || h.depth > 4 || h.maxval < 1 || h.maxval > 65535) {
        outcome = Outcome::unsupported;
    } else if (job.decode) {
        const PixelLayout layout = layout_for(h.depth, h.maxval);
        const auto w = static_cast<std::uint32_t>(h.width);
        const auto ht = static_cast<std::uint32_t>(h.height);
        // Both charges come before any allocation. The working part is one row of tuples: at width
        // 1000 and depth 3, with 8-byte samples and pointers, 1000 * (24 + 8) = 32000 bytes.
        if (!job.budget->charge_working(std::uint64_t{w} * (h.depth * sizeof(sample) + sizeof(tuple))) ||
            !job.budget->charge_pixels(w, ht, bytes_per_pixel(layout))) {
            outcome = Outcome::over_limit;
        } else {
            *job.image = RasterImage(w, ht, layout, RasterImage::Init::uninitialized);
            // Stored in the job before any row is read, so that run_locked can free it if a read
            // fails halfway.
            job.row = pnm_allocpamrow(&job.header);
            const std::uint64_t full = h.maxval > 255 ? 65535 : 255;
            const std::uint64_t maxval = h.maxval;
            const std::size_t samples = std::size_t{w} * h.depth;
            for (std::uint32_t y = 0; y < ht; ++y) {
                pnm_readpamrow(&job.header, job.row);
                std::uint8_t* out8 = job.image->row(y);
                auto* out16 = reinterpret_cast<std::uint16_t*>(out8);
                for (std::size_t i = 0; i < samples; ++i) {
                    // Sample i belongs to pixel i / depth, channel i % depth: at depth 3, sample 7
                    // is channel 1 of pixel 2. Without the clamp, 200 under a maxval of 100 would
                    // scale to 510 and wrap to 254.
                    const std::uint64_t v = std::min<std::uint64_t>(job.row[i / h.depth][i % h.depth], maxval);
                    // Adding half of maxval rounds to nearest: 50 of 100 gives (12750 + 50) / 100
                    // = 128.
                    const std::uint64_t scaled = maxval == full ? v : (v * full + maxval / 2) / maxval;
                    if (full == 255) out8[i] = static_cast<std::uint8_t>(scaled);
                    else out16[i] = static_cast<std::uint16_t>(scaled);
                }
            }
        }
    }
    pm_setjmpbuf(previous);
    return outcome;
}

// Holds the lock from setting the hooks until the message is copied out, and frees what run left
// in the job whether it finished or was jumped out of.
Outcome run_locked(Job& job, std::string& message) {
    std::lock_guard lock(netpbm_lock);
    pm_setusererrormsgfn(on_error_message);
    pm_setusermessagefn(on_message);
    // Keeps the message of an earlier file from being reported for this one.
    netpbm_message[0] = '\0';
    const Outcome outcome = run(job);
    if (job.row != nullptr) pnm_freepamrow(job.row);
    job.row = nullptr;
    if (job.comments != nullptr) std::free(const_cast<char*>(job.comments));
    job.comments = nullptr;
    // Copied under the lock, as the next user overwrites the buffer.
    message = netpbm_message;
    return outcome;
}

// P1-P6: the numbers of the header, each ended by white space, comments skipped.
bool pnm_header_complete(Bytes b) {
    // P1 and P4 are bitmaps and carry no maxval, so width and height are enough.
    const int numbers = b[1] == '1' || b[1] == '4' ? 2 : 3;
    std::size_t p = 2;
    for (int n = 0; n < numbers; ++n) {
        for (;;) {
            while (p < b.size() && std::strchr(" \t\r\n\v\f", b[p]) != nullptr && b[p] != '\0') ++p;
            if (p < b.size() && b[p] == '#') {
                while (p < b.size() && b[p] != '\n' && b[p] != '\r') ++p;
                // Goes round again, as white space and further comments may follow.
                continue;
            }
            break;
        }
        const std::size_t start = p;
        while (p < b.size() && b[p] >= '0' && b[p] <= '9') ++p;
        // Nine digits at most keep the value within an int. A number that runs up to the end of
        // the data may be cut off, and there is no byte after it to check.
        if (p == start || p - start > 9 || p >= b.size()) return false;
        // strchr also matches the string's closing zero, so a zero byte needs its own test.
        if (std::strchr(" \t\r\n\v\f#", b[p]) == nullptr || b[p] == '\0') return false;
    }
    return true;
}

// libnetpbm leaks on a header it rejects, so such headers are turned away first.
bool pam_header_plausible(Bytes b) {
    // The size check also covers the reads of b[1] in pnm_header_complete.
    if (b.size() < 3 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return false;
    if (b[1] != '7') return pnm_header_complete(b);
    std::size_t p = 2;
    bool seen[4] = {};
    std::size_t tuple_type_length = 0;
    static constexpr std::string_view kNumbers[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    while (p < b.size()) {
        const auto* start = b.data() + p;
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', b.size() - p));
        // A line without its newline means the header is cut short.
        if (nl == nullptr) return false;
        std::string_view line(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nl - start));
        p += line.size() + 1;
        // libnetpbm leaks on control characters inside a header line.
        if (std::any_of(line.begin(), line.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r'; }))
            return false;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || (first == 0 && line[0] == '#')) continue;
        // libnetpbm refuses an indented comment, and leaks on it.
        if (line[first] == '#') return false;
        line.remove_prefix(first);
        const auto space = line.find_first_of(" \t\r");
        // With no blank in the line, space is npos and the key is the whole line, as for a bare
        // ENDHDR.
        const std::string_view key = line.substr(0, space);
        // The one way to succeed: all four numbers were seen before the end line.
        if (key == "ENDHDR") return seen[0] && seen[1] && seen[2] && seen[3];
        if (key == "TUPLTYPE") {
            // libnetpbm leaks on a TUPLTYPE line without a value, and on tuple types (joined by
            // blanks) longer than its 255 characters.
            if (space == std::string_view::npos || line.find_first_not_of(" \t\r", space) == std::string_view::npos)
                return false;
            // Counts the value with its leading blank: "TUPLTYPE RGB" adds 12 - 8 = 4. The total
            // runs over all such lines.
            tuple_type_length += line.size() - space;
            if (tuple_type_length > 200) return false;
            continue;
        }
        std::size_t k = 0;
        while (k < 4 && kNumbers[k] != key) ++k;
        if (k == 4 || space == std::string_view::npos) return false;
        std::string_view value = line.substr(space);
        // An all-blank value gives npos, which min turns into the full length; the value becomes
        // empty and is refused below.
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.remove_suffix(1);
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        // Refuses zero, however many digits it has, and a key given twice.
        if (value.find_first_not_of('0') == std::string_view::npos || seen[k]) return false;
        // Index 3 is MAXVAL. stoul cannot throw here, with one to nine digits left. A DEPTH above
        // 4 passes and is answered as unsupported by run.
        if (k == 3 && std::stoul(std::string(value)) > 65535) return false;
        seen[k] = true;
    }
    return false;
}

// On success the caller must close job.file. header.comment_p is left for run to set, as it points
// into the job, which still moves on its way out of here.
Result<Job> start(Bytes bytes) {
    if (!pam_header_plausible(bytes)) return format_error(FileFormat::Pnm, "invalid or truncated header");
    Job job;
    job.file = open_memory(bytes);
    if (job.file == nullptr) return format_error(FileFormat::Pnm, "file is empty or unreadable");
    return job;
}

// Expects an outcome other than ok; both callers check that first.
std::unexpected<std::string> failure(Outcome outcome, const std::string& message) {
    if (outcome == Outcome::over_limit) return memory_limit();
    if (outcome == Outcome::unsupported) return format_error(FileFormat::Pnm, "unsupported depth or maxval");
    return format_error(FileFormat::Pnm, message.empty() ? "unknown error" : message);
}

}  // namespace

Result<Dimensions> pnm_dimensions(Bytes bytes) {
    VELMORA_ASSIGN_OR_RETURN(auto job, start(bytes));
    FileCloser closer{job.file};
    std::string message;
    const Outcome outcome = run_locked(job, message);
    if (outcome != Outcome::ok) return failure(outcome, message);
    return Dimensions{static_cast<std::uint32_t>(job.header.width), static_cast<std::uint32_t>(job.header.height)};
}

Result<RasterImage> decode_pnm(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(auto job, start(bytes));
    FileCloser closer{job.file};
    // Lives here and not in run, whose frame may be left without destructors.
    RasterImage image;
    job.decode = true;
    job.budget = &budget;
    job.image = &image;
    std::string message;
    const Outcome outcome = run_locked(job, message);
    if (outcome != Outcome::ok) return failure(outcome, message);
    return image;
}

}  // namespace velmora::image::detail
