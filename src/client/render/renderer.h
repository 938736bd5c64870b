// The GPU renderer: one vertex format, one shader pair, three pipelines and a
// single 4096 x 4096 texture atlas on SDL's GPU API (Vulkan, SPIR-V). Every
// world, model and effect triangle reaches the screen through this class; the
// Dear ImGui interface is drawn on top in a second pass.
#pragma once

#include <SDL3/SDL.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "math.h"

struct ImDrawData;

namespace vrel {

// The one vertex of all world, model and effect geometry; this exact layout is
// the GPU vertex layout (28 bytes, no padding).
struct Vertex {
  float x, y, z;       // world position in metres; sky: offset from the camera
  uint8_t r, g, b, a;  // colour (terrain: rock weight, soil weight, light); a = 0 marks sky
  float u, v;          // tile units (fraction used) or sprite coordinates -1..1
  float layer;         // shading mode / atlas tile, see kLayer* below
};
static_assert(sizeof(Vertex) == 28, "Vertex is the GPU vertex layout");

struct Color {
  uint8_t r, g, b;
};

// Shading modes carried in Vertex::layer; tiles 0..999 are alpha-tested
// textured, 1000 + tile is translucent textured.
constexpr float kLayerSprite = -3.0f;
constexpr float kLayerTerrain = -2.0f;
constexpr float kLayerFlat = -1.0f;
constexpr float kLayerTranslucent = 1000.0f;

constexpr int kAtlasSize = 4096;  // texels per side
constexpr int kTileSize = 128;    // texels per tile side at mip 0
constexpr int kTilesPerRow = 32;
constexpr int kTileCount = 1024;
constexpr int kAtlasMips = 8;                 // 128 .. 1 texels per tile
constexpr int kFirstFreeTile = 8;             // 0..2 terrain splat, 3..7 reserved
constexpr uint32_t kDynamicVertices = 65536;  // per-frame budget shared by the three lists

// Axis box rotated by yaw about y: 36 vertices, faces +y, -y, +x, -x, +z, -z
// with shades 1.0, 0.45, 0.78, 0.62, 0.88, 0.70; flat layer, alpha 255.
void addBox(std::vector<Vertex>& out, Vec3 centre, Vec3 half, float yaw, Color c);
// Same, with arbitrary (unit) axes scaled by half.
void addBoxAxes(std::vector<Vertex>& out, Vec3 centre, Vec3 ax, Vec3 ay, Vec3 az, Vec3 half,
                Color c);
// Face shades of the box builders, in face order +y, -y, +x, -x, +z, -z.
constexpr float kBoxShade[6] = {1.0f, 0.45f, 0.78f, 0.62f, 0.88f, 0.70f};
// The four corners of each box face in the builders' order; the faces are
// emitted as triangles 0-1-2 and 0-2-3. Corner 0 is the face's (u 0, v max)
// corner, corner 2 its (u max, v 0) corner.
void boxFaces(Vec3 centre, Vec3 ax, Vec3 ay, Vec3 az, Vec3 half, Vec3 faces[6][4]);
// Local axes of a box turned by yaw about y.
void yawAxes(float yaw, Vec3& ax, Vec3& ay, Vec3& az);

// How many vertices of each list fit in the dynamic budget (opaque first).
struct DynamicSplit {
  uint32_t opaque = 0;
  uint32_t alpha = 0;
  uint32_t additive = 0;
};
DynamicSplit splitDynamic(size_t opaque, size_t alpha, size_t additive);

// Resolves the configured backend name; false with the user-facing text when
// it cannot be used here. "auto" becomes "vulkan".
bool chooseBackend(const std::string& requested, std::string& backend, std::string& error);

// Exponent that turns linear shader output into display values: 1 / max(gamma, 0.1).
float gammaExponent(float gamma);

// Bilinear resample of an RGBA image (w x h > 0) to one 128 x 128 tile.
std::vector<unsigned char> resampleTile(const unsigned char* rgba, int w, int h);
// The tile's full mip chain: 8 levels (128 .. 1 texels) back to back, each
// texel the rounded-down-plus-half mean of its 2 x 2 parents.
std::vector<unsigned char> buildTileMips(const std::vector<unsigned char>& tile128);

// The static world init uploads once: the terrain as an indexed triangle list,
// the props (replaced later through setProps) and the border ribbons. Borrowed
// for the call only; whoever builds the world hands it over.
struct WorldMeshes {
  const std::vector<Vertex>& terrain;
  const std::vector<uint32_t>& terrainIndices;
  const std::vector<Vertex>& props;
  const std::vector<Vertex>& lines;
};

class Renderer {
 public:
  Renderer() = default;
  ~Renderer() { shutdown(); }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Creates the device, pipelines, atlas, dynamic buffers and the buffers of
  // the world's meshes. On failure returns false with a user-facing message in error.
  bool init(SDL_Window* window, const std::string& requested, bool vsync, bool debug,
            const WorldMeshes& world, std::string& error);
  // Maximum anisotropy of the atlas sampler (1 = off, default 8); set before init.
  void setAnisotropy(int samples) { anisotropy_ = samples; }
  // Releases everything; safe to call twice or after a failed init.
  void shutdown();

