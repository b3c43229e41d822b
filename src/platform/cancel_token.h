#pragma once
// A job's cancel request as every stage reads it, from the job's control down to the process
// runner: one type all the way.
#include <atomic>
#include <cstddef>

namespace velmora::platform {

// A view of a flag that its owner sets (from any thread, or a signal handler); empty when nothing
// can cancel the work. Copied freely; asking is one relaxed load.
class CancelToken {
public:
    constexpr CancelToken() noexcept = default;
    constexpr CancelToken(std::nullptr_t) noexcept {}
    constexpr CancelToken(const std::atomic<bool>* flag) noexcept : flag_(flag) {}

    bool requested() const noexcept { return flag_ && flag_->load(std::memory_order_relaxed); }
    // Whether anything can cancel at all.
    explicit operator bool() const noexcept { return flag_ != nullptr; }
    // The flag itself, for the file writers, which poll it between bands; null when empty.
    const std::atomic<bool>* flag() const noexcept { return flag_; }

private:
    const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace velmora::platform
