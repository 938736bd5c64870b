#include "render/models.h"

#define CGLTF_IMPLEMENTATION
#include <cgltf.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "render/textures.h"

namespace vrel {

Models g_models;
Models g_interiors;

namespace {

constexpr uintmax_t kMaxFileBytes = 128u << 20;  // no model of ours comes near this
constexpr size_t kMaxCorners = 1u << 21;         // de-indexed corners per model
constexpr size_t kMaxElements = 1u << 22;        // elements of one accessor
constexpr size_t kMaxJoints = 1024;              // far beyond any rig we draw
constexpr size_t kMaxChannels = 16384;           // animation channels of one model
// Key values read for one model (4 bytes each): at most this many, and never
// more than kKeysPerFileByte per byte of the file plus kKeySlack. A key value
// takes at least one byte of the file (a normalised byte component); the
// factor leaves room for key times shared by several joints' tracks.
constexpr size_t kMaxKeyFloats = 1u << 22;
constexpr size_t kKeysPerFileByte = 2;
constexpr size_t kKeySlack = 4096;
// Key values kept by all models of one set together (128 MB).
constexpr size_t kMaxSetKeyFloats = 1u << 25;
// Corners per byte of the file: every corner needs an index of at least one
// byte; the factor leaves room for an index list shared by two primitives.
constexpr size_t kCornersPerFileByte = 2;
constexpr float kMaxCoord = 1e6f;                // metres; beyond this a position is garbage
constexpr Vec3 kSun{0.39950094f, 0.7990019f, 0.44943854f};  // same sun as the terrain

std::vector<Vertex>* g_alphaSink = nullptr;
std::vector<Vertex>* g_additiveSink = nullptr;

// An accessor whose every element lies inside loaded buffer bytes, with at most
// `maxCount` elements of `components` floats or integers each. cgltf reads
// elements without range checks, so this is checked once before any read.
bool accessorOk(const cgltf_accessor* a, size_t components, size_t maxCount) {
  if (!a || a->is_sparse || a->count > maxCount) return false;
  if (cgltf_num_components(a->type) < components) return false;
  if (a->component_type == cgltf_component_type_invalid) return false;
  const cgltf_buffer_view* v = a->buffer_view;
  // glTF lets an accessor without a buffer view read as zeros, which would let
  // a few bytes of JSON claim millions of elements; our files never use it.
  if (!v) return a->count == 0;
  if (v->has_meshopt_compression || !v->buffer || !v->buffer->data) return false;
  if (v->offset > v->buffer->size || v->size > v->buffer->size - v->offset) return false;
  if (a->count == 0) return true;
  const size_t elem = cgltf_calc_size(a->type, a->component_type);
  if (elem == 0 || a->offset > v->size || elem > v->size - a->offset) return false;
  // Components are read in place: each must sit on its own size (as glTF demands).
  const size_t comp = cgltf_component_size(a->component_type);
  const uintptr_t first = reinterpret_cast<uintptr_t>(v->buffer->data) + v->offset + a->offset;
  if (comp == 0 || first % comp != 0 || a->stride % comp != 0) return false;
  // offset + stride * (count - 1) + elem <= size, without overflow.
  const size_t room = v->size - a->offset - elem;
  if (a->stride != 0 && (a->count - 1) > room / a->stride) return false;
  return true;
}

bool finite3(const float* f) {
  return std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]);
}

bool readFloats(const cgltf_accessor* a, size_t i, float* out, size_t n) {
  return cgltf_accessor_read_float(a, i, out, n) != 0;
}

// Key values one model may still read: every read is charged, including
// values that a later channel of the same joint and path replaces.
struct KeyBudget {
  size_t left = 0;
  bool take(size_t floats) {
    if (floats > left) return false;
    left -= floats;
    return true;
  }
};

// Reads all elements of an accessor of n floats each into out (replacing it),
// charged to the budget before anything is allocated.
bool readAll(const cgltf_accessor* a, size_t n, std::vector<float>& out, KeyBudget& budget) {
  if (!accessorOk(a, n, kMaxElements)) return false;
  if (!budget.take(a->count * n)) return false;
  out.resize(a->count * n);
  for (size_t i = 0; i < a->count; ++i) {
    if (!readFloats(a, i, out.data() + i * n, n)) return false;
    for (size_t k = 0; k < n; ++k)
      if (!std::isfinite(out[i * n + k])) return false;
  }
  return true;
}

