// The parts of the file services that are the same on every system.
#include "platform/file_io.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>

namespace velmora::platform {

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_), size_(other.size_), offset_(other.offset_) {
    other.handle_ = -1;
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : handle_(other.handle_),
      destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      mode_(other.mode_),
      flush_(other.flush_),
      owner_(other.owner_),
      group_(other.group_) {
    other.handle_ = -1;
    other.temporary_.clear();
}

ReplacingFile::~ReplacingFile() { discard(); }

Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path) {
    auto file = InputFile::open(path);
    if (!file) return fail(std::move(file.error()));
    return read_all(*file);
}

Result<std::vector<std::uint8_t>> read_all(InputFile& file) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), SIZE_MAX)));
    } catch (const std::bad_alloc&) {
        return fail(std::make_error_code(std::errc::not_enough_memory).message());
    } catch (const std::length_error&) {
        return fail(std::make_error_code(std::errc::not_enough_memory).message());
    }
    std::size_t have = 0;
    while (have < bytes.size()) {
        auto got = file.read(std::span(bytes).subspan(have));
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) break;
        have += *got;
    }
    bytes.resize(have);
    return bytes;
}

Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = InputFile::open(from);
    if (!source) return fail(std::move(source.error()));
    auto target = ReplacingFile::create(to);
    if (!target) return fail(std::move(target.error()));
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        auto got = source->read(buffer);
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) break;
        if (auto written = target->write(std::span(buffer).first(*got)); !written) return written;
    }
    return target->commit();
}

}  // namespace velmora::platform
