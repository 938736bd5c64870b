#include "render/models.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "render/textures.h"

namespace vrel {

Models g_models;
Models g_interiors;

namespace {

// Key values kept by all models of one set together (128 MB).
constexpr size_t kMaxSetKeyFloats = 1u << 25;
constexpr Vec3 kSun{0.39950094f, 0.7990019f, 0.44943854f};  // same sun as the terrain

std::vector<Vertex>* g_alphaSink = nullptr;
std::vector<Vertex>* g_additiveSink = nullptr;

// Rotation matrix of a unit quaternion times diag(s), row by row.
void quatScaleMatrix(const float q[4], const float s[3], float r[9]) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  r[0] = (1 - 2 * (y * y + z * z)) * s[0];
  r[1] = 2 * (x * y - z * w) * s[1];
  r[2] = 2 * (x * z + y * w) * s[2];
  r[3] = 2 * (x * y + z * w) * s[0];
  r[4] = (1 - 2 * (x * x + z * z)) * s[1];
  r[5] = 2 * (y * z - x * w) * s[2];
  r[6] = 2 * (x * z - y * w) * s[0];
  r[7] = 2 * (y * z + x * w) * s[1];
  r[8] = (1 - 2 * (x * x + y * y)) * s[2];
}

struct LocalPose {
  float t[3];
  float q[4];
  float s[3];
};

// Samples one clip at time into the joints' local poses, channel by channel.
void sampleClip(const Clip& c, float time, std::vector<LocalPose>& local) {
  if (c.duration > 1e-6f) {
    time = c.cyclic ? std::fmod(std::max(time, 0.0f), c.duration)
                    : std::clamp(time, 0.0f, c.duration);
  }
  for (const Track& tr : c.tracks) {
    if (tr.joint < 0 || size_t(tr.joint) >= local.size() || tr.times.empty()) continue;
    const size_t last = tr.times.size() - 1;
    // The last key at or before time (0 before the first key).
    size_t i = size_t(std::upper_bound(tr.times.begin(), tr.times.end(), time) - tr.times.begin());
    i = i > 0 ? i - 1 : 0;
    const size_t j = std::min(i + 1, last);
    const float span = tr.times[j] - tr.times[i];
    const float f = span > 1e-6f ? std::clamp((time - tr.times[i]) / span, 0.0f, 1.0f) : 0.0f;
    LocalPose& lp = local[size_t(tr.joint)];
    if (tr.trans.size() >= (j + 1) * 3) {
      for (int k = 0; k < 3; ++k) {
        const float a = tr.trans[i * 3 + k], b = tr.trans[j * 3 + k];
        lp.t[k] = a + (b - a) * f;
      }
    }
    if (tr.rot.size() >= (j + 1) * 4) {
      const float* a = &tr.rot[i * 4];
      const float* b = &tr.rot[j * 4];
      const float d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
      const float sgn = d < 0 ? -1.0f : 1.0f;
      float q[4];
      for (int k = 0; k < 4; ++k) q[k] = (1 - f) * a[k] + f * sgn * b[k];
      const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      if (len > 1e-6f)
        for (float& v : q) v /= len;
      std::copy(q, q + 4, lp.q);
    }
    if (tr.scale.size() >= (i + 1) * 3) std::copy(&tr.scale[i * 3], &tr.scale[i * 3] + 3, lp.s);
  }
}

}  // namespace

SkinMat mulSkin(const SkinMat& a, const SkinMat& b) {
  SkinMat out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      out.r[r * 3 + c] =
          a.r[r * 3 + 0] * b.r[0 * 3 + c] + a.r[r * 3 + 1] * b.r[1 * 3 + c] +
          a.r[r * 3 + 2] * b.r[2 * 3 + c];
    out.t[r] = a.r[r * 3 + 0] * b.t[0] + a.r[r * 3 + 1] * b.t[1] + a.r[r * 3 + 2] * b.t[2] + a.t[r];
  }
  return out;
}

bool Models::addFromMemory(const std::string& name, const unsigned char* data, size_t size,
                           const TextureUpload* upload, std::string& error) {
  // Key data the rest of the set leaves over for this model.
  size_t setKeys = 0;
  for (const auto& [other, model] : models_)
    if (other != name) setKeys += keyFloats(model);
  Model m;
  if (!loadGlb(data, size, upload, layers_, kMaxSetKeyFloats - std::min(kMaxSetKeyFloats, setKeys),
               m, error))
    return false;
  models_[name] = std::move(m);
  return true;
}

