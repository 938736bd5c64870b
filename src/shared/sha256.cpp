/*
 * Computes SHA-256 digests incrementally: update buffers partial 64-byte blocks and passes whole
 * blocks to blocks, and digest pads the tail and writes the big-endian result. On x86-64 blocks
 * uses the CPU's SHA instructions when CPUID reports them and sha256ForcePortable has not been
 * switched on; otherwise it runs the portable round loop in block. Both paths work on the same h_
 * state, so they can be mixed within one hash.
 */
#include "sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vrel {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Read with a relaxed load because it only chooses between two paths that compute the same h_.
std::atomic<bool> g_portableOnly{false};

#if defined(__x86_64__)
// The SHA extensions (sha_ni) hash about six times faster than the portable code;
// downloads are verified on the fly, so this bounds how fast game files arrive.
bool haveShaExtensions() {
  // Computed once on first use. Leaf 1 ECX bits 9 and 19 report SSSE3 and SSE4.1, and leaf 7 EBX
  // bit 29 reports the SHA extensions.
  static const bool have = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
  }();
  return have;
}

// One group of four rounds on message words M (already byte-swapped): the first two
// rounds take the low half of M + K, the second two the high half.
#define VREL_SHA_ROUNDS(M, r)                                                                  \
  msg = _mm_add_epi32(M, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * (r)))); \
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                         \
  msg = _mm_shuffle_epi32(msg, 0x0E);                                                          \
  state0 = _mm_sha256rnds2_epu32(state0, state1, msg)

// The schedule's second half for the words after `cur`: next += (cur:prev >> 4
// bytes), then msg2 with cur. Interleaved with the rounds by the caller.
#define VREL_SHA_MSG2(next, cur, prev)                       \
  next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)); \
  next = _mm_sha256msg2_epu32(next, cur)

// The sixteen groups of four rounds are written out: as a loop over an array of
// message words the compiler keeps the words in memory and the rounds, which
// are latency-bound, wait on loads and address arithmetic.
__attribute__((target("sha,sse4.1,ssse3"))) void blocksSha(uint32_t h[8], const uint8_t* p,
                                                           size_t n) {
  // The shuffle mask that gives each loaded 32-bit word the byte order load32 produces in the
  // portable path.
  const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions want the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i state1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  // state0 and state1 now hold the ABEF and CDGH arrangement that the rounds use.
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  for (; n > 0; --n, p += 64) {
    // Kept so that the block's result can be added to the incoming state after the 64 rounds, like
    // the h_[i] += steps in block.
    const __m128i abefSave = state0, cdghSave = state1;
    __m128i msg;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), kSwap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), kSwap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), kSwap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), kSwap);

    VREL_SHA_ROUNDS(m0, 0);  // rounds 0-3
    VREL_SHA_ROUNDS(m1, 1);  // 4-7
    // The message schedule is built four words at a time: msg1 starts the next group of words and
    // VREL_SHA_MSG2 finishes it, each a few rounds before that group is needed.
    m0 = _mm_sha256msg1_epu32(m0, m1);
    VREL_SHA_ROUNDS(m2, 2);  // 8-11
    m1 = _mm_sha256msg1_epu32(m1, m2);
    VREL_SHA_ROUNDS(m3, 3);  // 12-15
    VREL_SHA_MSG2(m0, m3, m2);
    m2 = _mm_sha256msg1_epu32(m2, m3);
    VREL_SHA_ROUNDS(m0, 4);  // 16-19
    VREL_SHA_MSG2(m1, m0, m3);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    VREL_SHA_ROUNDS(m1, 5);  // 20-23
    VREL_SHA_MSG2(m2, m1, m0);
    m0 = _mm_sha256msg1_epu32(m0, m1);
    VREL_SHA_ROUNDS(m2, 6);  // 24-27
    VREL_SHA_MSG2(m3, m2, m1);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    VREL_SHA_ROUNDS(m3, 7);  // 28-31
    VREL_SHA_MSG2(m0, m3, m2);
    m2 = _mm_sha256msg1_epu32(m2, m3);
    VREL_SHA_ROUNDS(m0, 8);  // 32-35
    VREL_SHA_MSG2(m1, m0, m3);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    VREL_SHA_ROUNDS(m1, 9);  // 36-39
    VREL_SHA_MSG2(m2, m1, m0);
    m0 = _mm_sha256msg1_epu32(m0, m1);
    VREL_SHA_ROUNDS(m2, 10);  // 40-43
    VREL_SHA_MSG2(m3, m2, m1);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    VREL_SHA_ROUNDS(m3, 11);  // 44-47
    VREL_SHA_MSG2(m0, m3, m2);
    m2 = _mm_sha256msg1_epu32(m2, m3);
    VREL_SHA_ROUNDS(m0, 12);  // 48-51
    VREL_SHA_MSG2(m1, m0, m3);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    VREL_SHA_ROUNDS(m1, 13);  // 52-55
    VREL_SHA_MSG2(m2, m1, m0);
    VREL_SHA_ROUNDS(m2, 14);  // 56-59
    VREL_SHA_MSG2(m3, m2, m1);
    VREL_SHA_ROUNDS(m3, 15);  // 60-63

    state0 = _mm_add_epi32(state0, abefSave);
    state1 = _mm_add_epi32(state1, cdghSave);
  }
  // Undoes the ABEF/CDGH arrangement, so h gets back the plain order A to H that block and digest
  // use.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(tmp, state1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(state1, tmp, 8));
}
#undef VREL_SHA_ROUNDS
#undef VREL_SHA_MSG2
#endif

}  // namespace

