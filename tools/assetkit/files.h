#pragma once
// Output helpers of the asset tools: whole files written so that a reader never
// sees half of one, PNG encoding and the collision mesh format.
#include <cstdint>
#include <string>
#include <vector>

namespace vrel::assetkit {

// Writes `bytes` to `path` through a temporary file in the same directory and a
// rename, creating missing parent directories; the previous file stays in place
// when anything fails. On failure `error` says why.
bool writeFileAtomic(const std::string& path, const std::string& bytes, std::string& error);

// Reads a whole file of at most `maxBytes`; false (with `error`) when it cannot be
// read or is larger.
bool readFile(const std::string& path, std::string& out, size_t maxBytes, std::string& error);

// PNG bytes of an RGBA image (w × h × 4 bytes, rows top to bottom).
std::string encodePng(int w, int h, const std::vector<uint8_t>& rgba);

// The bytes of a collision mesh file: "VCOL", version 1, triangle count, then
// three float32 vertices (x, y, z) per triangle. `tri` holds 9 floats a triangle.
std::string encodeCollision(const std::vector<float>& tri);

inline constexpr uint32_t kMaxCollisionTriangles = 2000000;  // the loader's limit

}  // namespace vrel::assetkit
