#include <memory>
#include <utility>

#include "platform/sha256.h"
#include "platform/sha256_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TOLM_SHA_X86 1
#endif

namespace tolm::platform {
namespace sha256_detail {

#if TOLM_SHA_X86
namespace {

// The x86 SHA extensions (SHA-NI). The state is kept as the two halves the
// instructions work on (ABEF and CDGH); each sha256rnds2 does two rounds,
// sha256msg1/msg2 extend the message schedule four words at a time. The
// function is compiled for these instructions alone (the target
// attribute), so the rest of the program runs on any x86-64 processor; it
// is called only when the processor reports them.
#define TOLM_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds, the group `G` of 16: rounds 4G..4G+3. msg[G % 4] holds the
// schedule words of these rounds; the group also finishes the words of
// group G+1 (msg2) and starts those of group G+3 (msg1), while there are
// such groups.
template <int G>
TOLM_SHA_TARGET inline void fourRounds(__m128i& abef, __m128i& cdgh, __m128i (&msg)[4]) {
    __m128i words =
        _mm_add_epi32(msg[G % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * G)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    if constexpr (G >= 3 && G <= 14) {
        const __m128i tmp = _mm_alignr_epi8(msg[G % 4], msg[(G + 3) % 4], 4);
        msg[(G + 1) % 4] = _mm_add_epi32(msg[(G + 1) % 4], tmp);
        msg[(G + 1) % 4] = _mm_sha256msg2_epu32(msg[(G + 1) % 4], msg[G % 4]);
    }
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if constexpr (G >= 1 && G <= 12)
        msg[(G + 3) % 4] = _mm_sha256msg1_epu32(msg[(G + 3) % 4], msg[G % 4]);
}

template <int... G>
TOLM_SHA_TARGET inline void allRounds(__m128i& abef, __m128i& cdgh, __m128i (&msg)[4],
                                      std::integer_sequence<int, G...>) {
    (fourRounds<G>(abef, cdgh, msg), ...);
}

TOLM_SHA_TARGET void shaniBlocks(std::uint32_t* state, const std::uint8_t* data,
                                 std::size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);            // CDAB
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);          // EFGH
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);  // ABEF
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);       // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i)
            msg[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        allRounds(abef, cdgh, msg, std::make_integer_sequence<int, 16>{});
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);      // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // DCHG
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // DCBA
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

bool processorHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

}  // namespace

BlockFunction cpuBlocks() {
    static const bool has = processorHasSha();
    return has ? &shaniBlocks : nullptr;
}
#else
BlockFunction cpuBlocks() {
    return nullptr;
}
#endif

}  // namespace sha256_detail

bool sha256EngineAvailable(Sha256Engine engine) {
    if (engine == Sha256Engine::CpuInstructions) return sha256_detail::cpuBlocks() != nullptr;
    return true;
}

struct Sha256::State {
    explicit State(sha256_detail::BlockFunction f) : stream(f) {}
    sha256_detail::Streaming stream;
};

namespace {

sha256_detail::BlockFunction blocksFor(Sha256Engine engine) {
    if (engine == Sha256Engine::Portable) return &sha256_detail::portableBlocks;
    if (auto f = sha256_detail::cpuBlocks()) return f;
    return &sha256_detail::portableBlocks;
}

}  // namespace

Sha256::Sha256() : Sha256(Sha256Engine::Best) {}

Sha256::Sha256(Sha256Engine engine) : state_(std::make_unique<State>(blocksFor(engine))) {}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    state_->stream.update(data, size);
}

Sha256Digest Sha256::finish() {
    return state_->stream.finish();
}

}  // namespace tolm::platform
