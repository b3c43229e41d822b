// PNM (P1-P6) and PAM (P7) through libnetpbm. Depth 1-4 gives grey, grey+alpha, RGB or
// RGBA; maxval up to 255 gives 8-bit layouts, above 16-bit ones, scaled to full range.
// libnetpbm keeps its error exit in global state and would end the program on bad input,
// so every use holds one lock and leaves errors through its longjmp hook.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <pam.h>
}

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

std::mutex netpbm_lock;
char netpbm_message[512];

void on_error_message(const char* message) {
    std::snprintf(netpbm_message, sizeof netpbm_message, "%s", message != nullptr ? message : "unknown error");
}

void on_message(const char*) {}

// A FILE over the bytes, as libnetpbm reads only from FILEs.
std::FILE* open_memory(Bytes bytes) {
#ifdef _WIN32
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return nullptr;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fclose(file);
        return nullptr;
    }
    std::rewind(file);
    return file;
#else
    if (bytes.empty()) return nullptr;
    return fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
#endif
}

struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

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

struct Job {
    std::FILE* file = nullptr;
    struct pam header{};
    bool decode = false;
    DecodeBudget* budget = nullptr;
    RasterImage* image = nullptr;
    tuple* row = nullptr;
};

// Plain data only in this frame: libnetpbm leaves it by longjmp.
Outcome run(Job& job) {
    std::jmp_buf jump;
    std::jmp_buf* previous = nullptr;
    pm_setjmpbufsave(&jump, &previous);
    if (setjmp(jump)) {
        pm_setjmpbuf(previous);
        return Outcome::error;
    }
    pnm_readpaminit(job.file, &job.header, PAM_STRUCT_SIZE(tuple_type));
    Outcome outcome = Outcome::ok;
    const struct pam& h = job.header;
    if (h.width <= 0 || h.height <= 0) {
        std::snprintf(netpbm_message, sizeof netpbm_message, "invalid image dimensions");
        outcome = Outcome::error;
    } else if (h.depth < 1 || h.depth > 4 || h.maxval < 1 || h.maxval > 65535) {
        outcome = Outcome::unsupported;
    } else if (job.decode) {
        const PixelLayout layout = layout_for(h.depth, h.maxval);
        const auto w = static_cast<std::uint32_t>(h.width);
        const auto ht = static_cast<std::uint32_t>(h.height);
        if (!job.budget->charge(std::uint64_t{w} * (h.depth * sizeof(sample) + sizeof(tuple))) ||
            !job.budget->charge_pixels(w, ht, bytes_per_pixel(layout))) {
            outcome = Outcome::over_limit;
        } else {
            *job.image = RasterImage(w, ht, layout, RasterImage::Init::uninitialized);
            job.row = pnm_allocpamrow(&job.header);
            const std::uint64_t full = h.maxval > 255 ? 65535 : 255;
            const std::uint64_t maxval = h.maxval;
            const std::size_t samples = std::size_t{w} * h.depth;
            for (std::uint32_t y = 0; y < ht; ++y) {
                pnm_readpamrow(&job.header, job.row);
                std::uint8_t* out8 = job.image->row(y);
                auto* out16 = reinterpret_cast<std::uint16_t*>(out8);
                for (std::size_t i = 0; i < samples; ++i) {
                    const std::uint64_t v = std::min<std::uint64_t>(job.row[i / h.depth][i % h.depth], maxval);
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

Outcome run_locked(Job& job, std::string& message) {
    std::lock_guard lock(netpbm_lock);
    pm_setusererrormsgfn(on_error_message);
    pm_setusermessagefn(on_message);
    netpbm_message[0] = '\0';
    const Outcome outcome = run(job);
    if (job.row != nullptr) pnm_freepamrow(job.row);
    job.row = nullptr;
    message = netpbm_message;
    return outcome;
}

Result<Job> start(Bytes bytes) {
    Job job;
    job.file = open_memory(bytes);
    if (job.file == nullptr) return format_error(FileFormat::Pnm, "file is empty or unreadable");
    return job;
}

std::unexpected<std::string> failure(Outcome outcome, const std::string& message) {
    if (outcome == Outcome::over_limit) return memory_limit();
    if (outcome == Outcome::unsupported) return format_error(FileFormat::Pnm, "unsupported depth or maxval");
    return format_error(FileFormat::Pnm, message.empty() ? "unknown error" : message);
}

}  // namespace

Result<Dimensions> pnm_dimensions(Bytes bytes) {
    auto job = start(bytes);
    if (!job) return std::unexpected(job.error());
    FileCloser closer{job->file};
    std::string message;
    const Outcome outcome = run_locked(*job, message);
    if (outcome != Outcome::ok) return failure(outcome, message);
    return Dimensions{static_cast<std::uint32_t>(job->header.width), static_cast<std::uint32_t>(job->header.height)};
}

Result<RasterImage> decode_pnm(Bytes bytes, DecodeBudget& budget) {
    auto job = start(bytes);
    if (!job) return std::unexpected(job.error());
    FileCloser closer{job->file};
    RasterImage image;
    job->decode = true;
    job->budget = &budget;
    job->image = &image;
    std::string message;
    const Outcome outcome = run_locked(*job, message);
    if (outcome != Outcome::ok) return failure(outcome, message);
    return image;
}

}  // namespace velmora::image::detail
