#pragma once
// A small writer of binary glTF 2.0 files in the game's model conventions: one
// flat set of indexed triangle primitives in model space, materials named
// stem|RRGGBB|flags with their PNG embedded, an optional skeleton whose joints
// move vertices rigidly (one joint per vertex), and clips named name|cyclic.
// The output depends only on the input: the same model gives the same bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace vrel::assetkit {

struct Vert {
  float p[3] = {0, 0, 0};
  float n[3] = {0, 1, 0};
  float uv[2] = {0, 0};
  uint16_t joint = 0;  // index into GlbModel::joints; 0 when the model has none
};

struct Material {
  std::string name;  // stem|RRGGBB|flags
  std::string png;   // embedded base-colour image (PNG bytes); empty: untextured
};

struct Primitive {
  int material = -1;  // index into GlbModel::materials, -1 for none
  std::vector<Vert> verts;
  std::vector<uint32_t> indices;  // triangles
};

// Rest pose of a joint relative to its parent. The bind pose is the joint's
// accumulated rest translation (rotations and scales at rest do not enter it), so
// vertices are authored in model space and a joint hidden at rest (scale 0)
// still has a valid bind.
struct Joint {
  std::string name;
  int parent = -1;
  float t[3] = {0, 0, 0};
  float q[4] = {0, 0, 0, 1};
  float s[3] = {1, 1, 1};
};

struct Track {
  int joint = 0;
  std::vector<float> times;  // seconds, ascending
  std::vector<float> trans;  // 3 per key or empty
  std::vector<float> rot;    // 4 per key (x, y, z, w) or empty
  std::vector<float> scale;  // 3 per key or empty
};

struct Clip {
  std::string name;
  bool cyclic = false;
  std::vector<Track> tracks;
};

struct GlbModel {
  std::vector<Material> materials;
  std::vector<Primitive> prims;
  std::vector<Joint> joints;
  std::vector<Clip> clips;
};

// The .glb bytes of the model.
std::string writeGlb(const GlbModel& model);

// "stem|RRGGBB|flags" with the colour as six hex digits and flags in hex.
std::string materialName(const std::string& stem, uint32_t rgb, uint32_t flags);

inline constexpr uint32_t kFlagTranslucent = 0x2000;  // drawn in the translucent pass
inline constexpr uint32_t kFlagAdditive = 0x100;      // translucent with soft alpha: add

}  // namespace vrel::assetkit