// The skin joint index of a node, -1 when it is not a joint of the skin.
int jointOf(const cgltf_skin* skin, const cgltf_node* node) {
  if (!skin || !node) return -1;
  for (size_t i = 0; i < skin->joints_count; ++i)
    if (skin->joints[i] == node) return int(i);
  return -1;
}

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

// A tile for the material's stem: the stored one, or its base-colour image
// decoded, faint alpha brought up, uploaded, with its alpha class recorded.
int materialTile(std::map<std::string, int>& layers, const std::string& stem,
                 const cgltf_material* mat, const Models::TextureUpload& upload) {
  auto found = layers.find(stem);
  if (found != layers.end()) return found->second;
  int tile = -1;
  const cgltf_texture* tex = mat->has_pbr_metallic_roughness
                                 ? mat->pbr_metallic_roughness.base_color_texture.texture
                                 : nullptr;
  const cgltf_image* img = tex ? tex->image : nullptr;
  const cgltf_buffer_view* v = img ? img->buffer_view : nullptr;
  Image image;
  if (v && v->buffer && v->buffer->data && !v->has_meshopt_compression &&
      v->offset <= v->buffer->size && v->size <= v->buffer->size - v->offset &&
      decodePng(static_cast<const unsigned char*>(v->buffer->data) + v->offset, v->size, image)) {
    boostFaintAlpha(image.rgba);
    tile = upload(image.rgba.data(), image.w, image.h);
    layers["#alpha:" + stem] = alphaClass(image.rgba);
  }
  layers[stem] = tile;
  return tile;
}

// Everything of one parsed file that can be refused before it is used.
bool checkBuffers(const cgltf_data* d, size_t fileSize, std::string& error) {
  for (size_t i = 0; i < d->buffers_count; ++i) {
    // Our models carry their bytes in the binary chunk; a reference to another
    // file or an inline encoding would let a file name what we read or
    // allocate, so neither is followed.
    if (d->buffers[i].uri) {
      error = "buffer refers outside the file";
      return false;
    }
    if (d->buffers[i].size > fileSize) {
      error = "buffer larger than the file";
      return false;
    }
  }
  return true;
}

struct LoadError {
  std::string* text;
  bool fail(const char* why) {
    *text = why;
    return false;
  }
};

// Key values a model keeps, with each track's own bookkeeping counted as
// kTrackCost values, so a set's budget covers many small tracks as well.
constexpr size_t kTrackCost = 16;
size_t keyFloats(const Model& m) {
  size_t n = 0;
  for (const Clip& c : m.skel.clips)
    for (const Track& t : c.tracks)
      n += kTrackCost + t.times.size() + t.trans.size() + t.rot.size() + t.scale.size();
  return n;
}

