// SHA-256 (FIPS 180-4), the digest PowerShell's Get-FileHash prints by
// default: what a backup's manifest records for each exported file.
//
// Windows: the system's CNG provider (BCryptHashData). POSIX: an own
// implementation that uses the processor's SHA instructions (x86 SHA
// extensions) when the processor has them, chosen at run time, and a
// portable one otherwise; the binary runs on processors without them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest as 64 hexadecimal digits in upper case, as Get-FileHash
// prints it.
std::string sha256Hex(const Sha256Digest& digest);
// The digest written as 64 hexadecimal digits (either case); nullopt for
// any other text.
std::optional<Sha256Digest> parseSha256Hex(std::string_view text);

// The ways this build can compute the digest, for tests that compare them.
// Best: the system's provider on Windows, else the SHA instructions where
// the processor has them, else Portable. Portable: the own code without
// them, everywhere. CpuInstructions: POSIX on x86 processors with the SHA
// extensions only. A Sha256 asked for one that is not available uses Best.
enum class Sha256Engine { Best, Portable, CpuInstructions };
bool sha256EngineAvailable(Sha256Engine engine);

// One digest computed incrementally. Not thread-safe; one object per
// stream. update() may be called any number of times with any sizes;
// finish() ends the stream, and the object may not be used after it.
class Sha256 {
  public:
    Sha256();
    explicit Sha256(Sha256Engine engine);
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest. On Windows, all zero when the system's provider failed
    // (which it does only on invalid handles): callers treat that digest,
    // which no input has in practice, as a failure.
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `size` bytes at `data` in one call.
Sha256Digest sha256Of(const void* data, std::size_t size);

}  // namespace tolm::platform