bool Models::loadFile(const std::string& path, const std::string& name, Renderer* renderer) {
  std::string error;
  std::vector<unsigned char> data;
  if (readModelFile(path, data, error)) {
    TextureUpload upload = [renderer](const unsigned char* rgba, int w, int h) {
      return renderer->addTexture(rgba, w, h);
    };
    if (addFromMemory(name, data.data(), data.size(), renderer ? &upload : nullptr, error))
      return true;
  }
  printf("[client] model %s rejected: %s\n", path.c_str(), error.c_str());
  return false;
}

size_t Models::load(const std::vector<std::string>& candidates, Renderer* renderer) {
  for (const std::string& dir : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (it->is_regular_file(fe) && it->path().extension() == ".glb") files.push_back(it->path());
    }
    // Name order, so the first file of a shared texture stem is always the same one.
    std::sort(files.begin(), files.end());
    size_t n = 0;
    for (const std::filesystem::path& f : files)
      if (loadFile(f.string(), f.stem().string(), renderer)) ++n;
    if (n > 0) {
      dir_ = dir;
      return n;
    }
  }
  return 0;
}

size_t Models::loadNamed(const std::vector<std::string>& candidates,
                         const std::vector<std::string>& names, Renderer* renderer) {
  for (const std::string& dir : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    size_t n = 0;
    for (const std::string& name : names) {
      // A name is a file name, never a path.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        continue;
      if (models_.count(name)) continue;
      const std::string path = dir + "/" + name + ".glb";
      if (!std::filesystem::exists(path, ec)) continue;
      if (loadFile(path, name, renderer)) ++n;
    }
    if (n > 0) {
      dir_ = dir;
      return n;
    }
  }
  return 0;
}

const Model* Models::find(const std::string& name) const {
  auto it = models_.find(name);
  return it == models_.end() ? nullptr : &it->second;
}

std::vector<std::string> Models::names() const {
  std::vector<std::string> out;
  for (const auto& [name, m] : models_) out.push_back(name);
  return out;
}

std::vector<std::string> Models::layerNames() const {
  std::vector<std::string> out;
  for (const auto& [key, v] : layers_)
    if (key.empty() || key[0] != '#') out.push_back(key);
  return out;
}

int Models::layerOf(const std::string& key) const {
  auto it = layers_.find(key);
  return it == layers_.end() ? -1 : it->second;
}

int Models::addSkin(const std::string& name, const std::string& pngPath, Renderer& renderer) {
  auto it = layers_.find(name);
  if (it != layers_.end()) return it->second;
  Image img;
  int tile = -1;
  if (loadPng(pngPath, img)) tile = renderer.addTexture(img.rgba.data(), img.w, img.h);
  layers_[name] = tile;
  return tile;
}

std::vector<SkinMat> poseMatrices(const Model& m, const std::vector<PoseLayer>& layers) {
  const std::vector<Joint>& joints = m.skel.joints;
  const size_t n = joints.size();
  std::vector<SkinMat> out(n);
  if (n == 0) return out;
  // Scratch kept between calls: a frame poses dozens of figures.
  thread_local std::vector<LocalPose> local;
  thread_local std::vector<SkinMat> world;
  thread_local std::vector<uint8_t> done;
  thread_local std::vector<size_t> chain;
  local.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::copy(joints[i].t, joints[i].t + 3, local[i].t);
    std::copy(joints[i].q, joints[i].q + 4, local[i].q);
    std::copy(joints[i].s, joints[i].s + 3, local[i].s);
  }
  for (const PoseLayer& l : layers) {
    if (l.clip < 0 || size_t(l.clip) >= m.skel.clips.size()) continue;
    sampleClip(m.skel.clips[size_t(l.clip)], l.time, local);
  }
  // World transforms, parents first: each joint once, walking up to the first
  // computed ancestor. A parent index out of range, or one that leads back to
  // the joint (rejected at load, but a model can be built by hand), counts as a root.
  world.resize(n);
  done.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    chain.clear();
    size_t j = i;
    while (!done[j] && chain.size() <= n) {
      chain.push_back(j);
      const int p = joints[j].parent;
      if (p < 0 || size_t(p) >= n) break;
      j = size_t(p);
    }
    for (size_t k = chain.size(); k-- > 0;) {
      const size_t c = chain[k];
      if (done[c]) continue;
      SkinMat lm;
      quatScaleMatrix(local[c].q, local[c].s, lm.r);
      std::copy(local[c].t, local[c].t + 3, lm.t);
      const int p = joints[c].parent;
      world[c] = (p >= 0 && size_t(p) < n && done[size_t(p)]) ? mulSkin(world[size_t(p)], lm) : lm;
      done[c] = 1;
    }
  }
  for (size_t i = 0; i < n; ++i) out[i] = mulSkin(world[i], joints[i].inverseBind);
  return out;
}

void setTranslucentSinks(std::vector<Vertex>* alpha, std::vector<Vertex>* additive) {
  g_alphaSink = alpha;
  g_additiveSink = additive;
}