bool buildSkeleton(const cgltf_data* d, Skeleton& skel, KeyBudget& keys, LoadError err) {
  if (d->skins_count == 0) return true;
  const cgltf_skin* skin = &d->skins[0];
  if (skin->joints_count > kMaxJoints) return err.fail("too many joints");
  const cgltf_accessor* ib = skin->inverse_bind_matrices;
  if (ib && (!accessorOk(ib, 16, kMaxJoints) || ib->count < skin->joints_count))
    return err.fail("bad inverse bind matrices");
  skel.joints.resize(skin->joints_count);
  for (size_t i = 0; i < skin->joints_count; ++i) {
    const cgltf_node* n = skin->joints[i];
    Joint& j = skel.joints[i];
    if (!n) return err.fail("missing joint node");
    j.parent = jointOf(skin, n->parent);
    if (n->name) j.name = n->name;
    if (n->has_translation) std::copy(n->translation, n->translation + 3, j.t);
    if (n->has_rotation) std::copy(n->rotation, n->rotation + 4, j.q);
    if (n->has_scale) std::copy(n->scale, n->scale + 3, j.s);
    if (!finite3(j.t) || !finite3(j.s) || !std::isfinite(j.q[0]) || !finite3(j.q + 1))
      return err.fail("non-finite joint");
    if (ib) {
      float m[16];
      if (!readFloats(ib, i, m, 16)) return err.fail("bad inverse bind matrices");
      for (float f : m)
        if (!std::isfinite(f)) return err.fail("non-finite inverse bind matrix");
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) j.inverseBind.r[r * 3 + c] = m[c * 4 + r];
      for (int r = 0; r < 3; ++r) j.inverseBind.t[r] = m[12 + r];
    }
  }
  // A parent chain longer than the joint count goes round in a circle.
  for (size_t i = 0; i < skel.joints.size(); ++i) {
    int p = skel.joints[i].parent;
    for (size_t steps = 0; p >= 0; ++steps) {
      if (steps > skel.joints.size()) return err.fail("joint parents form a cycle");
      p = skel.joints[size_t(p)].parent;
    }
  }
  const size_t animations = std::min<size_t>(d->animations_count, 4096);
  size_t channels = 0;
  for (size_t a = 0; a < animations; ++a) channels += d->animations[a].channels_count;
  if (channels > kMaxChannels) return err.fail("too many animation channels");
  for (size_t a = 0; a < animations; ++a) {
    const cgltf_animation& an = d->animations[a];
    Clip clip;
    parseClipName(an.name ? an.name : "", clip.name, clip.cyclic);
    for (size_t c = 0; c < an.channels_count; ++c) {
      const cgltf_animation_channel& ch = an.channels[c];
      const int joint = jointOf(skin, ch.target_node);
      // Root joints place the whole figure; the game moves figures itself.
      if (joint < 0 || skel.joints[size_t(joint)].parent < 0 || !ch.sampler) continue;
      std::vector<float>* dest = nullptr;
      size_t n = 0;
      Track* track = nullptr;
      for (Track& t : clip.tracks)
        if (t.joint == joint) track = &t;
      if (!track) {
        if (!keys.take(kTrackCost)) return err.fail("more key data than the file holds");
        clip.tracks.push_back(Track{});
        track = &clip.tracks.back();
        track->joint = joint;
      }
      if (track->times.empty()) {
        if (!readAll(ch.sampler->input, 1, track->times, keys))
          return err.fail("bad key times or more key data than the file holds");
        for (size_t k = 1; k < track->times.size(); ++k)
          if (track->times[k] < track->times[k - 1]) return err.fail("key times go backwards");
        if (!track->times.empty()) clip.duration = std::max(clip.duration, track->times.back());
      }
      switch (ch.target_path) {
        case cgltf_animation_path_type_translation:
          dest = &track->trans;
          n = 3;
          break;
        case cgltf_animation_path_type_rotation:
          dest = &track->rot;
          n = 4;
          break;
        case cgltf_animation_path_type_scale:
          dest = &track->scale;
          n = 3;
          break;
        default:
          break;
      }
      if (dest && !readAll(ch.sampler->output, n, *dest, keys))
        return err.fail("bad key values or more key data than the file holds");
    }
    if (!clip.tracks.empty()) skel.clips.push_back(std::move(clip));
  }
  return true;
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

int Skeleton::clipIndex(const std::string& name) const {
  for (size_t i = 0; i < clips.size(); ++i)
    if (clips[i].name == name) return int(i);
  return -1;
}

bool Model::frameAnimated() const {
  for (const Joint& j : skel.joints)
    if (j.name.rfind("frame:", 0) == 0) return true;
  return false;
}

float Model::clipLength(const std::string& name) const {
  const int i = clip(name);
  return i < 0 ? 0.0f : skel.clips[size_t(i)].duration;
}

std::vector<PoseLayer> Model::previewLayers(float fraction) const {
  std::vector<PoseLayer> out;
  if (!frameAnimated()) return out;
  for (size_t i = 0; i < skel.clips.size(); ++i)
    out.push_back(PoseLayer{int(i), fraction * skel.clips[i].duration});
  return out;
}

MaterialName parseMaterialName(const std::string& name) {
  MaterialName m;
  const size_t a = name.find('|');
  m.stem = name.substr(0, a);
  if (a == std::string::npos) return m;
  const size_t b = name.find('|', a + 1);
  const std::string colour = name.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  // Up to six hexadecimal digits; anything unreadable keeps the default.
  if (!colour.empty()) {
    uint32_t v = 0;
    size_t k = 0;
    for (; k < colour.size() && k < 6 && std::isxdigit(static_cast<unsigned char>(colour[k])); ++k)
      v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(colour[k]))
                                ? colour[k] - '0'
                                : std::tolower(static_cast<unsigned char>(colour[k])) - 'a' + 10);
    if (k > 0) m.color = v;
  }
  if (b == std::string::npos) return m;
  const size_t c = name.find('|', b + 1);
  const std::string flags = name.substr(b + 1, c == std::string::npos ? c : c - b - 1);
  m.flags = uint32_t(std::strtoul(flags.c_str(), nullptr, 16));
  return m;
}

