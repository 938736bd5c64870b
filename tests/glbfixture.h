// Small glTF binary files written by tests, benchmarks and fuzz seeds
// themselves: a byte buffer with accessors, and the JSON around it given by the
// caller. Header-only and free of GoogleTest, so the fuzz and benchmark
// programs can share it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vrel::test {

class Glb {
 public:
  // An accessor over float data with `comps` floats per element (type SCALAR,
  // VEC2, VEC3, VEC4 or MAT4 from the count); returns its index.
  int floats(const std::vector<float>& v, int comps) {
    return accessor(v.data(), v.size() * 4, 5126, v.size() / size_t(comps), typeOf(comps));
  }
  // A SCALAR unsigned-short index accessor.
  int indices(const std::vector<uint16_t>& v) {
    return accessor(v.data(), v.size() * 2, 5123, v.size(), "SCALAR");
  }
  // A VEC4 unsigned-byte JOINTS_0 accessor (four entries per vertex).
  int joints(const std::vector<uint8_t>& v) {
    return accessor(v.data(), v.size(), 5121, v.size() / 4, "VEC4");
  }
  // A raw buffer view (an embedded image); returns the view's index.
  int view(const void* data, size_t size) {
    while (bin_.size() % 4) bin_.push_back('\0');
    const size_t offset = bin_.size();
    bin_.append(static_cast<const char*>(data), size);
    views_.push_back("{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
                     ",\"byteLength\":" + std::to_string(size) + "}");
    return int(views_.size() - 1);
  }
  // Appends a hand-written accessor (for hostile files).
  int rawAccessor(const std::string& json) {
    accessors_.push_back(json);
    return int(accessors_.size() - 1);
  }

  // The whole file: `rest` is the JSON members after accessors (meshes,
  // nodes, ...), without a leading comma. claimedBuffer overrides the buffer's
  // byteLength (0: the true length).
  std::string file(const std::string& rest, size_t claimedBuffer = 0) const {
    std::string bin = bin_;
    while (bin.size() % 4) bin.push_back('\0');
    std::string json = "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":" +
                       std::to_string(claimedBuffer ? claimedBuffer : bin.size()) + "}]";
    json += ",\"bufferViews\":[" + join(views_) + "]";
    json += ",\"accessors\":[" + join(accessors_) + "]";
    if (!rest.empty()) json += "," + rest;
    json += "}";
    while (json.size() % 4) json.push_back(' ');
    std::string out;
    put32(out, 0x46546C67u);  // "glTF"
    put32(out, 2);
    put32(out, uint32_t(12 + 8 + json.size() + (bin.empty() ? 0 : 8 + bin.size())));
    put32(out, uint32_t(json.size()));
    put32(out, 0x4E4F534Au);  // "JSON"
    out += json;
    if (!bin.empty()) {
      put32(out, uint32_t(bin.size()));
      put32(out, 0x004E4942u);  // "BIN"
      out += bin;
    }
    return out;
  }

 private:
  static const char* typeOf(int comps) {
    switch (comps) {
      case 1: return "SCALAR";
      case 2: return "VEC2";
      case 3: return "VEC3";
      case 4: return "VEC4";
      default: return "MAT4";
    }
  }
  int accessor(const void* data, size_t bytes, int componentType, size_t count, const char* type) {
    const int v = view(data, bytes);
    accessors_.push_back("{\"bufferView\":" + std::to_string(v) +
                         ",\"componentType\":" + std::to_string(componentType) +
                         ",\"count\":" + std::to_string(count) + ",\"type\":\"" + type + "\"}");
    return int(accessors_.size() - 1);
  }
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
  }
  static void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  }

  std::string bin_;
  std::vector<std::string> views_;
  std::vector<std::string> accessors_;
};

// A two-joint figure: a root and an "arm" joint 1 m above it, one triangle on
// each joint; a cyclic "wave" clip turning the arm, a one-shot "lift" clip
// raising it, and a clip that moves only the root (dropped on load).
// Material "hull|ff0000". Positions: root triangle at y 0, arm triangle at y 1.
inline std::string twoJointFigure() {
  Glb g;
  const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1}, 3);
  const int nrm = g.floats({0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}, 3);
  const int jnt = g.joints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  const int idx = g.indices({0, 1, 2, 3, 4, 5});
  // Inverse binds: identity for the root, minus 1 m in y for the arm.
  const int ib = g.floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,  //
                           1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1},
                          16);
  const int waveT = g.floats({0, 1, 2}, 1);
  // Identity, then 90 degrees about z, then back.
  const int waveR = g.floats({0, 0, 0, 1, 0, 0, 0.70710678f, 0.70710678f, 0, 0, 0, 1}, 4);
  const int liftT = g.floats({0, 0.5f}, 1);
  const int liftV = g.floats({0, 1, 0, 0, 2, 0}, 3);
  const std::string rest =
      "\"materials\":[{\"name\":\"hull|ff0000\"}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
      ",\"NORMAL\":" + std::to_string(nrm) + ",\"JOINTS_0\":" + std::to_string(jnt) +
      "},\"indices\":" + std::to_string(idx) + ",\"material\":0}]}],"
      "\"nodes\":[{\"name\":\"root\",\"children\":[1]},"
      "{\"name\":\"arm\",\"translation\":[0,1,0]},{\"mesh\":0,\"skin\":0}],"
      "\"skins\":[{\"joints\":[0,1],\"inverseBindMatrices\":" + std::to_string(ib) + "}],"
      "\"animations\":["
      "{\"name\":\"Armature|wave|cyclic\",\"samplers\":[{\"input\":" + std::to_string(waveT) +
      ",\"output\":" + std::to_string(waveR) +
      "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"rotation\"}}]},"
      "{\"name\":\"lift\",\"samplers\":[{\"input\":" + std::to_string(liftT) +
      ",\"output\":" + std::to_string(liftV) +
      "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"translation\"}}]},"
      "{\"name\":\"rootonly\",\"samplers\":[{\"input\":" + std::to_string(liftT) +
      ",\"output\":" + std::to_string(liftV) +
      "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"translation\"}}]}]";
  return g.file(rest);
}

