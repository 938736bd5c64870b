/*
 * Turns a GlbModel into a binary glTF 2.0 file. writeGlb first packs every vertex attribute, index
 * list, embedded PNG, inverse bind matrix and animation key into one binary buffer through Bin,
 * which records a buffer view and an accessor for each array and returns their indices. It then
 * writes JSON that refers to those indices using Json, and finally wraps both chunks in the GLB
 * header. Node 0 holds the mesh and joint i becomes node i + 1, so every joint reference in the
 * JSON is shifted by one.
 */
#include "glb.h"

#include <cstdio>
#include <cstring>

namespace vrel::assetkit {
namespace {

// Appends JSON text; numbers are printed with enough digits to round-trip a float.
class Json {
 public:
  std::string s;
  void raw(const char* t) { s += t; }
  void str(const std::string& v) {
    s += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') {
        s += '\\';
        s += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
        s += buf;
      } else {
        s += c;
      }
    }
    s += '"';
  }
  void num(double v) {
    char buf[32];
    // Nine significant digits let any float read back to the same value; 0.1f prints as
    // 0.100000001.
    std::snprintf(buf, sizeof buf, "%.9g", v);
    s += buf;
  }
  void inum(uint64_t v) { s += std::to_string(v); }
};

struct Accessor {
  size_t view = 0;
  int componentType = 0;  // 5126 float, 5125 uint32, 5123 uint16
  size_t count = 0;
  const char* type = "SCALAR";
  // These are filled only when floats is asked for bounds; when they are empty, the accessor's
  // JSON has no min and max.
  std::vector<float> min, max;
};

struct View {
  size_t offset = 0, length = 0;
  int target = 0;  // 34962 vertex data, 34963 indices, 0 none
};

// Owns the single binary buffer and the lists of views and accessors. The indices it returns are
// positions in those lists, which the JSON writes as they are, so entries must never be removed or
// reordered.
class Bin {
 public:
  std::string data;
  std::vector<View> views;
  std::vector<Accessor> accessors;

  size_t view(const void* p, size_t n, int target) {
    while (data.size() % 4) data += '\0';
    View v{data.size(), n, target};
    data.append(static_cast<const char*>(p), n);
    views.push_back(v);
    return views.size() - 1;
  }
  size_t floats(const std::vector<float>& f, size_t comps, const char* type, int target,
                bool bounds) {
    Accessor a;
    a.view = view(f.data(), f.size() * sizeof(float), target);
    a.componentType = 5126;
    // Counts whole elements; a comps of 0 gives a count of 0 instead of a division by zero.
    a.count = comps ? f.size() / comps : 0;
    a.type = type;
    if (bounds && a.count) {
      // Bounds start from the first element and widen per component. glTF requires them on
      // POSITION and animation time accessors, which is why only those calls pass true.
      a.min.assign(f.begin(), f.begin() + static_cast<long>(comps));
      a.max = a.min;
      for (size_t i = 0; i < a.count; ++i)
        for (size_t c = 0; c < comps; ++c) {
          float v = f[i * comps + c];
          if (v < a.min[c]) a.min[c] = v;
          if (v > a.max[c]) a.max[c] = v;
        }
    }
    accessors.push_back(a);
    return accessors.size() - 1;
  }
};

}  // namespace

std::string materialName(const std::string& stem, uint32_t rgb, uint32_t flags) {
  char buf[32];
  // rgb keeps its low 24 bits as six hex digits, and flags print in unpadded hex: stem "wall", rgb
  // 0xFF8000 and flags 10 give "wall|FF8000|A".
  std::snprintf(buf, sizeof buf, "|%06X|%X", rgb & 0xFFFFFFu, flags);
  return stem + buf;
}