void parseClipName(const std::string& full, std::string& name, bool& cyclic) {
  const size_t bar = full.rfind('|');
  cyclic = bar != std::string::npos && full.compare(bar + 1, std::string::npos, "cyclic") == 0;
  name = cyclic ? full.substr(0, bar) : full;
}

int alphaClass(const std::vector<unsigned char>& rgba) {
  bool clear = false;
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] > 0 && rgba[i] < 255) return 2;
    if (rgba[i] == 0) clear = true;
  }
  return clear ? 1 : 0;
}

void boostFaintAlpha(std::vector<unsigned char>& rgba) {
  int top = 0;
  for (size_t i = 3; i < rgba.size(); i += 4) top = std::max<int>(top, rgba[i]);
  if (top < 1 || top > 149) return;
  const float gain = std::min(150.0f / float(top), 4.0f);
  for (size_t i = 3; i < rgba.size(); i += 4)
    rgba[i] = static_cast<unsigned char>(std::min(255.0f, float(rgba[i]) * gain));
}

bool Models::addFromMemory(const std::string& name, const unsigned char* data, size_t size,
                           const TextureUpload* upload, std::string& error) {
  LoadError err{&error};
  if (!data || size < 12) return err.fail("truncated file");
  cgltf_options options{};
  options.type = cgltf_file_type_glb;
  cgltf_data* d = nullptr;
  if (cgltf_parse(&options, data, size, &d) != cgltf_result_success) {
    return err.fail("not a readable glTF binary");
  }
  // Freed on every return below.
  struct Free {
    cgltf_data* d;
    ~Free() { cgltf_free(d); }
  } freeData{d};
  if (!checkBuffers(d, size, error)) return false;
  if (cgltf_load_buffers(&options, d, nullptr) != cgltf_result_success)
    return err.fail("buffer data missing or too short");
  // cgltf's own validation reads index data in place, so every accessor's range
  // and alignment is checked first.
  for (size_t i = 0; i < d->accessors_count; ++i) {
    const cgltf_accessor& a = d->accessors[i];
    if (!a.buffer_view && a.count > 0) return err.fail("accessor without buffer data");
    if (!accessorOk(&a, 0, kMaxElements)) return err.fail("accessor outside its buffer");
  }
  if (cgltf_validate(d) != cgltf_result_success) return err.fail("inconsistent glTF data");

  // Key data allowed for this model: bounded by the file's size, by a fixed
  // ceiling and by what the rest of the set leaves over.
  size_t setKeys = 0;
  for (const auto& [other, model] : models_)
    if (other != name) setKeys += keyFloats(model);
  KeyBudget keys;
  keys.left = std::min({kMaxKeyFloats, size * kKeysPerFileByte + kKeySlack,
                        kMaxSetKeyFloats - std::min(kMaxSetKeyFloats, setKeys)});
  Model m;
  if (!buildSkeleton(d, m.skel, keys, err)) return false;
  const size_t jointCount = m.skel.joints.size();

  // Count the corners first, so the list is allocated once and never beyond the bound.
  size_t corners = 0;
  const size_t maxCorners = std::min(kMaxCorners, size * kCornersPerFileByte);
  for (size_t i = 0; i < d->meshes_count; ++i) {
    for (size_t p = 0; p < d->meshes[i].primitives_count; ++p) {
      const cgltf_primitive& prim = d->meshes[i].primitives[p];
      if (prim.type != cgltf_primitive_type_triangles || !prim.indices) continue;
      if (prim.indices->count > maxCorners - corners)
        return err.fail("more triangle corners than the file holds");
      corners += prim.indices->count;
    }
  }
  m.verts.reserve(corners);

  for (size_t i = 0; i < d->meshes_count; ++i) {
    for (size_t p = 0; p < d->meshes[i].primitives_count; ++p) {
      const cgltf_primitive& prim = d->meshes[i].primitives[p];
      if (prim.type != cgltf_primitive_type_triangles || !prim.indices) continue;
      const cgltf_accessor *pos = nullptr, *nrm = nullptr, *uv = nullptr, *jnt = nullptr;
      for (size_t a = 0; a < prim.attributes_count; ++a) {
        const cgltf_attribute& at = prim.attributes[a];
        if (at.type == cgltf_attribute_type_position && !pos) pos = at.data;
        if (at.type == cgltf_attribute_type_normal && !nrm) nrm = at.data;
        if (at.type == cgltf_attribute_type_texcoord && at.index == 0) uv = at.data;
        if (at.type == cgltf_attribute_type_joints && at.index == 0) jnt = at.data;
      }
      if (!pos) return err.fail("primitive without positions");
      const size_t count = pos->count;
      if (!accessorOk(pos, 3, kMaxElements) || (nrm && !accessorOk(nrm, 3, kMaxElements)) ||
          (uv && !accessorOk(uv, 2, kMaxElements)) || (jnt && !accessorOk(jnt, 1, kMaxElements)) ||
          !accessorOk(prim.indices, 1, kMaxCorners))
        return err.fail("accessor outside its buffer");
      if ((nrm && nrm->count < count) || (uv && uv->count < count) || (jnt && jnt->count < count))
        return err.fail("attribute shorter than positions");

      ModelVert base;
      uint8_t blend = 0;
      const cgltf_material* mat = prim.material;
      if (mat && mat->name) {
        const MaterialName mn = parseMaterialName(mat->name);
        if (upload) {
          base.r = uint8_t(mn.color >> 16);
          base.g = uint8_t(mn.color >> 8);
          base.b = uint8_t(mn.color);
          base.layer = materialTile(layers_, mn.stem, mat, *upload);
          if (mn.flags & kMatTranslucent) {
            const int cls = layerOf("#alpha:" + mn.stem);
            blend = cls == 1 ? 2 : cls == 2 ? ((mn.flags & kMatAdditive) ? 2 : 1) : 3;
          }
        }
      }
      base.blend = blend;

      for (size_t k = 0; k < prim.indices->count; ++k) {
        const size_t idx = cgltf_accessor_read_index(prim.indices, k);
        if (idx >= count) return err.fail("index past the vertex count");
        ModelVert v = base;
        float f[4] = {0, 0, 0, 0};
        if (!readFloats(pos, idx, f, 3) || !finite3(f)) return err.fail("non-finite position");
        if (std::fabs(f[0]) > kMaxCoord || std::fabs(f[1]) > kMaxCoord || std::fabs(f[2]) > kMaxCoord)
          return err.fail("position out of range");
        v.p = Vec3{f[0], f[1], f[2]};
        v.n = Vec3{0, 1, 0};
        if (nrm) {
          if (!readFloats(nrm, idx, f, 3) || !finite3(f)) return err.fail("non-finite normal");
          v.n = Vec3{f[0], f[1], f[2]};
        }
        if (uv) {
          if (!readFloats(uv, idx, f, 2) || !std::isfinite(f[0]) || !std::isfinite(f[1]))
            return err.fail("non-finite texture coordinate");
          v.u = f[0];
          v.v = f[1];
        }
        if (jnt) {
          cgltf_uint ji[4] = {0, 0, 0, 0};
          if (!cgltf_accessor_read_uint(jnt, idx, ji, 4)) return err.fail("unreadable joints");
          if (ji[0] != 0 && ji[0] >= jointCount) return err.fail("joint index past the skeleton");
          v.joint = uint16_t(ji[0]);
        }
        m.lo = Vec3{std::min(m.lo.x, v.p.x), std::min(m.lo.y, v.p.y), std::min(m.lo.z, v.p.z)};
        m.hi = Vec3{std::max(m.hi.x, v.p.x), std::max(m.hi.y, v.p.y), std::max(m.hi.z, v.p.z)};
        m.verts.push_back(v);
      }
    }
  }
  if (m.verts.empty()) return err.fail("no triangles");
  models_[name] = std::move(m);
  return true;
}

bool Models::loadFile(const std::string& path, const std::string& name, Renderer* renderer) {
  std::string error;
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  std::vector<unsigned char> data;
  if (ec || bytes > kMaxFileBytes) {
    error = ec ? "unreadable" : "file too large";
  } else {
    data.resize(size_t(bytes));
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(bytes)))
      error = "unreadable";
  }
  if (error.empty()) {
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