namespace {

// One joint's whole placement for a draw: model space straight to world space
// (pose, scale, axes and position in one 3 x 4 transform) and the sun turned
// back into the joint's model space, so that each corner costs one transform
// and one dot product.
struct Placement {
  float m[9];   // row by row
  float t[3];
  float sun[3];  // sun direction in the corner's own frame
};

Placement placement(const SkinMat& s, Vec3 at, Vec3 ax, Vec3 ay, Vec3 az, float scale) {
  const float a[3][3] = {{ax.x, ay.x, az.x}, {ax.y, ay.y, az.y}, {ax.z, ay.z, az.z}};  // axes as columns
  Placement p;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      p.m[r * 3 + c] = scale * (a[r][0] * s.r[c] + a[r][1] * s.r[3 + c] + a[r][2] * s.r[6 + c]);
    p.t[r] = (&at.x)[r] + scale * (a[r][0] * s.t[0] + a[r][1] * s.t[1] + a[r][2] * s.t[2]);
  }
  const float local[3] = {dot(ax, kSun), dot(ay, kSun), dot(az, kSun)};
  for (int c = 0; c < 3; ++c)
    p.sun[c] = s.r[c] * local[0] + s.r[3 + c] * local[1] + s.r[6 + c] * local[2];
  return p;
}

}  // namespace

void drawModel(std::vector<Vertex>& out, const Model& m, Vec3 at, Vec3 ax, Vec3 ay, Vec3 az,
               float scale, int swapFrom, int swapTo, const std::vector<SkinMat>* pose) {
  // Placements per pose joint, and one more, last, for corners the pose does not reach.
  const size_t joints = pose ? pose->size() : 0;
  thread_local std::vector<Placement> places;
  places.resize(joints + 1);
  for (size_t j = 0; j < joints; ++j) places[j] = placement((*pose)[j], at, ax, ay, az, scale);
  places[joints] = placement(SkinMat{}, at, ax, ay, az, scale);

  // Translucent corners are held back and appended after the loop, so that a
  // sink may even be the opaque list itself.
  thread_local std::vector<std::pair<std::vector<Vertex>*, Vertex>> held;
  held.clear();
  const size_t first = out.size();
  out.resize(first + m.verts.size());
  Vertex* o = out.data() + first;
  for (const ModelVert& v : m.verts) {
    const Placement& pl = places[v.joint < joints ? v.joint : joints];
    Vertex w{pl.m[0] * v.p.x + pl.m[1] * v.p.y + pl.m[2] * v.p.z + pl.t[0],
             pl.m[3] * v.p.x + pl.m[4] * v.p.y + pl.m[5] * v.p.z + pl.t[1],
             pl.m[6] * v.p.x + pl.m[7] * v.p.y + pl.m[8] * v.p.z + pl.t[2],
             0, 0, 0, 255, 0.0f, 0.0f, kLayerFlat};
    // Two-sided: a face lit from behind is as bright as from the front.
    const float shade =
        std::fabs(v.n.x * pl.sun[0] + v.n.y * pl.sun[1] + v.n.z * pl.sun[2]) * 0.55f + 0.45f;
    if (v.layer < 0) {
      w.r = uint8_t(std::min(255.0f, float(v.r) * shade * 1.25f));
      w.g = uint8_t(std::min(255.0f, float(v.g) * shade * 1.25f));
      w.b = uint8_t(std::min(255.0f, float(v.b) * shade * 1.25f));
      *o++ = w;
      continue;
    }
    const uint8_t k = uint8_t(std::min(255.0f, shade * 255.0f));
    const int tile = (v.layer == swapFrom && swapTo >= 0) ? swapTo : v.layer;
    w.r = w.g = w.b = k;
    w.u = v.u;
    w.v = v.v;
    w.layer = float(tile);
    std::vector<Vertex>* sink = v.blend == 2 ? g_additiveSink : v.blend != 0 ? g_alphaSink : nullptr;
    if (!sink) {
      *o++ = w;
      continue;
    }
    w.layer = float(tile) + kLayerTranslucent;
    if (v.blend == 3) w.a = 110;
    if (v.blend == 2) w.r = w.g = w.b = 255;
    held.emplace_back(sink, w);
  }
  out.resize(size_t(o - out.data()));
  for (const auto& [sink, w] : held) sink->push_back(w);
}

void drawModelYaw(std::vector<Vertex>& out, const Model& m, Vec3 at, float yaw, float scale,
                  int swapFrom, int swapTo, const std::vector<SkinMat>* pose) {
  const float c = std::cos(yaw), s = std::sin(yaw);
  drawModel(out, m, at, Vec3{c, 0, -s}, Vec3{0, 1, 0}, Vec3{s, 0, c}, scale, swapFrom, swapTo, pose);
}

}  // namespace vrel
