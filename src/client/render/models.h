// Binary glTF models: flat triangle lists with material tiles in the renderer's
// atlas, rigid skeletons with named clips, layered clip sampling into per-joint
// transforms, and drawing into the frame's vertex lists with a fixed sun.
//
// Model files come from the asset server and are hostile until checked: every
// count, index and buffer range is validated before use, and a file that fails
// any check is rejected whole with one log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "math.h"
#include "render/renderer.h"

namespace vrel {

// One triangle corner in model space, in file order (models are stored de-indexed).
struct ModelVert {
  Vec3 p;                   // position, metres
  Vec3 n;                   // normal (not renormalised)
  uint8_t r = 150, g = 150, b = 150;  // material colour, used only when untextured
  float u = 0.0f, v = 0.0f;  // texture coordinates from the file
  int layer = -1;           // atlas tile of the material's texture, -1 when untextured
  uint16_t joint = 0;       // skeleton joint that moves this corner
  uint8_t blend = 0;        // 0 opaque, 1 alpha-blended, 2 additive, 3 translucent sheet
};

// A rigid transform p' = r * p + t; r is 3 x 3, row by row.
struct SkinMat {
  float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float t[3] = {0, 0, 0};
};

// (a.r * b.r, a.r * b.t + a.t): b first, then a.
SkinMat mulSkin(const SkinMat& a, const SkinMat& b);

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

class Models {
 public:
  // Loads every ".glb" of the first candidate directory that yields a model;
  // returns the number loaded. renderer may be null (no textures).
  size_t load(const std::vector<std::string>& candidates, Renderer* renderer);
  // Loads the named models (name + ".glb") not yet in the set, from the first
  // candidate directory that yields one; returns the number loaded.
  size_t loadNamed(const std::vector<std::string>& candidates,
                   const std::vector<std::string>& names, Renderer* renderer);
  // Places an RGBA image in the atlas and returns its tile (-1 when it cannot).
  using TextureUpload = std::function<int(const unsigned char* rgba, int w, int h)>;
  // Parses one glTF binary held in memory into the set under name; material
  // textures go through upload (null: untextured, as without a renderer). False
  // with the reason when the file is rejected; no model is added then.
  bool addFromMemory(const std::string& name, const unsigned char* data, size_t size,
                     const TextureUpload* upload, std::string& error);

  // Adds or replaces a model built in memory (tools, tests, benchmarks).
  void put(const std::string& name, Model m) { models_[name] = std::move(m); }

  const Model* find(const std::string& name) const;
  bool empty() const { return models_.empty(); }
  void forget(const std::string& name) { models_.erase(name); }
  std::vector<std::string> names() const;
  // Texture keys not starting with '#': material stems and skins.
  std::vector<std::string> layerNames() const;
  const std::string& dir() const { return dir_; }
  // The value stored under a texture key, -1 when absent.
  int layerOf(const std::string& key) const;
  // Registers a per-faction texture variant once; returns its tile (-1 when
  // the PNG cannot be loaded or the atlas is full).
  int addSkin(const std::string& name, const std::string& pngPath, Renderer& renderer);

 private:
  bool loadFile(const std::string& path, const std::string& name, Renderer* renderer);

  std::map<std::string, Model> models_;
  std::map<std::string, int> layers_;
  std::string dir_;
};

// Player, weapon, effect and equipment models.
extern Models g_models;
// Interior models of placed props, keyed by mesh name.
extern Models g_interiors;

// One transform per joint for the layered clip samples (empty without joints).
std::vector<SkinMat> poseMatrices(const Model& m, const std::vector<PoseLayer>& layers);

// Module-wide destinations of translucent model triangles (null disables a sink:
// its triangles then go to the opaque list). The pointees must outlive any
// drawModel call made while they are set.
void setTranslucentSinks(std::vector<Vertex>* alpha, std::vector<Vertex>* additive);

// Appends the model's triangles at `at` with axes ax, ay, az (model x, y, z),
// uniformly scaled, with tile swapFrom drawn as swapTo (when swapTo >= 0) and
// optionally posed.
void drawModel(std::vector<Vertex>& out, const Model& m, Vec3 at, Vec3 ax, Vec3 ay, Vec3 az,
               float scale, int swapFrom, int swapTo, const std::vector<SkinMat>* pose);
// Same, turned by yaw about y: ax = (cos, 0, -sin), az = (sin, 0, cos).
void drawModelYaw(std::vector<Vertex>& out, const Model& m, Vec3 at, float yaw, float scale,
                  int swapFrom, int swapTo, const std::vector<SkinMat>* pose);

}  // namespace vrel