  const std::string& driver() const { return driver_; }
  SDL_GPUDevice* device() const { return device_; }
  SDL_GPUTextureFormat colorFormat() const { return colorFormat_; }
  SDL_GPUPresentMode presentMode() const { return presentMode_; }

  // The next render draws offscreen and saves a PNG instead of presenting.
  void requestScreenshot(const std::string& path);
  bool screenshotDone() const { return shotDone_; }

  // Static meshes. Props and sky keep the previous buffer when the list is
  // empty or the upload fails; scenery is replaced (empty = none).
  void setProps(const std::vector<Vertex>& verts);
  void setSky(const std::vector<Vertex>& verts);
  void setScenery(const std::vector<Vertex>& verts);

  // Uploads an image into the next free tile and returns it; -1 when the atlas is full.
  int addTexture(const unsigned char* rgba, int w, int h);
  void setTexture(int layer, const unsigned char* rgba, int w, int h);

  void setFog(Vec3 colour, float start, float end, float amount);
  void setGamma(float gamma) { gamma_ = gamma; }
  float gamma() const { return gamma_; }

  // Translucent geometry for the next render (copied).
  void setEffects(const std::vector<Vertex>& alpha, const std::vector<Vertex>& additive);
  // Draws one frame: sky, terrain, props, scenery, lines, dynamic (opaque),
  // then the alpha and additive lists, then the interface (ui may be null).
  void render(const Mat4& viewProj, Vec3 camera, const std::vector<Vertex>& dynamic,
              ImDrawData* ui);

 private:
  bool createShaders(std::string& error);
  bool createPipeline(std::string& error);
  bool createAtlas(std::string& error);
  bool uploadWorldMeshes(const WorldMeshes& world, std::string& error);
  SDL_GPUBuffer* uploadStatic(const void* data, size_t size, SDL_GPUBufferUsageFlags usage);
  void uploadLayer(int layer, const unsigned char* rgba, int w, int h);
  bool ensureDepth(uint32_t w, uint32_t h);
  void saveScreenshot(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, uint32_t w, uint32_t h);
  void releaseBuffer(SDL_GPUBuffer*& buffer);

  SDL_Window* window_ = nullptr;
  SDL_GPUDevice* device_ = nullptr;
  std::string driver_;
  int anisotropy_ = 8;
  SDL_GPUTextureFormat colorFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
  SDL_GPUPresentMode presentMode_ = SDL_GPU_PRESENTMODE_VSYNC;
  bool windowClaimed_ = false;

  SDL_GPUShader* vs_ = nullptr;
  SDL_GPUShader* fs_ = nullptr;
  SDL_GPUGraphicsPipeline* pipeline_ = nullptr;
  SDL_GPUGraphicsPipeline* fxPipeline_ = nullptr;
  SDL_GPUGraphicsPipeline* fxAddPipeline_ = nullptr;

  std::vector<Vertex> fx_;
  std::vector<Vertex> fxAdd_;

  SDL_GPUTexture* depth_ = nullptr;
  uint32_t depthW_ = 0;
  uint32_t depthH_ = 0;

  SDL_GPUBuffer* terrainVb_ = nullptr;
  SDL_GPUBuffer* terrainIb_ = nullptr;
  uint32_t terrainIndexCount_ = 0;
  SDL_GPUBuffer* propsVb_ = nullptr;
  uint32_t propsVertexCount_ = 0;
  SDL_GPUBuffer* linesVb_ = nullptr;
  uint32_t linesVertexCount_ = 0;
  SDL_GPUBuffer* sceneryVb_ = nullptr;
  uint32_t sceneryVertexCount_ = 0;
  SDL_GPUBuffer* skyVb_ = nullptr;
  uint32_t skyVertexCount_ = 0;

  std::string shotPath_;
  bool wantShot_ = false;
  bool shotDone_ = false;

  SDL_GPUTexture* atlas_ = nullptr;
  SDL_GPUSampler* sampler_ = nullptr;
  int nextLayer_ = kFirstFreeTile;
  float gamma_ = 1.4f;

  Vec3 fogColor_{0.64f, 0.72f, 0.70f};
  float fogStart_ = 600.0f;
  float fogEnd_ = 9000.0f;
  float fogAmount_ = 0.92f;

  SDL_GPUBuffer* dynVb_ = nullptr;
  SDL_GPUTransferBuffer* dynTransfer_ = nullptr;
};

}  // namespace vrel
