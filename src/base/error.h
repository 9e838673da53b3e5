// Errors are values: every operation that can fail returns Result<T> or
// Status. An Error carries the message shown to the user, its kind for
// callers that act on it, the reason of a failed PowerShell step and, where
// the message wraps a cause (the "%w" form of the system's texts), that cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tolm {

// What a failure is, where a caller decides by it. Most errors are Other:
// their message is all that matters.
enum class ErrorKind {
    Other,
    NotFound,      // no such file, job or the like
    Cancelled,     // ended by a cancel (the service's stop)
    InvalidInput,  // a value that is refused (a setting, a state word)
    IO,            // reading or writing failed
    Unavailable,   // a service or program did not do what was asked (PowerShell)
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    // Why a PowerShell step failed (failureReason: the failure and what the
    // script printed) when the message names the step only; empty otherwise.
    std::string reason;
    std::shared_ptr<const Error> cause;  // set only when this error wraps another

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

    // An error whose message already includes the cause's text and which
    // keeps the cause for callers that inspect it.
    static Error wrap(std::string msg, const Error& c) {
        Error e(std::move(msg));
        e.cause = std::make_shared<const Error>(c);
        return e;
    }

    const std::string& text() const { return message; }

    bool isNotFound() const { return kind == ErrorKind::NotFound; }
    bool isCancelled() const { return kind == ErrorKind::Cancelled; }
    bool isInvalidInput() const { return kind == ErrorKind::InvalidInput; }
    bool isIO() const { return kind == ErrorKind::IO; }
    bool isUnavailable() const { return kind == ErrorKind::Unavailable; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) {
    return std::unexpected<Error>(Error(std::move(msg)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
    return fail(fmt::format(f, std::forward<A>(a)...));
}

inline Status ok() {
    return {};
}

}  // namespace tolm

template <>
struct fmt::formatter<tolm::Error> : fmt::formatter<std::string_view> {
    auto format(const tolm::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
