#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/sha256.h"
#include "platform/sha256_blocks.h"

namespace tolm::platform {
namespace sha256_detail {

// The system's provider does the work on Windows (it uses the processor's
// SHA instructions where there are any).
BlockFunction cpuBlocks() {
    return nullptr;
}

}  // namespace sha256_detail

namespace {

// The SHA-256 provider, opened once for the process; null when the system
// refuses it, in which case the portable implementation is used.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{nullptr};
        return h;
    }();
    return handle;
}

}  // namespace

bool sha256EngineAvailable(Sha256Engine engine) {
    return engine != Sha256Engine::CpuInstructions;
}

// A hash object of the provider, or the portable stream when there is no
// provider or it failed.
struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::optional<sha256_detail::Streaming> portable;
    bool failed = false;

    void usePortable() {
        if (hash) BCryptDestroyHash(hash);
        hash = nullptr;
        portable.emplace(&sha256_detail::portableBlocks);
    }
};

Sha256::Sha256() : Sha256(Sha256Engine::Best) {}

Sha256::Sha256(Sha256Engine engine) : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE alg = engine == Sha256Engine::Portable ? nullptr : provider();
    if (!alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        state_->usePortable();
}

Sha256::~Sha256() {
    if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, std::size_t size) {
    if (state_->portable) {
        state_->portable->update(data, size);
        return;
    }
    auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        // The provider fails only on invalid handles or arguments; a hash
        // that missed data must never pass for the file's, so finish()
        // then gives the all-zero digest, which callers take as a failure.
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, p, chunk, 0))) {
            state_->failed = true;
            return;
        }
        p += chunk;
        size -= chunk;
    }
}

Sha256Digest Sha256::finish() {
    if (state_->portable) return state_->portable->finish();
    Sha256Digest out{};
    if (state_->failed || !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(),
                                                           static_cast<ULONG>(out.size()), 0)))
        return Sha256Digest{};
    return out;
}

}  // namespace tolm::platform
