// The parts of SHA-256 shared by the platform implementations: the
// compression of whole 64-byte blocks and the streaming around it (the
// buffer of a partial block and the final padding).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sha256.h"

namespace tolm::platform::sha256_detail {

// Compresses `blocks` 64-byte blocks at `data` into `state`.
using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// The portable compression, for every processor.
void portableBlocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// The compression with the processor's SHA instructions, when this build
// has one and the processor runs it; nullptr otherwise. Defined per
// platform.
BlockFunction cpuBlocks();

// A SHA-256 stream over one block function.
class Streaming {
  public:
    explicit Streaming(BlockFunction blocks) : blocks_(blocks) {}
    void update(const void* data, std::size_t size);
    Sha256Digest finish();

  private:
    BlockFunction blocks_;
    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t pending_[64] = {};
    std::size_t pendingSize_ = 0;
    std::uint64_t total_ = 0;  // bytes so far
};

}  // namespace tolm::platform::sha256_detail
