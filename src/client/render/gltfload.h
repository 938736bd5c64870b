// Binary glTF model files read into plain model data: de-indexed triangle
// corners with material colours and atlas tiles, a rigid skeleton and its named
// clips. The models module poses and draws what this one reads.
//
// Model files come from the asset server and are hostile until checked: every
// count, index, accessor range and buffer size is validated before use, what a
// file makes us allocate is bounded by its own size, and a file that fails any
// check is rejected whole with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "math.h"

namespace vrel {

// One triangle corner in model space, in file order (models are stored de-indexed).
struct ModelVert {
  Vec3 p;                             // position, metres
  Vec3 n;                             // normal (not renormalised)
  uint8_t r = 150, g = 150, b = 150;  // material colour, used only when untextured
  float u = 0.0f, v = 0.0f;           // texture coordinates from the file
  int layer = -1;                     // atlas tile of the material's texture, -1 when untextured
  uint16_t joint = 0;                 // skeleton joint that moves this corner
  uint8_t blend = 0;                  // 0 opaque, 1 alpha-blended, 2 additive, 3 translucent sheet
};

// A rigid transform p' = r * p + t; r is 3 x 3, row by row.
struct SkinMat {
  float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float t[3] = {0, 0, 0};
};

struct Joint {
  int parent = -1;  // index into the skeleton's joints, -1 for a root
  float t[3] = {0, 0, 0};
  float q[4] = {0, 0, 0, 1};  // x, y, z, w
  float s[3] = {1, 1, 1};
  SkinMat inverseBind;
  std::string name;
};

// Keys of one joint in one clip; each value array may be empty.
struct Track {
  int joint = 0;
  std::vector<float> times;  // seconds, non-decreasing
  std::vector<float> trans;  // 3 per key
  std::vector<float> rot;    // 4 per key, x y z w
  std::vector<float> scale;  // 3 per key
};

struct Clip {
  std::string name;
  bool cyclic = false;
  float duration = 0.0f;  // the largest last key time of its tracks
  std::vector<Track> tracks;
};

struct Skeleton {
  std::vector<Joint> joints;
  std::vector<Clip> clips;
  // The first clip with exactly this name, or -1.
  int clipIndex(const std::string& name) const;
};

// One clip sampled at one time; later layers override earlier ones channel by channel.
struct PoseLayer {
  int clip = -1;
  float time = 0.0f;
};

struct Model {
  std::vector<ModelVert> verts;
  Vec3 lo{1e30f, 1e30f, 1e30f};
  Vec3 hi{-1e30f, -1e30f, -1e30f};
  Skeleton skel;

  bool animated() const { return !skel.joints.empty() && !skel.clips.empty(); }
  // Some joint is a "frame:" joint (flip-book parts switched by clips).
  bool frameAnimated() const;
  int clip(const std::string& name) const { return skel.clipIndex(name); }
  // The clip's duration in seconds, 0 when absent.
  float clipLength(const std::string& name) const;
  // For a frame-animated model one layer per clip at fraction x its duration;
  // otherwise empty.
  std::vector<PoseLayer> previewLayers(float fraction) const;
};

// Parsed material name stem|RRGGBB|flags.
struct MaterialName {
  std::string stem;
  uint32_t color = 0x969696;
  uint32_t flags = 0;
};
MaterialName parseMaterialName(const std::string& name);
constexpr uint32_t kMatTranslucent = 0x2000;  // material is see-through
constexpr uint32_t kMatAdditive = 0x100;      // partial-alpha texture blends additively

// Clip name and loop flag from an animation name "name|cyclic".
void parseClipName(const std::string& full, std::string& name, bool& cyclic);

// Alpha class of an RGBA image: 2 partial alpha, 1 only fully clear and opaque
// texels with some clear, 0 fully opaque.
int alphaClass(const std::vector<unsigned char>& rgba);
// Brings a faint alpha mask (largest alpha 1..149) up by min(150 / max, 4).
void boostFaintAlpha(std::vector<unsigned char>& rgba);

// Places an RGBA image in the atlas and returns its tile (-1 when it cannot).
using TextureUpload = std::function<int(const unsigned char* rgba, int w, int h)>;
// Material tiles shared by the models of one set: stem -> atlas tile (-1 when
// the material has no usable image) and "#alpha:" + stem -> the image's alpha class.
using MaterialTiles = std::map<std::string, int>;

// Key values the model keeps, each track's bookkeeping counted as well: what
// its clips weigh against a key budget.
size_t keyFloats(const Model& m);

// Parses one glTF binary held in memory into out. A material's texture is
// decoded, uploaded and recorded in tiles the first time its stem is seen
// (upload null: every corner grey, untextured and opaque, as without a renderer). At most
// keyRoom key values are read, besides the bounds set by the file's size.
// False with the reason when the file is rejected; out is replaced only on success.
bool loadGlb(const unsigned char* data, size_t size, const TextureUpload* upload,
             MaterialTiles& tiles, size_t keyRoom, Model& out, std::string& error);

// Reads a model file whole; false with the reason when it cannot be read or is
// larger than any model of ours.
bool readModelFile(const std::string& path, std::vector<unsigned char>& data, std::string& error);

}  // namespace vrel
