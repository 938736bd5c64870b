/*
 * Builds a GlbModel from code. Builder owns the model plus a list of each joint's model-space rest
 * position, kept in step with model.joints, so joint() can store the offset from the parent as the
 * joint's translation. Every shape (box, tube, sphere, ring) breaks down into quad() and then
 * tri(). tri() appends three new flat-shaded vertices to the single primitive of its material. The
 * free key helpers turn angles, offsets and scales into Track keys for clips, with quatAxis making
 * the rotations.
 */
#include "meshkit.h"

#include <cmath>

namespace vrel::assetkit {

V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(V3 a, V3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
// Vectors shorter than 1e-12 come back as +y instead of dividing by almost zero, so a degenerate
// triangle gets the same normal as a default Vert rather than NaNs.
V3 normalized(V3 a) {
  float l = std::sqrt(dot(a, a));
  return l > 1e-12f ? a * (1.0f / l) : V3{0, 1, 0};
}

// Yaw of pi/2 gives c = 0, s = 1, so the model x axis maps to (0, 0, -1) and z maps to (1, 0, 0).
Frame yawFrame(float yaw) {
  float c = std::cos(yaw), s = std::sin(yaw);
  return {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
}

// Pitch of pi/2 sends the model y axis to (0, 0, 1) and z to (0, -1, 0); x is unchanged.
Frame pitchFrame(float pitch) {
  float c = std::cos(pitch), s = std::sin(pitch);
  return {{1, 0, 0}, {0, c, s}, {0, -s, c}};
}

// The axis is normalized first, so any non-zero length works. A zero axis turns about +y. Angle pi
// about (1, 0, 0) gives (1, 0, 0, 0).
void quatAxis(V3 axis, float angle, float q[4]) {
  V3 a = normalized(axis);
  float s = std::sin(angle * 0.5f);
  q[0] = a.x * s;
  q[1] = a.y * s;
  q[2] = a.z * s;
  q[3] = std::cos(angle * 0.5f);
}

// Linear search by name. A repeated name returns the first index and its png argument is ignored,
// so a material's image is fixed by whichever call adds it first.
int Builder::material(const std::string& name, const std::string& png) {
  for (size_t i = 0; i < model.materials.size(); ++i)
    if (model.materials[i].name == name) return static_cast<int>(i);
  model.materials.push_back({name, png});
  return static_cast<int>(model.materials.size() - 1);
}

// The parent must already have been added, because its rest position is read from at_. Example:
// parent at (0, 1, 0) and child at (0, 1.5, 0.2) store t = (0, 0.5, 0.2). Rotation stays identity,
// so summing t up the chain gives back `at`.
int Builder::joint(const std::string& name, int parent, V3 at, float restScale) {
  Joint j;
  j.name = name;
  j.parent = parent;
  V3 base = parent >= 0 ? at_[static_cast<size_t>(parent)] : V3{};
  V3 t = at - base;
  j.t[0] = t.x;
  j.t[1] = t.y;
  j.t[2] = t.z;
  j.s[0] = j.s[1] = j.s[2] = restScale;
  model.joints.push_back(j);
  at_.push_back(at);
  return static_cast<int>(model.joints.size() - 1);
}

// Keeps one primitive per material index. The returned reference is invalidated when a later call
// adds a primitive for a new material.
Primitive& Builder::prim(int mat) {
  for (Primitive& p : model.prims)
    if (p.material == mat) return p;
  model.prims.push_back({});
  model.prims.back().material = mat;
  return model.prims.back();
}

// The face normal comes from (b - a) x (c - a), so corners given counter-clockwise face the
// normal. Vertices are never shared and indices simply count up. A negative joint is stored as 0.
void Builder::tri(int mat, int joint, V3 a, V3 b, V3 c, const float uva[2], const float uvb[2],
                  const float uvc[2]) {
  V3 n = normalized(cross(b - a, c - a));
  Primitive& p = prim(mat);
  const V3* pts[3] = {&a, &b, &c};
  const float* uvs[3] = {uva, uvb, uvc};
  for (int i = 0; i < 3; ++i) {
    Vert v;
    v.p[0] = pts[i]->x;
    v.p[1] = pts[i]->y;
    v.p[2] = pts[i]->z;
    v.n[0] = n.x;
    v.n[1] = n.y;
    v.n[2] = n.z;
    v.uv[0] = uvs[i][0];
    v.uv[1] = uvs[i][1];
    v.joint = static_cast<uint16_t>(joint < 0 ? 0 : joint);
    p.indices.push_back(static_cast<uint32_t>(p.verts.size()));
    p.verts.push_back(v);
  }
}

// Splits along a-c. With the default uv, a = (0, 1), b = (1, 1), c = (1, 0), d = (0, 0).
void Builder::quad(int mat, int joint, V3 a, V3 b, V3 c, V3 d, float u0, float v0, float u1,
                   float v1) {
  const float ta[2] = {u0, v1}, tb[2] = {u1, v1}, tc[2] = {u1, v0}, td[2] = {u0, v0};
  tri(mat, joint, a, b, c, ta, tb, tc);
  tri(mat, joint, a, c, d, ta, tc, td);
}

void Builder::box(int mat, int joint, V3 c, V3 h, const Frame& f, float tile) {
  // Corner i takes +h on axis k when bit k of i is set.
  V3 p[8];
  for (int i = 0; i < 8; ++i) {
    V3 l{(i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z};
    p[i] = c + f.apply(l);
  }
  // With a tile size, uv spans the face's extent in repeats: a 2 x 1 face with tile 0.5 gets u
  // 0..4 and v 0..2. Without one, each face spans 0..1 once.
  auto uvq = [&](int a, int b, int cc, int d, float w, float hgt) {
    float su = tile > 0 ? w / tile : 1, sv = tile > 0 ? hgt / tile : 1;
    quad(mat, joint, p[a], p[b], p[cc], p[d], 0, 0, su, sv);
  };
  // Corner orders are chosen so each face winds outward. For +x, corners 1, 3, 7, 5 give a normal
  // of (4 h.y h.z, 0, 0).
  uvq(1, 3, 7, 5, 2 * h.z, 2 * h.y);  // +x
  uvq(4, 6, 2, 0, 2 * h.z, 2 * h.y);  // -x
  uvq(2, 6, 7, 3, 2 * h.x, 2 * h.z);  // +y
  uvq(0, 1, 5, 4, 2 * h.x, 2 * h.z);  // -y
  uvq(4, 5, 7, 6, 2 * h.x, 2 * h.y);  // +z
  uvq(1, 0, 2, 3, 2 * h.x, 2 * h.y);  // -z
}

// Fewer than 3 segments is raised to 3. The reference axis is chosen away from the tube axis so
// the cross product is never near zero; u and v then form a unit basis around the axis. With r1 <=
// 0, the side becomes triangles meeting at b. Caps are fans from the centre, added only where the
// radius is positive, and wound oppositely so each faces outward. Example: 4 segments with both
// radii positive give 8 side, 4 + 4 cap triangles.
void Builder::tube(int mat, int joint, V3 a, V3 b, float r0, float r1, int segs) {
  if (segs < 3) segs = 3;
  V3 ax = normalized(b - a);
  V3 ref = std::fabs(ax.y) < 0.9f ? V3{0, 1, 0} : V3{1, 0, 0};
  V3 u = normalized(cross(ax, ref)), v = cross(ax, u);
  const float kTwoPi = 6.2831853f;
  for (int i = 0; i < segs; ++i) {
    float t0 = kTwoPi * static_cast<float>(i) / static_cast<float>(segs);
    float t1 = kTwoPi * static_cast<float>(i + 1) / static_cast<float>(segs);
    V3 d0 = u * std::cos(t0) + v * std::sin(t0), d1 = u * std::cos(t1) + v * std::sin(t1);
    float s0 = static_cast<float>(i) / static_cast<float>(segs),
          s1 = static_cast<float>(i + 1) / static_cast<float>(segs);
    V3 a0 = a + d0 * r0, a1 = a + d1 * r0, b0 = b + d0 * r1, b1 = b + d1 * r1;
    if (r1 > 0)
      quad(mat, joint, a0, a1, b1, b0, s0, 0, s1, 1);
    else {
      const float ua[2] = {s0, 1}, ub[2] = {s1, 1}, uc[2] = {(s0 + s1) * 0.5f, 0};
      tri(mat, joint, a0, a1, b, ua, ub, uc);
    }
    const float m[2] = {0.5f, 0.5f},
                e0[2] = {0.5f + 0.5f * std::cos(t0), 0.5f + 0.5f * std::sin(t0)},
                e1[2] = {0.5f + 0.5f * std::cos(t1), 0.5f + 0.5f * std::sin(t1)};
    if (r0 > 0) tri(mat, joint, a, a1, a0, m, e1, e0);
    if (r1 > 0) tri(mat, joint, b, b0, b1, m, e0, e1);
  }
}

// ph runs from 0 (top, c.y + r.y) to pi (bottom). In the first band a and b both sit at the top
// pole, and in the last band cc and d sit at the bottom pole, so those degenerate triangles are
// skipped. Example: 8 segs and 4 rings give 8 * 6 = 48 triangles.
void Builder::sphere(int mat, int joint, V3 c, V3 r, int segs, int rings) {
  if (segs < 3) segs = 3;
  if (rings < 2) rings = 2;
  const float kPi = 3.14159265f;
  auto pt = [&](int i, int k) {
    float th = 2 * kPi * static_cast<float>(i) / static_cast<float>(segs);
    float ph = kPi * static_cast<float>(k) / static_cast<float>(rings);
    return c + V3{r.x * std::sin(ph) * std::cos(th), r.y * std::cos(ph),
                  r.z * std::sin(ph) * std::sin(th)};
  };
  for (int k = 0; k < rings; ++k)
    for (int i = 0; i < segs; ++i) {
      float u0 = static_cast<float>(i) / static_cast<float>(segs),
            u1 = static_cast<float>(i + 1) / static_cast<float>(segs);
      float v0 = static_cast<float>(k) / static_cast<float>(rings),
            v1 = static_cast<float>(k + 1) / static_cast<float>(rings);
      V3 a = pt(i, k), b = pt(i + 1, k), cc = pt(i + 1, k + 1), d = pt(i, k + 1);
      const float ta[2] = {u0, v0}, tb[2] = {u1, v0}, tc[2] = {u1, v1}, td[2] = {u0, v1};
      if (k > 0) tri(mat, joint, a, b, cc, ta, tb, tc);
      if (k < rings - 1) tri(mat, joint, a, cc, d, ta, tc, td);
    }
}

// Points lie in the frame's x-z plane. Each segment is emitted twice with opposite winding, so
// both sides have a front face and normal.
void Builder::ring(int mat, int joint, V3 c, float r0, float r1, int segs, const Frame& f) {
  if (segs < 3) segs = 3;
  const float kTwoPi = 6.2831853f;
  for (int i = 0; i < segs; ++i) {
    float t0 = kTwoPi * static_cast<float>(i) / static_cast<float>(segs);
    float t1 = kTwoPi * static_cast<float>(i + 1) / static_cast<float>(segs);
    V3 i0 = c + f.apply({r0 * std::cos(t0), 0, r0 * std::sin(t0)});
    V3 i1 = c + f.apply({r0 * std::cos(t1), 0, r0 * std::sin(t1)});
    V3 o0 = c + f.apply({r1 * std::cos(t0), 0, r1 * std::sin(t0)});
    V3 o1 = c + f.apply({r1 * std::cos(t1), 0, r1 * std::sin(t1)});
    float s0 = static_cast<float>(i) / static_cast<float>(segs),
          s1 = static_cast<float>(i + 1) / static_cast<float>(segs);
    quad(mat, joint, i0, o0, o1, i1, s0, 0, s1, 1);
    quad(mat, joint, i0, i1, o1, o0, s0, 0, s1, 1);
  }
}

// Positions only, read through the indices in primitive order. One box gives 12 triangles, so 108
// floats.
std::vector<float> Builder::triangles() const {
  std::vector<float> out;
  for (const Primitive& p : model.prims)
    for (uint32_t i : p.indices) out.insert(out.end(), p.verts[i].p, p.verts[i].p + 3);
  return out;
}

// One key per angle, paired with times by position, so angles should be as long as times.
Track rotKeys(int joint, V3 axis, const std::vector<float>& times,
              const std::vector<float>& angles) {
  Track t;
  t.joint = joint;
  t.times = times;
  for (float a : angles) {
    float q[4];
    quatAxis(axis, a, q);
    t.rot.insert(t.rot.end(), q, q + 4);
  }
  return t;
}

// Each key is rest plus its offset: rest (0, 0.5, 0) with offset (0, 0.1, 0) gives (0, 0.6, 0). A
// zero offset reproduces the rest translation.
Track transKeys(int joint, V3 rest, const std::vector<float>& times,
                const std::vector<V3>& offsets) {
  Track t;
  t.joint = joint;
  t.times = times;
  for (V3 o : offsets) t.trans.insert(t.trans.end(), {rest.x + o.x, rest.y + o.y, rest.z + o.z});
  return t;
}

// The scale is uniform on all three axes. A key of 0 hides the joint's parts, as restScale 0 does.
Track scaleKeys(int joint, const std::vector<float>& times, const std::vector<float>& scales) {
  Track t;
  t.joint = joint;
  t.times = times;
  for (float s : scales) t.scale.insert(t.scale.end(), {s, s, s});
  return t;
}

// Rotation and translation share one times list. Scale is left empty.
Track poseKeys(int joint, V3 rest, V3 axis, const std::vector<float>& times,
               const std::vector<float>& angles, const std::vector<V3>& offsets) {
  Track t = rotKeys(joint, axis, times, angles);
  Track tr = transKeys(joint, rest, times, offsets);
  t.trans = tr.trans;
  return t;
}

}  // namespace vrel::assetkit
