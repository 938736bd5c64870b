#pragma once
// Building game models from code: boxes, cylinders, cones and spheres placed in
// model space, each bound rigidly to one joint and drawn with one material, plus
// the key-frame helpers that clips are made of.
#include <string>
#include <vector>

#include "glb.h"

namespace vrel::assetkit {

struct V3 {
  float x = 0, y = 0, z = 0;
};
inline V3 operator+(V3 a, V3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline V3 operator-(V3 a, V3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 operator*(V3 a, float s) {
  return {a.x * s, a.y * s, a.z * s};
}
V3 cross(V3 a, V3 b);
float dot(V3 a, V3 b);
V3 normalized(V3 a);

// An orientation as three axis vectors: model point p maps to x·p.x + y·p.y + z·p.z.
struct Frame {
  V3 x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
  V3 apply(V3 p) const { return x * p.x + y * p.y + z * p.z; }
};
Frame yawFrame(float yaw);      // turned about +y
Frame pitchFrame(float pitch);  // turned about +x

// Quaternion (x, y, z, w) of a turn by `angle` radians about the unit axis.
void quatAxis(V3 axis, float angle, float q[4]);

class Builder {
 public:
  GlbModel model;

  // Index of the material with this name, adding it (with its PNG) the first time.
  int material(const std::string& name, const std::string& png = {});
  // Adds a joint whose rest position is `at` in model space; returns its index.
  // `restScale` 0 hides the joint's parts until a clip scales them up.
  int joint(const std::string& name, int parent, V3 at, float restScale = 1);

  void tri(int mat, int joint, V3 a, V3 b, V3 c, const float uva[2], const float uvb[2],
           const float uvc[2]);
  // A quad a-b-c-d (counter-clockwise seen from its front) with uv from the corners.
  void quad(int mat, int joint, V3 a, V3 b, V3 c, V3 d, float u0 = 0, float v0 = 0, float u1 = 1,
            float v1 = 1);
  // A box of half extents `half` around `c`, turned by `f`; `tile` metres per texture repeat.
  void box(int mat, int joint, V3 c, V3 half, const Frame& f = {}, float tile = 0);
  // A tube from `a` to `b` with radii r0 at a and r1 at b (a cone when r1 is 0), capped.
  void tube(int mat, int joint, V3 a, V3 b, float r0, float r1, int segs);
  // An ellipsoid of radii r around c.
  void sphere(int mat, int joint, V3 c, V3 r, int segs, int rings);
  // A flat ring in the plane through c with normal +y of `f`, between radii r0 and r1, two-sided.
  void ring(int mat, int joint, V3 c, float r0, float r1, int segs, const Frame& f = {});

  // Every triangle of the model's primitives as 9 floats each (for collision).
  std::vector<float> triangles() const;
  // Model-space rest position of a joint.
  V3 jointAt(int j) const { return at_[static_cast<size_t>(j)]; }

 private:
  Primitive& prim(int mat);
  std::vector<V3> at_;
};

// Key-frame helpers. Angles in radians, times in seconds.
Track rotKeys(int joint, V3 axis, const std::vector<float>& times,
              const std::vector<float>& angles);
Track transKeys(int joint, V3 rest, const std::vector<float>& times,
                const std::vector<V3>& offsets);
Track scaleKeys(int joint, const std::vector<float>& times, const std::vector<float>& scales);
// Joint rotation about `axis` and translation by offsets from its rest, in one track.
Track poseKeys(int joint, V3 rest, V3 axis, const std::vector<float>& times,
               const std::vector<float>& angles, const std::vector<V3>& offsets);

}  // namespace vrel::assetkit
