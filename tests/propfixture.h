// Prop collision meshes written by tests themselves: the bytes of a ".col"
// file for a list of triangles, and a small room with a doorway to place,
// pick and walk through.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "math.h"

namespace vrel::test {

// Appends one quad (two triangles) a-b-c-d.
inline void quad(std::vector<Vec3>& tri, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
  for (Vec3 v : {a, b, c, a, c, d}) tri.push_back(v);
}

// A 10 x 10 m room, walls 6 m tall from 2 m below its origin, with a doorway
// 2.4 m wide and 4 m tall in the wall at +z (x from -1.2 to 1.2).
inline std::vector<Vec3> roomTriangles() {
  std::vector<Vec3> t;
  const float lo = -2.0f, hi = 4.0f, top = 2.0f;
  quad(t, {-5, lo, -5}, {5, lo, -5}, {5, hi, -5}, {-5, hi, -5});      // back
  quad(t, {-5, lo, -5}, {-5, lo, 5}, {-5, hi, 5}, {-5, hi, -5});      // left
  quad(t, {5, lo, -5}, {5, lo, 5}, {5, hi, 5}, {5, hi, -5});          // right
  quad(t, {-5, lo, 5}, {-1.2f, lo, 5}, {-1.2f, hi, 5}, {-5, hi, 5});  // front, left of the door
  quad(t, {1.2f, lo, 5}, {5, lo, 5}, {5, hi, 5}, {1.2f, hi, 5});      // front, right of the door
  quad(t, {-1.2f, top, 5}, {1.2f, top, 5}, {1.2f, hi, 5}, {-1.2f, hi, 5});  // over the door
  return t;
}

// The bytes of a collision file holding tri (three points a triangle).
inline std::string colFile(const std::vector<Vec3>& tri) {
  std::string s = "VCOL";
  auto u32 = [&s](uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  u32(1);
  u32(static_cast<uint32_t>(tri.size() / 3));
  for (Vec3 v : tri) {
    for (float f : {v.x, v.y, v.z}) {
      char b[4];
      std::memcpy(b, &f, 4);
      s.append(b, 4);
    }
  }
  return s;
}

}  // namespace vrel::test
