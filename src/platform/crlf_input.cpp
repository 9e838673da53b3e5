/*
 * Refills the stream from the source, holding back a "\r" until the next byte, perhaps in a later
 * chunk, decides.
 */
#include "platform/crlf_input.h"

#include <utility>

namespace tolm::platform {

CrLfDroppingBuf::CrLfDroppingBuf(Source source) : source_(std::move(source)) {}

CrLfDroppingBuf::int_type CrLfDroppingBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    buffer_.clear();
    // A chunk holding only "\r" yields nothing yet, so reading goes on.
    while (buffer_.empty()) {
        if (ended_) return traits_type::eof();
        raw_.clear();
        if (!source_(raw_)) {
            ended_ = true;
            if (pendingCr_) buffer_ += '\r';
            pendingCr_ = false;
            continue;
        }
        for (char c : raw_) {
            // "a\r\r\nb" becomes "a\r\nb": only the second "\r" is dropped.
            if (pendingCr_ && c != '\n') buffer_ += '\r';
            pendingCr_ = c == '\r';
            if (!pendingCr_) buffer_ += c;
        }
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type(*gptr());
}

}  // namespace tolm::platform
