// The loaded models of the game: sets of binary glTF models with their
// material tiles in the renderer's atlas, layered clip sampling into per-joint
// transforms, and drawing into the frame's vertex lists with a fixed sun. The
// files themselves are read and checked by the glTF loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "math.h"
#include "render/gltfload.h"
#include "render/renderer.h"

namespace vrel {

// (a.r * b.r, a.r * b.t + a.t): b first, then a.
SkinMat mulSkin(const SkinMat& a, const SkinMat& b);

class Models {
 public:
  // Loads every ".glb" of the first candidate directory that yields a model;
  // returns the number loaded. renderer may be null (no textures).
  size_t load(const std::vector<std::string>& candidates, Renderer* renderer);
  // Loads the named models (name + ".glb") not yet in the set, from the first
  // candidate directory that yields one; returns the number loaded.
  size_t loadNamed(const std::vector<std::string>& candidates,
                   const std::vector<std::string>& names, Renderer* renderer);
  // The loader's atlas hand-over, also known by the set's name.
  using TextureUpload = vrel::TextureUpload;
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
  MaterialTiles layers_;  // material stems and skins, "#alpha:" keys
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
