/*
 * Checks the SHA-256 code against published example digests on both the CPU-instruction path and
 * the portable one chosen through sha256ForcePortable. It also checks that hashing in pieces
 * equals one call, and that every length from 0 to 200 bytes matches OpenSSL. The portable setting
 * persists between calls, so each test that sets it puts it back to false at the end.
 */
#include "sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace {

struct Vector {
  const char* name;
  std::string input;
  const char* digest;
};

// The published FIPS 180-4 example messages.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Both the CPU-instruction path (where present) and the portable code.
TEST(Sha256, StandardVectors) {
  for (bool portable : {false, true}) {
    vrel::sha256ForcePortable(portable);
    for (const Vector& v : kVectors)
      EXPECT_EQ(vrel::sha256Hex(v.input.data(), v.input.size()), v.digest)
          << v.name << (portable ? " (portable)" : "");
  }
  vrel::sha256ForcePortable(false);
}

TEST(Sha256, PiecewiseFeedingEqualsOneShot) {
  std::string data(1000000, 'a');
  // Piece sizes sit around the 64-byte block (63, 64, 65), with much smaller and larger ones too.
  // std::min cuts the last piece short.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u, 65536u}) {
    vrel::Sha256 h;
    for (size_t off = 0; off < data.size(); off += piece)
      h.update(data.data() + off, std::min(piece, data.size() - off));
    EXPECT_EQ(h.hex(), kVectors[4].digest) << "pieces of " << piece;
  }
}

// Lengths around the padding boundary (55/56 bytes leave no room for the length).
TEST(Sha256, PaddingBoundariesMatchOpenSsl) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(char(i * 37 + 11));
  for (size_t n = 0; n <= data.size(); ++n) {
    // Odd lengths run the portable code and even lengths the default path, so both cross the 55/56
    // boundary.
    vrel::sha256ForcePortable(n % 2 == 1);
    unsigned char ref[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), n, ref);
    uint8_t ours[32];
    vrel::Sha256 h;
    h.update(data.data(), n);
    h.digest(ours);
    EXPECT_EQ(0, memcmp(ref, ours, 32)) << "length " << n;
  }
  vrel::sha256ForcePortable(false);
}

}  // namespace
