#include "render/gltfload.h"

#define CGLTF_IMPLEMENTATION
#include <cgltf.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "render/textures.h"

namespace vrel {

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
// Corners per byte of the file: every corner needs an index of at least one
// byte; the factor leaves room for an index list shared by two primitives.
constexpr size_t kCornersPerFileByte = 2;
constexpr float kMaxCoord = 1e6f;  // metres; beyond this a position is garbage
// Each track's own bookkeeping, counted as this many key values so that a
// budget covers many small tracks as well.
constexpr size_t kTrackCost = 16;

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

// A tile for the material's stem: the stored one, or its base-colour image
// decoded, faint alpha brought up, uploaded, with its alpha class recorded.
int materialTile(MaterialTiles& layers, const std::string& stem, const cgltf_material* mat,
                 const TextureUpload& upload) {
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

size_t keyFloats(const Model& m) {
  size_t n = 0;
  for (const Clip& c : m.skel.clips)
    for (const Track& t : c.tracks)
      n += kTrackCost + t.times.size() + t.trans.size() + t.rot.size() + t.scale.size();
  return n;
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

bool loadGlb(const unsigned char* data, size_t size, const TextureUpload* upload,
             MaterialTiles& tiles, size_t keyRoom, Model& out, std::string& error) {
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
  // ceiling and by what the caller leaves over.
  KeyBudget keys;
  keys.left = std::min({kMaxKeyFloats, size * kKeysPerFileByte + kKeySlack, keyRoom});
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
          base.layer = materialTile(tiles, mn.stem, mat, *upload);
          if (mn.flags & kMatTranslucent) {
            const auto found = tiles.find("#alpha:" + mn.stem);
            const int cls = found == tiles.end() ? -1 : found->second;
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
        if (std::fabs(f[0]) > kMaxCoord || std::fabs(f[1]) > kMaxCoord ||
            std::fabs(f[2]) > kMaxCoord)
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
  out = std::move(m);
  return true;
}

bool readModelFile(const std::string& path, std::vector<unsigned char>& data, std::string& error) {
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes > kMaxFileBytes) {
    error = ec ? "unreadable" : "file too large";
    return false;
  }
  data.resize(size_t(bytes));
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(bytes))) {
    error = "unreadable";
    return false;
  }
  return true;
}

}  // namespace vrel