std::string writeGlb(const GlbModel& m) {
  Bin bin;
  // Any joint makes the model skinned, which adds JOINTS_0 and WEIGHTS_0 to every primitive and
  // writes a skin.
  const bool skinned = !m.joints.empty();

  struct PrimAcc {
    size_t pos, nrm, uv, joints, weights, idx;
  };
  std::vector<PrimAcc> prims;
  for (const Primitive& p : m.prims) {
    std::vector<float> pos, nrm, uv, wts;
    std::vector<uint16_t> jnt;
    for (const Vert& v : p.verts) {
      pos.insert(pos.end(), v.p, v.p + 3);
      nrm.insert(nrm.end(), v.n, v.n + 3);
      uv.insert(uv.end(), v.uv, v.uv + 2);
      if (skinned) {
        // Each vertex follows a single joint at full weight; the other three slots hold joint 0 at
        // weight 0.
        jnt.insert(jnt.end(), {v.joint, 0, 0, 0});
        wts.insert(wts.end(), {1.0f, 0, 0, 0});
      }
    }
    PrimAcc a{};
    a.pos = bin.floats(pos, 3, "VEC3", 34962, true);
    a.nrm = bin.floats(nrm, 3, "VEC3", 34962, false);
    a.uv = bin.floats(uv, 2, "VEC2", 34962, false);
    if (skinned) {
      Accessor j;
      j.view = bin.view(jnt.data(), jnt.size() * sizeof(uint16_t), 34962);
      j.componentType = 5123;
      j.count = p.verts.size();
      j.type = "VEC4";
      bin.accessors.push_back(j);
      a.joints = bin.accessors.size() - 1;
      a.weights = bin.floats(wts, 4, "VEC4", 34962, false);
    }
    Accessor ix;
    // Indices are always stored as uint32 (5125), whatever the vertex count.
    ix.view = bin.view(p.indices.data(), p.indices.size() * sizeof(uint32_t), 34963);
    ix.componentType = 5125;
    ix.count = p.indices.size();
    bin.accessors.push_back(ix);
    a.idx = bin.accessors.size() - 1;
    prims.push_back(a);
  }

  // Embedded images, one per textured material.
  std::vector<long> imageOf(m.materials.size(), -1);
  std::vector<size_t> imageViews;
  // imageOf[i] is the image index of material i, or -1 when it has no texture. Because texture i
  // uses image i, the same number serves as the texture index in the materials JSON.
  for (size_t i = 0; i < m.materials.size(); ++i) {
    if (m.materials[i].png.empty()) continue;
    imageOf[i] = static_cast<long>(imageViews.size());
    imageViews.push_back(bin.view(m.materials[i].png.data(), m.materials[i].png.size(), 0));
  }

  // Inverse binds: the inverse of each joint's accumulated rest translation.
  size_t ibmAcc = 0;
  if (skinned) {
    std::vector<float> ibm;
    for (size_t j = 0; j < m.joints.size(); ++j) {
      float w[3] = {0, 0, 0};
      // The loop sums translations up the parent chain; joint rotation and scale do not enter.
      // guard ends the walk after 1024 steps even if the parents form a cycle. Example: a joint at
      // (0,1,0) under a root at (0,0.5,0) sums to (0,1.5,0).
      for (int k = static_cast<int>(j), guard = 0; k >= 0 && guard < 1024;
           k = m.joints[k].parent, ++guard)
        for (int c = 0; c < 3; ++c) w[c] += m.joints[k].t[c];
      // Column-major with the translation in the last column, so that example gives entries 13 to
      // 15 as 0, -1.5, 0.
      const float mat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -w[0], -w[1], -w[2], 1};
      ibm.insert(ibm.end(), mat, mat + 16);
    }
    ibmAcc = bin.floats(ibm, 16, "MAT4", 0, false);
  }

  // Animation data: one time accessor per track, one output accessor per channel.
  struct ChanAcc {
    int joint;
    const char* path;
    size_t in, out;
  };
  std::vector<std::vector<ChanAcc>> clipChans;
  for (const Clip& c : m.clips) {
    std::vector<ChanAcc> chans;
    for (const Track& t : c.tracks) {
      // A track without keys gives no channels. Otherwise one time accessor is shared by its
      // translation, rotation and scale channels.
      if (t.times.empty()) continue;
      size_t in = bin.floats(t.times, 1, "SCALAR", 0, true);
      if (!t.trans.empty())
        chans.push_back({t.joint, "translation", in, bin.floats(t.trans, 3, "VEC3", 0, false)});
      if (!t.rot.empty())
        chans.push_back({t.joint, "rotation", in, bin.floats(t.rot, 4, "VEC4", 0, false)});
      if (!t.scale.empty())
        chans.push_back({t.joint, "scale", in, bin.floats(t.scale, 3, "VEC3", 0, false)});
    }
    clipChans.push_back(std::move(chans));
  }
  while (bin.data.size() % 4) bin.data += '\0';

  Json j;
  // The scene's roots are node 0 (the mesh) plus every joint whose parent is negative, each
  // shifted by one to its node index.
  j.raw(
      "{\"asset\":{\"version\":\"2.0\",\"generator\":\"vrel "
      "assets\"},\"scene\":0,\"scenes\":[{\"nodes\":[0");
  for (size_t i = 0; i < m.joints.size(); ++i)
    if (m.joints[i].parent < 0) {
      j.raw(",");
      j.inum(i + 1);
    }
  j.raw("]}],\"nodes\":[{\"name\":\"mesh\",\"mesh\":0");
  if (skinned) j.raw(",\"skin\":0");
  j.raw("}");
  // Each joint node carries its rest translation, rotation and scale. Children are found by
  // scanning all joints for this parent, so n joints take n² checks.
  for (size_t i = 0; i < m.joints.size(); ++i) {
    const Joint& jt = m.joints[i];
    j.raw(",{\"name\":");
    j.str(jt.name);
    j.raw(",\"translation\":[");
    for (int c = 0; c < 3; ++c) {
      if (c) j.raw(",");
      j.num(jt.t[c]);
    }
    j.raw("],\"rotation\":[");
    for (int c = 0; c < 4; ++c) {
      if (c) j.raw(",");
      j.num(jt.q[c]);
    }
    j.raw("],\"scale\":[");
    for (int c = 0; c < 3; ++c) {
      if (c) j.raw(",");
      j.num(jt.s[c]);
    }
    j.raw("]");
    bool first = true;
    for (size_t k = 0; k < m.joints.size(); ++k)
      if (m.joints[k].parent == static_cast<int>(i)) {
        j.raw(first ? ",\"children\":[" : ",");
        j.inum(k + 1);
        first = false;
      }
    if (!first) j.raw("]");
    j.raw("}");
  }
  j.raw("],\"meshes\":[{\"name\":\"mesh\",\"primitives\":[");
  for (size_t i = 0; i < m.prims.size(); ++i) {
    if (i) j.raw(",");
    const PrimAcc& a = prims[i];
    j.raw("{\"mode\":4,\"attributes\":{\"POSITION\":");
    j.inum(a.pos);
    j.raw(",\"NORMAL\":");
    j.inum(a.nrm);
    j.raw(",\"TEXCOORD_0\":");
    j.inum(a.uv);
    if (skinned) {
      j.raw(",\"JOINTS_0\":");
      j.inum(a.joints);
      j.raw(",\"WEIGHTS_0\":");
      j.inum(a.weights);
    }
    j.raw("},\"indices\":");
    j.inum(a.idx);
    // A negative material index leaves the primitive without a material.
    if (m.prims[i].material >= 0) {
      j.raw(",\"material\":");
      j.inum(static_cast<uint64_t>(m.prims[i].material));
    }
    j.raw("}");
  }
  j.raw("]}]");
  if (!m.materials.empty()) {
    j.raw(",\"materials\":[");
    for (size_t i = 0; i < m.materials.size(); ++i) {
      if (i) j.raw(",");
      j.raw("{\"name\":");
      j.str(m.materials[i].name);
      // Every material is non-metallic and fully rough, so its colour comes only from an optional
      // base texture.
      j.raw(",\"pbrMetallicRoughness\":{\"metallicFactor\":0,\"roughnessFactor\":1");
      if (imageOf[i] >= 0) {
        j.raw(",\"baseColorTexture\":{\"index\":");
        j.inum(static_cast<uint64_t>(imageOf[i]));
        j.raw("}");
      }
      j.raw("}}");
    }
    j.raw("]");
  }
  if (!imageViews.empty()) {
    // There is one shared sampler: linear magnification (9729) and trilinear mipmapped
    // minification (9987).
    j.raw(",\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987}],\"textures\":[");
    for (size_t i = 0; i < imageViews.size(); ++i) {
      if (i) j.raw(",");
      j.raw("{\"sampler\":0,\"source\":");
      j.inum(i);
      j.raw("}");
    }
    j.raw("],\"images\":[");
    for (size_t i = 0; i < imageViews.size(); ++i) {
      if (i) j.raw(",");
      j.raw("{\"mimeType\":\"image/png\",\"bufferView\":");
      j.inum(imageViews[i]);
      j.raw("}");
    }
    j.raw("]");
  }
  if (skinned) {
    j.raw(",\"skins\":[{\"inverseBindMatrices\":");
    j.inum(ibmAcc);
    j.raw(",\"joints\":[");
    // The skin lists nodes 1 to n in joint order, so a JOINTS_0 value j and the j-th inverse bind
    // matrix both refer to joint j.
    for (size_t i = 0; i < m.joints.size(); ++i) {
      if (i) j.raw(",");
      j.inum(i + 1);
    }
    j.raw("]}]");
  }
  if (!m.clips.empty()) {
    j.raw(",\"animations\":[");
    for (size_t c = 0; c < m.clips.size(); ++c) {
      if (c) j.raw(",");
      j.raw("{\"name\":");
      // A "|cyclic" suffix on the name marks a looping clip.
      j.str(m.clips[c].cyclic ? m.clips[c].name + "|cyclic" : m.clips[c].name);
      j.raw(",\"channels\":[");
      const auto& chans = clipChans[c];
      for (size_t k = 0; k < chans.size(); ++k) {
        if (k) j.raw(",");
        j.raw("{\"sampler\":");
        // Within a clip, sampler k belongs to channel k, since both arrays are written from the
        // same list.
        j.inum(k);
        j.raw(",\"target\":{\"node\":");
        // The + 1 turns the joint index into its node index.
        j.inum(static_cast<uint64_t>(chans[k].joint) + 1);
        j.raw(",\"path\":\"");
        j.raw(chans[k].path);
        j.raw("\"}}");
      }
      j.raw("],\"samplers\":[");
      for (size_t k = 0; k < chans.size(); ++k) {
        if (k) j.raw(",");
        j.raw("{\"interpolation\":\"LINEAR\",\"input\":");
        j.inum(chans[k].in);
        j.raw(",\"output\":");
        j.inum(chans[k].out);
        j.raw("}");
      }
      j.raw("]}");
    }
    j.raw("]");
  }
  j.raw(",\"accessors\":[");
  for (size_t i = 0; i < bin.accessors.size(); ++i) {
    const Accessor& a = bin.accessors[i];
    if (i) j.raw(",");
    j.raw("{\"bufferView\":");
    j.inum(a.view);
    j.raw(",\"componentType\":");
    j.inum(static_cast<uint64_t>(a.componentType));
    j.raw(",\"count\":");
    j.inum(a.count);
    j.raw(",\"type\":\"");
    j.raw(a.type);
    j.raw("\"");
    if (!a.min.empty()) {
      j.raw(",\"min\":[");
      for (size_t c = 0; c < a.min.size(); ++c) {
        if (c) j.raw(",");
        j.num(a.min[c]);
      }
      j.raw("],\"max\":[");
      for (size_t c = 0; c < a.max.size(); ++c) {
        if (c) j.raw(",");
        j.num(a.max[c]);
      }
      j.raw("]");
    }
    j.raw("}");
  }
  j.raw("],\"bufferViews\":[");
  for (size_t i = 0; i < bin.views.size(); ++i) {
    const View& v = bin.views[i];
    if (i) j.raw(",");
    j.raw("{\"buffer\":0,\"byteOffset\":");
    j.inum(v.offset);
    j.raw(",\"byteLength\":");
    j.inum(v.length);
    if (v.target) {
      j.raw(",\"target\":");
      j.inum(static_cast<uint64_t>(v.target));
    }
    j.raw("}");
  }
  // The one buffer has no uri; in a GLB file it is the BIN chunk that follows the JSON.
  j.raw("],\"buffers\":[{\"byteLength\":");
  j.inum(bin.data.size());
  j.raw("}]}");
  while (j.s.size() % 4) j.s += ' ';

  std::string out;
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The total is the 12-byte header, the 8-byte JSON chunk header, the JSON, the 8-byte BIN chunk
  // header and the binary data: 1000 bytes of JSON and 4000 of data give 5028. Both chunks are
  // already padded to multiples of 4, the JSON with spaces and the data with zeros.
  const size_t total = 12 + 8 + j.s.size() + 8 + bin.data.size();
  // u32 writes low byte first, so these constants come out as the four ASCII tag bytes.
  u32(0x46546C67);  // "glTF"
  u32(2);
  u32(static_cast<uint32_t>(total));
  u32(static_cast<uint32_t>(j.s.size()));
  u32(0x4E4F534A);  // "JSON"
  out += j.s;
  u32(static_cast<uint32_t>(bin.data.size()));
  u32(0x004E4942);  // "BIN\0"
  out += bin.data;
  return out;
}

}  // namespace vrel::assetkit
