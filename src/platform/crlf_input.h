// An input stream buffer that hands on the bytes of a chunked source with
// every carriage return that directly precedes a line feed removed, so text
// typed or piped on Windows reads as lines ending in "\n" alone. A carriage
// return anywhere else is kept, also one that ends the input.
#pragma once

#include <functional>
#include <streambuf>
#include <string>

namespace tolm::platform {

class CrLfDroppingBuf : public std::streambuf {
  public:
    // Replaces `chunk` with the next bytes of the input; false at its end.
    // An empty chunk with true is allowed and simply read past.
    using Source = std::function<bool(std::string& chunk)>;

    explicit CrLfDroppingBuf(Source source);

  protected:
    int_type underflow() override;

  private:
    Source source_;
    std::string raw_;
    std::string buffer_;
    bool pendingCr_ =
        false;  // a '\r' ended the previous chunk; the next byte decides whether it stays
    bool ended_ = false;
};

}  // namespace tolm::platform