Sha256::Sha256() {
  std::memcpy(h_, kInit, sizeof h_);
}

// The portable path: it expands the 16 big-endian words into the 64-word schedule, runs 64 rounds
// on copies of the state and adds the result into h_.
void Sha256::block(const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
  uint32_t e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha256::blocks(const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (!g_portableOnly.load(std::memory_order_relaxed) && haveShaExtensions()) {
    blocksSha(h_, p, n);
    return;
  }
#endif
  for (; n > 0; --n, p += 64) block(p);
}

void Sha256::update(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  len_ += n;
  // Finishes a partly filled buffer first. With fill_ = 60 and n = 10, take is 4, the full buffer
  // is hashed, and the other 6 bytes are kept at the end with fill_ = 6.
  if (fill_ > 0) {
    size_t take = 64 - fill_ < n ? 64 - fill_ : n;
    std::memcpy(buf_ + fill_, p, take);
    fill_ += take;
    p += take;
    n -= take;
    // The input ran out before the block was full, so nothing is hashed yet.
    if (fill_ < 64) return;
    blocks(buf_, 1);
    fill_ = 0;
  }
  // Whole blocks straight from the caller's buffer, no copy.
  if (n >= 64) {
    blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  // At most 63 bytes remain, and they wait for the next update or for digest.
  if (n > 0) {
    std::memcpy(buf_, p, n);
    fill_ = n;
  }
}

void Sha256::digest(uint8_t out[32]) {
  // len_ is taken before padding, so the length field counts only the caller's bytes.
  uint64_t bits = len_ * 8;
  buf_[fill_++] = 0x80;
  // Eight bytes of length must fit after the 0x80 marker. With 55 bytes buffered, fill_ becomes 56
  // and one block holds everything; with 56 buffered, fill_ becomes 57 and an extra zero-padded
  // block is hashed first.
  if (fill_ > 56) {
    std::memset(buf_ + fill_, 0, 64 - fill_);
    blocks(buf_, 1);
    fill_ = 0;
  }
  std::memset(buf_ + fill_, 0, 56 - fill_);
  // The bit count is stored big-endian in the block's last eight bytes.
  for (int i = 0; i < 8; ++i) buf_[56 + i] = uint8_t(bits >> (56 - 8 * i));
  blocks(buf_, 1);
  fill_ = 0;
  // Each state word is written most significant byte first.
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(h_[i] >> 24);
    out[4 * i + 1] = uint8_t(h_[i] >> 16);
    out[4 * i + 2] = uint8_t(h_[i] >> 8);
    out[4 * i + 3] = uint8_t(h_[i]);
  }
}

// Calls digest, so the same rules for a finished state apply; each byte becomes two lower-case hex
// digits.
std::string Sha256::hex() {
  uint8_t d[32];
  digest(d);
  static const char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 32; ++i) {
    s[2 * i] = kDigits[d[i] >> 4];
    s[2 * i + 1] = kDigits[d[i] & 15];
  }
  return s;
}

// While on, later blocks calls on x86-64 use the portable loop even when the SHA instructions are
// available.
void sha256ForcePortable(bool on) {
  g_portableOnly.store(on);
}

std::string sha256Hex(const void* data, size_t n) {
  Sha256 h;
  h.update(data, n);
  return h.hex();
}

}  // namespace vrel
