/*
 * Implements the matrix and view helpers: a column-major product, a reversed-depth projection, a
 * look-at view matrix and a yaw/pitch view direction, each built in a zero-initialised Mat4 or a
 * new Vec3.
 */
#include "math.h"

namespace vrel {

Mat4 operator*(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      // Accumulated in k order, starting from the k = 0 term.
      float s = a.m[0 * 4 + row] * b.m[c * 4 + 0];
      s = s + a.m[1 * 4 + row] * b.m[c * 4 + 1];
      s = s + a.m[2 * 4 + row] * b.m[c * 4 + 2];
      s = s + a.m[3 * 4 + row] * b.m[c * 4 + 3];
      r.m[c * 4 + row] = s;
    }
  }
  return r;
}

Mat4 perspective(float fovyRad, float aspect, float zn, float zf) {
  Mat4 r;
  float f = 1.0f / std::tan(fovyRad * 0.5f);
  r.m[0] = f / aspect;
  r.m[5] = f;
  // View depth z = -zn gives clip z = zn and clip w = zn, so depth 1; z = -zf gives clip z = 0, so
  // depth 0.
  r.m[10] = zn / (zf - zn);
  r.m[11] = -1.0f;
  r.m[14] = zf * zn / (zf - zn);
  return r;
}

Mat4 lookAt(Vec3 eye, Vec3 center, Vec3 up) {
  Vec3 f = normalize(center - eye);
  Vec3 s = normalize(cross(f, up));
  Vec3 u = cross(s, f);
  Mat4 r;
  r.m[0] = s.x;
  r.m[1] = u.x;
  r.m[2] = -f.x;
  r.m[3] = 0.0f;
  r.m[4] = s.y;
  r.m[5] = u.y;
  r.m[6] = -f.y;
  r.m[7] = 0.0f;
  r.m[8] = s.z;
  r.m[9] = u.z;
  r.m[10] = -f.z;
  r.m[11] = 0.0f;
  r.m[12] = -dot(s, eye);
  r.m[13] = -dot(u, eye);
  r.m[14] = dot(f, eye);
  r.m[15] = 1.0f;
  return r;
}

Vec3 viewForward(float yaw, float pitch) {
  float sy, cy, sp, cp;
  ::sincosf(yaw, &sy, &cy);
  ::sincosf(pitch, &sp, &cp);
  // Example: yaw pi/2 with pitch 0 gives (-1, 0, 0), turning towards -x.
  return Vec3{-sy * cp, sp, -cy * cp};
}

}  // namespace vrel
