/*
 * Unit tests that pin the exact single-precision results of the vector, matrix and noise helpers,
 * so any change in the order of float operations shows up as a failure. Float results are compared
 * with plain equality or by bit pattern wherever the expected value can be computed the same way
 * in the test. Matrices are read as column-major arrays, where index col * 4 + row holds each
 * entry.
 */
#include "math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "noise.h"

namespace {

using vrel::Mat4;
using vrel::Vec3;

// Comparing bit patterns tells 0.0f from -0.0f, which plain float equality treats as equal.
uint32_t bits(float f) {
  return std::bit_cast<uint32_t>(f);
}

TEST(Math, NormalizeOfTinyVectorIsExactlyZero) {
  // Lengths 0, 1e-7 and about 7.1e-7 must all give an exact zero vector, not NaN or a huge value.
  for (Vec3 v : {Vec3{0, 0, 0}, Vec3{1e-7f, 0, 0}, Vec3{0, -5e-7f, 5e-7f}}) {
    Vec3 n = vrel::normalize(v);
    EXPECT_TRUE(n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) << v.x << " " << v.y << " " << v.z;
  }
  Vec3 n = vrel::normalize(Vec3{3, 0, 4});
  // Written as multiplication by the reciprocal of the length 5, which can differ in the last bit
  // from 3 / 5.
  EXPECT_EQ(n.x, 3.0f * (1.0f / 5.0f));
  EXPECT_EQ(n.z, 4.0f * (1.0f / 5.0f));
}

TEST(Math, CrossDotLerp) {
  Vec3 c = vrel::cross(Vec3{1, 0, 0}, Vec3{0, 1, 0});
  EXPECT_TRUE(c == (Vec3{0, 0, 1}));
  EXPECT_EQ(vrel::dot(Vec3{1, 2, 3}, Vec3{4, 5, 6}), 32.0f);
  Vec3 l = vrel::lerp(Vec3{0, 10, -2}, Vec3{4, 20, 2}, 0.25f);
  EXPECT_TRUE(l == (Vec3{1, 12.5f, -1}));
}

TEST(Math, PerspectiveIsReversedDepth) {
  Mat4 p = vrel::perspective(1.2f, 16.0f / 9.0f, 0.2f, 60000.0f);
  // Reversed depth puts near / (far - near) in m[10], here 0.2 / 59999.8.
  EXPECT_EQ(p.m[10], 0.2f / (60000.0f - 0.2f));
  EXPECT_FLOAT_EQ(p.m[10], 0.0000033333445f);
  EXPECT_FLOAT_EQ(p.m[14], 0.20000066f);
  EXPECT_EQ(p.m[11], -1.0f);
  EXPECT_EQ(p.m[15], 0.0f);
  // The focal scale is 1 / tan(fovy / 2); m[0] also divides it by the aspect ratio.
  float f = 1.0f / std::tan(0.6f);
  EXPECT_EQ(p.m[5], f);
  EXPECT_EQ(p.m[0], f / (16.0f / 9.0f));
  Mat4 q = vrel::perspectiveReversedZ(1.2f, 16.0f / 9.0f, 0.2f, 60000.0f);
  // Both entry points must build bit-identical matrices.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bits(p.m[i]), bits(q.m[i])) << i;
  // A point on the near plane lands at depth 1, one on the far plane at depth 0.
  auto depth = [&](float z) { return (p.m[10] * z + p.m[14]) / (p.m[11] * z); };
  EXPECT_NEAR(depth(-0.2f), 1.0f, 1e-5f);
  EXPECT_NEAR(depth(-60000.0f), 0.0f, 1e-6f);
}

TEST(Math, LookAtDegenerateGivesZeroRowsNotNaN) {
  struct Case {
    Vec3 eye, center;
  } cases[] = {{{0, 0, 0}, {0, 10, 0}}, {{1, 2, 3}, {1, 2, 3}}};
  for (const Case& c : cases) {
    Mat4 m = vrel::lookAt(c.eye, c.center, Vec3{0, 1, 0});
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(std::isnan(m.m[i])) << i;
    // Rows 0 and 1 hold the side and up axes, which must collapse to exact zeros rather than NaN.
    for (int col = 0; col < 3; ++col) {
      EXPECT_EQ(m.m[col * 4 + 0], 0.0f);
      EXPECT_EQ(m.m[col * 4 + 1], 0.0f);
    }
  }
}

TEST(Math, LookAtMovesEyeToOriginLookingDownMinusZ) {
  Vec3 eye{3, 4, 5};
  Mat4 v = vrel::lookAt(eye, Vec3{3, 4, -5}, Vec3{0, 1, 0});
  // Multiplying by the identity must leave every entry unchanged.
  Mat4 t = v * Mat4::identity();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(t.m[i], v.m[i]) << i;
  // Column 3: (-dot(s, eye), -dot(u, eye), dot(f, eye), 1) with s = +x, u = +y, f = -z.
  EXPECT_EQ(v.m[12], -3.0f);
  EXPECT_EQ(v.m[13], -4.0f);
  EXPECT_EQ(v.m[14], -5.0f);
  // With forward (0, 0, -1), row 2 holds -forward, so m[10] is 1.
  EXPECT_EQ(v.m[10], 1.0f);
}

TEST(Math, MatrixProductIsColumnMajor) {
  Mat4 translate = Mat4::identity();
  translate.m[12] = 5.0f;
  Mat4 scale = Mat4::identity();
  scale.m[0] = 2.0f;
  // translate * scale scales first: the translation stays 5.
  EXPECT_EQ((translate * scale).m[12], 5.0f);
  // scale * translate scales the translation too.
  EXPECT_EQ((scale * translate).m[12], 10.0f);
}

TEST(Math, ViewForwardAxes) {
  Vec3 f = vrel::viewForward(0.0f, 0.0f);
  EXPECT_EQ(f.x, 0.0f);
  EXPECT_EQ(f.y, 0.0f);
  EXPECT_EQ(f.z, -1.0f);
  // At zero yaw and pitch, the view looks down -z.
  EXPECT_LT(vrel::viewForward(0.5f, 0.0f).x, 0.0f) << "positive yaw turns towards -x";
  EXPECT_GT(vrel::viewForward(0.0f, 0.3f).y, 0.0f) << "positive pitch looks up";
  EXPECT_NEAR(vrel::length(vrel::viewForward(1.0f, -0.7f)), 1.0f, 1e-6f);
}

// Expected values follow the written steps in single precision, done by hand.
TEST(Noise, HashValues) {
  EXPECT_EQ(vrel::noise::hash(0, 0, 0), 0u);
  // Pins exact outputs for negative coordinates and large seeds.
  EXPECT_EQ(vrel::noise::hash(1, 0, 0), 0xe9e294b5u);
  EXPECT_EQ(vrel::noise::hash(-5, 7, 0xC0DE), 0x386a1aa4u);
  EXPECT_EQ(vrel::noise::hash(123456, -987654, 0xDEADBEEF), 0xf2a587a2u);
}

TEST(Noise, UnitAndFade) {
  EXPECT_EQ(vrel::noise::unit(0), -1.0f);
  // 8388608 is 2^23, so unit maps the full 32-bit range onto [-1, 1) in steps of 2^-23.
  EXPECT_EQ(vrel::noise::unit(0xFFFFFFFFu), 1.0f - 1.0f / 8388608.0f);
  EXPECT_EQ(vrel::noise::fade(0.0f), 0.0f);
  EXPECT_EQ(vrel::noise::fade(0.5f), 0.5f);
  EXPECT_EQ(vrel::noise::fade(1.0f), 1.0f);
}

TEST(Noise, ValueAtLatticeAndFloor) {
  using vrel::noise::hash;
  using vrel::noise::unit;
  using vrel::noise::value;
  // At a lattice point, the value equals the corner's own unit hash.
  EXPECT_EQ(value(3.0f, -2.0f, 81), unit(hash(3, -2, 81)));
  // x = -0.5 lies in cell -1 (floor, not truncation): halfway between corners -1 and 0.
  float a = unit(hash(-1, 0, 81));
  float b = unit(hash(0, 0, 81));
  // fade(0.5) is 0.5, so the interpolation weight here is exactly one half.
  EXPECT_EQ(value(-0.5f, 0.0f, 81), a + (b - a) * 0.5f);
  EXPECT_EQ(bits(value(-0.5f, 0.0f, 81)), bits(0.22076362371444702f));
  EXPECT_EQ(bits(value(0.3f, 0.7f, 7)), 0x3e0db1a0u);
}

TEST(Noise, NonFiniteInputIsDefined) {
  float inf = std::numeric_limits<float>::infinity();
  float nan = std::numeric_limits<float>::quiet_NaN();
  // 3e38 floors far outside the int range, while NaN and the infinities have no cell at all.
  for (float x : {nan, inf, -inf, 3e38f}) {
    float v = vrel::noise::value(x, 1.0f, 5);
    EXPECT_TRUE(std::isnan(v) || (v >= -1.0f && v < 1.0f)) << x;
  }
}

}  // namespace
