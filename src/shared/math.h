#pragma once
// Vector and matrix maths. Module headers are included with quotes only, so this
// name never hides the C library's <math.h>.
#include <cmath>

namespace vrel {

// A point or direction in metres; y is up, the ground plane is x/z.
struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

inline Vec3 operator+(Vec3 a, Vec3 b) {
  return Vec3{a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3 operator-(Vec3 a, Vec3 b) {
  return Vec3{a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3 operator-(Vec3 a) {
  return Vec3{-a.x, -a.y, -a.z};
}
inline Vec3 operator*(Vec3 v, float s) {
  return Vec3{v.x * s, v.y * s, v.z * s};
}
inline Vec3& operator+=(Vec3& a, Vec3 b) {
  return a = a + b;
}
inline Vec3& operator-=(Vec3& a, Vec3 b) {
  return a = a - b;
}
inline Vec3& operator*=(Vec3& a, float s) {
  return a = a * s;
}
inline bool operator==(Vec3 a, Vec3 b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Summed left to right; every caller on client and server must see the same bits.
inline float dot(Vec3 a, Vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(Vec3 a, Vec3 b) {
  return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(Vec3 a) {
  return std::sqrt(dot(a, a));
}
// Unit vector, or exactly (0, 0, 0) for anything shorter than 1e-6 (never NaN).
inline Vec3 normalize(Vec3 a) {
  float l = length(a);
  if (l > 0.000001f) {
    float inv = 1.0f / l;
    return Vec3{a.x * inv, a.y * inv, a.z * inv};
  }
  return Vec3{0.0f, 0.0f, 0.0f};
}
inline Vec3 lerp(Vec3 a, Vec3 b, float t) {
  return a + (b - a) * t;
}

// Column-major 4x4: row r, column c is m[c * 4 + r]; vectors are columns (M * v).
struct Mat4 {
  float m[16] = {};

  static Mat4 identity() {
    Mat4 r;
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
    return r;
  }
};

// Ordinary matrix product, each element accumulated in k order.
Mat4 operator*(const Mat4& a, const Mat4& b);

// Reversed-depth projection: clip depth 1 at the near plane, 0 at the far plane.
Mat4 perspective(float fovyRad, float aspect, float zn, float zf);
inline Mat4 perspectiveReversedZ(float fovyRad, float aspect, float zn, float zf) {
  return perspective(fovyRad, aspect, zn, zf);
}

// View matrix looking from eye at center; degenerate inputs give zero rows, never NaN.
Mat4 lookAt(Vec3 eye, Vec3 center, Vec3 up);

// Unit view direction: yaw 0 / pitch 0 looks along -z, positive yaw turns to -x,
// positive pitch looks up.
Vec3 viewForward(float yaw, float pitch);

}  // namespace vrel