// One textured triangle with material `material` and an embedded PNG image.
inline std::string texturedTriangle(const std::string& material, const std::string& png) {
  Glb g;
  const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
  const int uv = g.floats({0, 0, 1, 0, 0, 1}, 2);
  const int idx = g.indices({0, 1, 2});
  const int img = g.view(png.data(), png.size());
  const std::string rest =
      "\"images\":[{\"bufferView\":" + std::to_string(img) + ",\"mimeType\":\"image/png\"}],"
      "\"textures\":[{\"source\":0}],"
      "\"materials\":[{\"name\":\"" + material +
      "\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
      ",\"TEXCOORD_0\":" + std::to_string(uv) + "},\"indices\":" + std::to_string(idx) +
      ",\"material\":0}]}]";
  return g.file(rest);
}

// A two-joint skeleton (root and arm) with one triangle; `animations` is the
// JSON array of animations aimed at the arm (node 1), given the accessor
// indices the caller added to g first.
inline std::string skinnedTriangle(Glb& g, const std::string& animations) {
  const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
  const int idx = g.indices({0, 1, 2});
  return g.file("\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
                std::to_string(pos) + "},\"indices\":" + std::to_string(idx) +
                "}]}],\"nodes\":[{\"name\":\"root\",\"children\":[1]},{\"name\":\"arm\"},"
                "{\"mesh\":0,\"skin\":0}],\"skins\":[{\"joints\":[0,1]}],\"animations\":" +
                animations);
}

struct NamedFile {
  std::string name;
  std::string bytes;
};

// Small files that claim far more data than they hold: accessors without a
// buffer view, one index list drawn by many primitives, thousands of channels
// on one joint. A loader must refuse them or stay within what their bytes
// describe.
inline std::vector<NamedFile> hostileModels() {
  std::vector<NamedFile> out;
  {
    // Key times and rotations without a buffer view: 4 million keys each.
    Glb g;
    const int t = g.rawAccessor("{\"componentType\":5126,\"count\":4000000,\"type\":\"SCALAR\"}");
    const int r = g.rawAccessor("{\"componentType\":5126,\"count\":4000000,\"type\":\"VEC4\"}");
    out.push_back({"keys_without_view",
                   skinnedTriangle(g, "[{\"name\":\"spin\",\"samplers\":[{\"input\":" +
                                          std::to_string(t) + ",\"output\":" + std::to_string(r) +
                                          "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,"
                                          "\"path\":\"rotation\"}}]}]")});
  }
  {
    // Indices without a buffer view: two million corners, all at vertex 0.
    Glb g;
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
    const int idx = g.rawAccessor("{\"componentType\":5125,\"count\":2097150,\"type\":\"SCALAR\"}");
    out.push_back({"corners_without_view",
                   g.file("\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
                          std::to_string(pos) + "},\"indices\":" + std::to_string(idx) + "}]}]")});
  }
  {
    // One list of 30,000 indices drawn by 60 primitives.
    Glb g;
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
    std::vector<uint16_t> list(30000);
    for (size_t i = 0; i < list.size(); ++i) list[i] = uint16_t(i % 3);
    const int idx = g.indices(list);
    std::string prims;
    for (int i = 0; i < 60; ++i)
      prims += std::string(i ? "," : "") + "{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
               "},\"indices\":" + std::to_string(idx) + "}";
    out.push_back({"shared_index_list", g.file("\"meshes\":[{\"primitives\":[" + prims + "]}]")});
  }
  {
    // 2,000 channels on one joint, all reading the same 1,024 rotation keys.
    Glb g;
    std::vector<float> times(1024), rots(4096);
    for (size_t i = 0; i < times.size(); ++i) {
      times[i] = float(i) * 0.03125f;
      rots[i * 4 + 3] = 1;
    }
    const int t = g.floats(times, 1);
    const int r = g.floats(rots, 4);
    std::string channels;
    for (int i = 0; i < 2000; ++i)
      channels += std::string(i ? "," : "") +
                  "{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"rotation\"}}";
    out.push_back({"channels_on_one_joint",
                   skinnedTriangle(g, "[{\"name\":\"twitch\",\"samplers\":[{\"input\":" +
                                          std::to_string(t) + ",\"output\":" + std::to_string(r) +
                                          "}],\"channels\":[" + channels + "]}]")});
  }
  return out;
}

}  // namespace vrel::test
