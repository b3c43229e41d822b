#pragma once
// What the process runners keep of a child's output streams, within fixed bounds whatever the
// child writes. Internal to the runners (platform_posix.cpp, platform_windows.cpp).
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace velmora::platform::detail {

// The first `limit` bytes of a stream; what comes after them is dropped as it arrives.
class StreamHead {
public:
    StreamHead(std::string& text, std::size_t limit, bool& truncated)
        : text_(text), limit_(limit), truncated_(truncated) {}
    void add(std::string_view bytes) {
        const std::size_t room = limit_ - std::min(limit_, text_.size());
        if (bytes.size() > room) truncated_ = true;
        text_.append(bytes.substr(0, room));
    }

private:
    std::string& text_;
    std::size_t limit_;
    bool& truncated_;
};

// The last `limit` bytes of a stream. The front is cut in steps of at least `limit` bytes, so
// the text never holds more than twice the limit (plus one read) and each byte moves at most
// once or twice.
class StreamTail {
public:
    StreamTail(std::string& text, std::size_t limit, bool& truncated)
        : text_(text), limit_(limit), truncated_(truncated) {}
    void add(std::string_view bytes) {
        text_.append(bytes);
        if (text_.size() - std::min(text_.size(), limit_) > std::max<std::size_t>(limit_, 65536)) cut();
    }
    void finish() {
        if (text_.size() > limit_) cut();
    }

private:
    void cut() {
        text_.erase(0, text_.size() - limit_);
        truncated_ = true;
    }
    std::string& text_;
    std::size_t limit_;
    bool& truncated_;
};

// Hands complete lines to `sink` as they arrive, without their line feed (and a carriage return
// before it). Each byte is looked at once; a line longer than kMaxStderrLine is handed over cut
// to that length when it ends, its rest dropped unread.
class LineSplitter {
public:
    explicit LineSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
    void add(std::string_view bytes) {
        if (!sink_) return;
        while (!bytes.empty()) {
            const auto feed = bytes.find('\n');
            const std::string_view part = bytes.substr(0, feed);
            if (pending_.empty() && feed != std::string_view::npos) {
                emit(part);  // the usual case: a whole line within one read, never copied
            } else {
                pending_.append(part.substr(0, kMaxStderrLine - std::min(kMaxStderrLine, pending_.size())));
                if (feed != std::string_view::npos) {
                    emit(pending_);
                    pending_.clear();
                }
            }
            if (feed == std::string_view::npos) break;
            bytes.remove_prefix(feed + 1);
        }
    }
    void finish() {
        if (sink_ && !pending_.empty()) emit(pending_);
        pending_.clear();
    }

private:
    void emit(std::string_view line) {
        line = line.substr(0, kMaxStderrLine);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        sink_(line);
    }
    const std::function<void(std::string_view)>& sink_;
    std::string pending_;
};

}  // namespace velmora::platform::detail
