/*
 * Builds and draws the client's 3D scene through SDL's GPU API. Free helpers turn oriented boxes
 * into flat-shaded triangle vertices and turn an RGBA image into a fixed-size tile with a
 * box-filtered mip chain for one shared atlas texture. Renderer::init chooses the backend, creates
 * the device, claims the window and then builds shaders, three pipelines, the atlas and the static
 * world buffers in that order, calling shutdown on any failure. Each render call streams the
 * frame's opaque vertices and the queued alpha and additive effect lists into one preallocated
 * buffer, then draws the world and those ranges in one depth-tested pass, followed by an ImGui
 * pass. A requested screenshot sends one frame to an offscreen texture that is read back and
 * written as PNG.
 */
#include "render/renderer.h"

#include <imgui.h>
#include <imgui_impl_sdlgpu3.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/shaders_embed.h"

namespace vrel {

namespace {

// Sizes both dynVb_ and dynTransfer_ in init; splitDynamic caps each frame's vertex total at
// kDynamicVertices, so a frame's upload never exceeds these buffers.
constexpr uint32_t kDynamicBytes = kDynamicVertices * sizeof(Vertex);  // 1.75 MiB

// Per-frame vertex uniform block; std140 layout, 112 bytes.
struct Globals {
  // Copied byte for byte from Mat4::m, so its element order is whatever Mat4 stores.
  float vp[16];
  // Camera position in xyz; the fourth float stays zero.
  float cam[4];
  float fogColor[4];   // w = gamma
  float fogParams[4];  // start, end, amount, 0
};
static_assert(sizeof(Globals) == 112, "Globals matches the shader's uniform block");

// Placeholder splat colours until real ground, soil and rock textures arrive.
constexpr unsigned char kPlaceholder[3][3] = {{70, 110, 55}, {120, 95, 70}, {110, 105, 100}};
// Colour of atlas tiles nothing has written (the reserved tiles, the unused
// rest): filtering at a tile's border and anisotropic footprints reach into
// neighbouring tiles, which must hold defined, inconspicuous data. The mean
// of the placeholder colours keeps that bleeding invisible on the ground.
constexpr SDL_FColor kUnusedTile{100 / 255.0f, 103 / 255.0f, 75 / 255.0f, 1.0f};

// Truncates rather than rounds, and the clamp makes factors above 1 saturate instead of wrapping:
// 101 * 0.5 gives 50, 200 * 1.5 gives 300 and is clamped to 255.
uint8_t shadeByte(uint8_t c, float k) {
  float v = std::clamp(static_cast<float>(c) * k, 0.0f, 255.0f);
  return static_cast<uint8_t>(v);
}

// Appends 36 vertices, two triangles for each of the six faces in boxFaces order (+y, -y, +x, -x,
// +z, -z). Each face takes one colour scaled by that face's kBoxShade entry, with zero texture
// coordinates and layer kLayerFlat.
void emitBox(std::vector<Vertex>& out, Vec3 centre, Vec3 ax, Vec3 ay, Vec3 az, Vec3 half, Color c) {
  Vec3 faces[6][4];
  boxFaces(centre, ax, ay, az, half, faces);
  // Splits quad corners 0..3 into triangles (0,1,2) and (0,2,3), which keeps the counter-clockwise
  // winding that boxFaces gives each face.
  static constexpr int kTri[6] = {0, 1, 2, 0, 2, 3};
  for (int f = 0; f < 6; ++f) {
    uint8_t r = shadeByte(c.r, kBoxShade[f]);
    uint8_t g = shadeByte(c.g, kBoxShade[f]);
    uint8_t b = shadeByte(c.b, kBoxShade[f]);
    for (int k : kTri) {
      const Vec3& p = faces[f][k];
      out.push_back(Vertex{p.x, p.y, p.z, r, g, b, 255, 0.0f, 0.0f, kLayerFlat});
    }
  }
}

}  // namespace

// Rotation about the vertical axis: yaw 0 gives the unit axes, and yaw π/2 gives ax = (0,0,-1) and
// az = (1,0,0); ay is always straight up.
void yawAxes(float yaw, Vec3& ax, Vec3& ay, Vec3& az) {
  float cs = std::cos(yaw);
  float sn = std::sin(yaw);
  ax = Vec3{cs, 0.0f, -sn};
  ay = Vec3{0.0f, 1.0f, 0.0f};
  az = Vec3{sn, 0.0f, cs};
}

// Each corner is centre plus or minus each axis scaled by its half extent, so axes of any length
// work; with unit axes and half (1,2,3) the +y face lies at centre.y + 2.
void boxFaces(Vec3 centre, Vec3 ax, Vec3 ay, Vec3 az, Vec3 half, Vec3 faces[6][4]) {
  Vec3 x = ax * half.x;
  Vec3 y = ay * half.y;
  Vec3 z = az * half.z;
  auto at = [&](float sx, float sy, float sz) { return centre + x * sx + y * sy + z * sz; };
  // Signs of each face's corners (x, y, z), wound counter-clockwise seen from outside.
  static constexpr float kSigns[6][4][3] = {
      {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},      // +y
      {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}},  // -y
      {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},      // +x
      {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}},  // -x
      {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}},      // +z
      {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}},  // -z
  };
  // Fills all 24 corners; the caller owns the faces array.
  for (int f = 0; f < 6; ++f) {
    for (int k = 0; k < 4; ++k) {
      faces[f][k] = at(kSigns[f][k][0], kSigns[f][k][1], kSigns[f][k][2]);
    }
  }
}

// Box turned by yaw about the vertical axis through its centre.
void addBox(std::vector<Vertex>& out, Vec3 centre, Vec3 half, float yaw, Color c) {
  Vec3 ax, ay, az;
  yawAxes(yaw, ax, ay, az);
  emitBox(out, centre, ax, ay, az, half, c);
}

// Box with a caller-supplied orientation, for rotations that yaw alone cannot express.
void addBoxAxes(std::vector<Vertex>& out, Vec3 centre, Vec3 ax, Vec3 ay, Vec3 az, Vec3 half,
                Color c) {
  emitBox(out, centre, ax, ay, az, half, c);
}

// Shares the fixed vertex budget in priority order: opaque first, then alpha, then additive, each
// clamped to what remains. With a budget of 100, requests of 80, 30 and 10 give 80, 20 and 0. The
// subtractions cannot go below zero because each earlier share is already clamped to the
// remainder.
DynamicSplit splitDynamic(size_t opaque, size_t alpha, size_t additive) {
  DynamicSplit s;
  s.opaque = static_cast<uint32_t>(std::min<size_t>(opaque, kDynamicVertices));
  s.alpha = static_cast<uint32_t>(std::min<size_t>(kDynamicVertices - s.opaque, alpha));
  s.additive =
      static_cast<uint32_t>(std::min<size_t>(kDynamicVertices - s.opaque - s.alpha, additive));
  return s;
}

// "auto" resolves to vulkan, and only vulkan succeeds. The d3d12 aliases and metal get a "not
// available" message, and any other name gets "unknown". Comparisons are exact and case-sensitive.
bool chooseBackend(const std::string& requested, std::string& backend, std::string& error) {
  std::string name = requested == "auto" ? std::string("vulkan") : requested;
  if (name == "vulkan") {
    backend = name;
    return true;
  }
  if (name == "d3d12" || name == "dx12" || name == "direct3d12" || name == "metal") {
    error = "the '" + name + "' renderer is not available on this system (use vulkan)";
  } else {
    error = "unknown renderer '" + name + "' (use auto, d3d12, vulkan or metal)";
  }
  return false;
}

// Reciprocal of gamma with gamma floored at 0.1, so zero or negative input yields 10 instead of
// dividing by zero; gamma 2.2 gives about 0.4545.
float gammaExponent(float gamma) {
  return 1.0f / std::max(gamma, 0.1f);
}

// Bilinear resample of a w×h RGBA image to a kTileSize square. Null or non-positive sizes return a
// full-size tile of zeros, so callers receive a buffer of the expected length in every case.
std::vector<unsigned char> resampleTile(const unsigned char* rgba, int w, int h) {
  std::vector<unsigned char> out(static_cast<size_t>(kTileSize) * kTileSize * 4);
  if (!rgba || w <= 0 || h <= 0) return out;
  // Source position of a destination texel centre, its two neighbours and the
  // blend weight; positions outside the outer texel centres take the edge texel.
  auto axis = [](int d, int n, int& i0, int& i1, float& f) {
    // Maps a destination texel centre into source texel space. For a source 4 wide at x = 0, s =
    // 0.5 * 4 / kTileSize - 0.5 is negative, so i0 clamps to 0 and f clamps to 0, and the result
    // is exactly the edge texel.
    float s = (static_cast<float>(d) + 0.5f) * static_cast<float>(n) / kTileSize - 0.5f;
    i0 = std::clamp(static_cast<int>(std::floor(s)), 0, n - 1);
    i1 = std::min(i0 + 1, n - 1);
    f = std::clamp(s - static_cast<float>(i0), 0.0f, 1.0f);
  };
  for (int y = 0; y < kTileSize; ++y) {
    int y0, y1;
    float fy;
    axis(y, h, y0, y1, fy);
    for (int x = 0; x < kTileSize; ++x) {
      int x0, x1;
      float fx;
      axis(x, w, x0, x1, fx);
      const unsigned char* p00 = rgba + (static_cast<size_t>(y0) * w + x0) * 4;
      const unsigned char* p01 = rgba + (static_cast<size_t>(y0) * w + x1) * 4;
      const unsigned char* p10 = rgba + (static_cast<size_t>(y1) * w + x0) * 4;
      const unsigned char* p11 = rgba + (static_cast<size_t>(y1) * w + x1) * 4;
      unsigned char* d = out.data() + (static_cast<size_t>(y) * kTileSize + x) * 4;
      for (int c = 0; c < 4; ++c) {
        float top = p00[c] * (1.0f - fx) + p01[c] * fx;
        float bottom = p10[c] * (1.0f - fx) + p11[c] * fx;
        // Adding 0.5 before truncation rounds to nearest, so a blend of 10 and 11 at 0.5 becomes
        // 11 rather than 10.
        float v = top * (1.0f - fy) + bottom * fy + 0.5f;
        d[c] = static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// Copies the base tile, forcing it to exactly one tile's size by zero padding or truncation, then
// appends each half-size level down to 1×1, packed back to back. uploadLayer reads kAtlasMips
// consecutive levels from this buffer in the same order and at the same offsets.
std::vector<unsigned char> buildTileMips(const std::vector<unsigned char>& tile128) {
  std::vector<unsigned char> out(tile128);
  out.resize(static_cast<size_t>(kTileSize) * kTileSize * 4);
  size_t parentOffset = 0;
  // Each level halves the one before it, so the chain has one level per halving of kTileSize plus
  // the base.
  for (int s = kTileSize / 2; s >= 1; s /= 2) {
    int ps = s * 2;
    size_t offset = out.size();
    // The resize happens before this level's pointers are taken, so a reallocation cannot leave a,
    // b or d pointing into freed memory.
    out.resize(offset + static_cast<size_t>(s) * s * 4);
    for (int y = 0; y < s; ++y) {
      for (int x = 0; x < s; ++x) {
        const unsigned char* a =
            out.data() + parentOffset + (static_cast<size_t>(2 * y) * ps + 2 * x) * 4;
        // b is the parent texel directly below a, one parent row further on; a[4 + c] and b[4 + c]
        // are their right-hand neighbours.
        const unsigned char* b = a + static_cast<size_t>(ps) * 4;
        unsigned char* d = out.data() + offset + (static_cast<size_t>(y) * s + x) * 4;
        for (int c = 0; c < 4; ++c) {
          // Rounded mean of the 2×2 block: values 1, 2, 2 and 2 sum to 7, plus 2 gives 9, and
          // shifting right by 2 gives 2.
          d[c] = static_cast<unsigned char>((a[c] + a[4 + c] + b[c] + b[4 + c] + 2) >> 2);
        }
      }
    }
    // The next, smaller level reads from the one just written.
    parentOffset = offset;
  }
  return out;
}

// ---------------------------------------------------------------------------

bool Renderer::init(SDL_Window* window, const std::string& requested, bool vsync, bool debug,
                    const WorldMeshes& world, std::string& error) {
  // Backend validation comes first, so an unsupported request fails before any SDL object exists.
  std::string backend;
  if (!chooseBackend(requested, backend, error)) return false;
  window_ = window;

  // The device is created with only the SPIR-V shader format requested.
  device_ = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, debug, backend.c_str());
  if (!device_) {
    error = std::string("cannot create a vulkan device: ") + SDL_GetError();
    return false;
  }
  // createShaders reads driver_ to decide which shader blobs and format to load.
  const char* name = SDL_GetGPUDeviceDriver(device_);
  driver_ = name ? name : "";

  bool ok = false;
  // The do/while(false) block lets each failing step break to the single shutdown below, which
  // releases whatever was created up to that point.
  do {
    if (!SDL_ClaimWindowForGPUDevice(device_, window_)) {
      error = std::string("cannot claim window: ") + SDL_GetError();
      break;
    }
    // Recorded so that shutdown releases the window only if this claim succeeded.
    windowClaimed_ = true;
    presentMode_ = SDL_GPU_PRESENTMODE_VSYNC;
    // Immediate presentation is used only when vsync is off and the window supports it; otherwise
    // the mode stays vsync.
    if (!vsync &&
        SDL_WindowSupportsGPUPresentMode(device_, window_, SDL_GPU_PRESENTMODE_IMMEDIATE)) {
      presentMode_ = SDL_GPU_PRESENTMODE_IMMEDIATE;
    }
    SDL_SetGPUSwapchainParameters(device_, window_, SDL_GPU_SWAPCHAINCOMPOSITION_SDR, presentMode_);
    // Read after the swapchain parameters are set and before createPipeline, because the
    // pipelines' colour target and the screenshot texture both use this format.
    colorFormat_ = SDL_GetGPUSwapchainTextureFormat(device_, window_);
    // The order matters: the pipelines need the shaders and colorFormat_, and the world upload and
    // atlas clear need the device. Short-circuiting stops at the first failure with its message
    // already in error.
    if (!createShaders(error) || !createPipeline(error) || !createAtlas(error) ||
        !uploadWorldMeshes(world, error)) {
      break;
    }
    SDL_GPUBufferCreateInfo bi{};
    bi.usage = SDL_GPU_BUFFERUSAGE_VERTEX;
    bi.size = kDynamicBytes;
    dynVb_ = SDL_CreateGPUBuffer(device_, &bi);
    SDL_GPUTransferBufferCreateInfo ti{};
    ti.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
    ti.size = kDynamicBytes;
    dynTransfer_ = SDL_CreateGPUTransferBuffer(device_, &ti);
    if (!dynVb_ || !dynTransfer_) {
      error = std::string("cannot allocate dynamic buffers: ") + SDL_GetError();
      break;
    }
    ok = true;
  } while (false);

  // shutdown checks each handle before releasing it, so it handles a partly initialised renderer.
  if (!ok) shutdown();
  return ok;
}

// Chooses MSL or SPIR-V blobs by driver name. The vertex stage declares one uniform buffer, which
// receives Globals at slot 0 in render, and the fragment stage declares one sampler, which
// receives the atlas.
bool Renderer::createShaders(std::string& error) {
  bool metal = driver_ == "metal";
  shaders::Blob vb = metal ? shaders::worldVertMsl() : shaders::worldVertSpirv();
  shaders::Blob fb = metal ? shaders::worldFragMsl() : shaders::worldFragSpirv();
  SDL_GPUShaderFormat format = metal ? SDL_GPU_SHADERFORMAT_MSL : SDL_GPU_SHADERFORMAT_SPIRV;

  SDL_GPUShaderCreateInfo si{};
  si.code = vb.data;
  si.code_size = vb.size;
  si.entrypoint = "VSMain";
  si.format = format;
  si.stage = SDL_GPU_SHADERSTAGE_VERTEX;
  si.num_uniform_buffers = 1;
  // A missing blob leaves the shader null, and the check below reports it together with a failed
  // creation.
  vs_ = vb.data ? SDL_CreateGPUShader(device_, &si) : nullptr;

  si = SDL_GPUShaderCreateInfo{};
  si.code = fb.data;
  si.code_size = fb.size;
  si.entrypoint = "PSMain";
  si.format = format;
  si.stage = SDL_GPU_SHADERSTAGE_FRAGMENT;
  si.num_samplers = 1;
  fs_ = fb.data ? SDL_CreateGPUShader(device_, &si) : nullptr;

  if (!vs_ || !fs_) {
    error = std::string("cannot create shaders: ") + SDL_GetError();
    return false;
  }
  return true;
}

// All three pipelines read one interleaved buffer in slot 0 with vertices sizeof(Vertex) apart.
bool Renderer::createPipeline(std::string& error) {
  SDL_GPUVertexBufferDescription vbd{};
  vbd.slot = 0;
  vbd.pitch = sizeof(Vertex);
  vbd.input_rate = SDL_GPU_VERTEXINPUTRATE_VERTEX;

  // Position as float3 at byte 0, colour as four normalised bytes at 12, and at 16 the three
  // floats that emitBox fills with u, v and the layer.
  SDL_GPUVertexAttribute attrs[3]{};
  attrs[0] = {0, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT3, 0};
  attrs[1] = {1, 0, SDL_GPU_VERTEXELEMENTFORMAT_UBYTE4_NORM, 12};
  attrs[2] = {2, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT3, 16};

  SDL_GPUColorTargetDescription target{};
  target.format = colorFormat_;

  SDL_GPUGraphicsPipelineCreateInfo pi{};
  pi.vertex_shader = vs_;
  pi.fragment_shader = fs_;
  pi.vertex_input_state.vertex_buffer_descriptions = &vbd;
  pi.vertex_input_state.num_vertex_buffers = 1;
  pi.vertex_input_state.vertex_attributes = attrs;
  pi.vertex_input_state.num_vertex_attributes = 3;
  pi.primitive_type = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST;
  pi.rasterizer_state.fill_mode = SDL_GPU_FILLMODE_FILL;
  // With culling off, triangles show from both sides, so the winding order of the sky, props and
  // boxes does not hide any of them.
  pi.rasterizer_state.cull_mode = SDL_GPU_CULLMODE_NONE;
  pi.rasterizer_state.front_face = SDL_GPU_FRONTFACE_COUNTER_CLOCKWISE;
  pi.multisample_state.sample_count = SDL_GPU_SAMPLECOUNT_1;
  // Reversed depth: cleared to 0, nearer fragments have larger depth.
  pi.depth_stencil_state.compare_op = SDL_GPU_COMPAREOP_GREATER;
  pi.depth_stencil_state.enable_depth_test = true;
  pi.depth_stencil_state.enable_depth_write = true;
  pi.target_info.color_target_descriptions = &target;
  pi.target_info.num_color_targets = 1;
  pi.target_info.depth_stencil_format = SDL_GPU_TEXTUREFORMAT_D32_FLOAT;
  pi.target_info.has_depth_stencil_target = true;

  // The same create-info is reused for all three pipelines, each differing from the previous one
  // only in the fields changed just before it is created.
  pipeline_ = SDL_CreateGPUGraphicsPipeline(device_, &pi);
  if (!pipeline_) {
    error = std::string("cannot create pipeline: ") + SDL_GetError();
    return false;
  }

  // Translucent effects test against the world's depth but do not write it.
  pi.depth_stencil_state.enable_depth_write = false;
  // Standard "over" blending, colour = src·a + dst·(1-a), with the destination alpha accumulated
  // the same way.
  target.blend_state.enable_blend = true;
  target.blend_state.src_color_blendfactor = SDL_GPU_BLENDFACTOR_SRC_ALPHA;
  target.blend_state.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  target.blend_state.color_blend_op = SDL_GPU_BLENDOP_ADD;
  target.blend_state.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
  target.blend_state.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  target.blend_state.alpha_blend_op = SDL_GPU_BLENDOP_ADD;
  fxPipeline_ = SDL_CreateGPUGraphicsPipeline(device_, &pi);
  if (!fxPipeline_) {
    error = std::string("cannot create effects pipeline: ") + SDL_GetError();
    return false;
  }

  // Changing only the destination colour factor to one turns the alpha pipeline into additive
  // blending, src·a + dst.
  target.blend_state.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
  fxAddPipeline_ = SDL_CreateGPUGraphicsPipeline(device_, &pi);
  if (!fxAddPipeline_) {
    error = std::string("cannot create additive pipeline: ") + SDL_GetError();
    return false;
  }
  return true;
}

// One RGBA8 texture holds every tile at kAtlasMips levels, and the sampler's max_lod matches that
// count.
bool Renderer::createAtlas(std::string& error) {
  SDL_GPUTextureCreateInfo ti{};
  ti.type = SDL_GPU_TEXTURETYPE_2D;
  ti.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
  // Also a colour target, only so that creation can clear it (see kUnusedTile).
  ti.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
  ti.width = kAtlasSize;
  ti.height = kAtlasSize;
  ti.layer_count_or_depth = 1;
  ti.num_levels = kAtlasMips;
  ti.sample_count = SDL_GPU_SAMPLECOUNT_1;
  atlas_ = SDL_CreateGPUTexture(device_, &ti);

  SDL_GPUSamplerCreateInfo si{};
  si.min_filter = SDL_GPU_FILTER_LINEAR;
  si.mag_filter = SDL_GPU_FILTER_LINEAR;
  si.mipmap_mode = SDL_GPU_SAMPLERMIPMAPMODE_LINEAR;
  // Clamping keeps samples at the atlas's outer edge from wrapping to the opposite side.
  si.address_mode_u = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  si.address_mode_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  si.address_mode_w = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  // anisotropy_ is read only here, so the sampler is built with whatever value it holds when
  // createAtlas runs.
  si.enable_anisotropy = anisotropy_ > 1;
  si.max_anisotropy = float(std::max(anisotropy_, 1));
  si.min_lod = 0.0f;
  si.max_lod = kAtlasMips - 1;
  sampler_ = SDL_CreateGPUSampler(device_, &si);

  if (!atlas_ || !sampler_) {
    error = std::string("cannot create the texture array: ") + SDL_GetError();
    return false;
  }
  // Each mip level is cleared by an empty render pass. If no command buffer can be acquired, the
  // clear is skipped and creation still succeeds.
  if (SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device_)) {
    for (uint32_t m = 0; m < kAtlasMips; ++m) {
      SDL_GPUColorTargetInfo clear{};
      clear.texture = atlas_;
      clear.mip_level = m;
      clear.clear_color = kUnusedTile;
      clear.load_op = SDL_GPU_LOADOP_CLEAR;
      clear.store_op = SDL_GPU_STOREOP_STORE;
      SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cmd, &clear, 1, nullptr));
    }
    SDL_SubmitGPUCommandBuffer(cmd);
  }
  // Tiles 0 to 2 get solid 4×4 images, which resampleTile stretches to full tiles; these are the
  // tiles below the addTexture range.
  for (int t = 0; t < 3; ++t) {
    unsigned char img[4 * 4 * 4];
    for (int i = 0; i < 16; ++i) {
      img[i * 4 + 0] = kPlaceholder[t][0];
      img[i * 4 + 1] = kPlaceholder[t][1];
      img[i * 4 + 2] = kPlaceholder[t][2];
      img[i * 4 + 3] = 255;
    }
    uploadLayer(t, img, 4, 4);
  }
  return true;
}

// uploadStatic refuses empty data, so an empty terrain, index, prop or line list makes init fail.
bool Renderer::uploadWorldMeshes(const WorldMeshes& world, std::string& error) {
  terrainVb_ = uploadStatic(world.terrain.data(), world.terrain.size() * sizeof(Vertex),
                            SDL_GPU_BUFFERUSAGE_VERTEX);
  terrainIb_ =
      uploadStatic(world.terrainIndices.data(), world.terrainIndices.size() * sizeof(uint32_t),
                   SDL_GPU_BUFFERUSAGE_INDEX);
  terrainIndexCount_ = static_cast<uint32_t>(world.terrainIndices.size());
  propsVb_ = uploadStatic(world.props.data(), world.props.size() * sizeof(Vertex),
                          SDL_GPU_BUFFERUSAGE_VERTEX);
  propsVertexCount_ = static_cast<uint32_t>(world.props.size());
  linesVb_ = uploadStatic(world.lines.data(), world.lines.size() * sizeof(Vertex),
                          SDL_GPU_BUFFERUSAGE_VERTEX);
  linesVertexCount_ = static_cast<uint32_t>(world.lines.size());
  if (!terrainVb_ || !terrainIb_ || !propsVb_ || !linesVb_) {
    error = std::string("cannot upload world meshes: ") + SDL_GetError();
    return false;
  }
  return true;
}

// Creates the device buffer and an upload transfer buffer of the same size, copies the data
// through one copy pass and submits it. The caller owns the returned buffer.
SDL_GPUBuffer* Renderer::uploadStatic(const void* data, size_t size,
                                      SDL_GPUBufferUsageFlags usage) {
  // GPU buffer sizes are 32-bit; a larger mesh is refused rather than truncated.
  if (!device_ || !data || size == 0 || size > UINT32_MAX) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(size);
  SDL_GPUBufferCreateInfo bi{};
  bi.usage = usage;
  bi.size = bytes;
  SDL_GPUBuffer* buffer = SDL_CreateGPUBuffer(device_, &bi);
  SDL_GPUTransferBufferCreateInfo ti{};
  ti.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  ti.size = bytes;
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device_, &ti);
  // Mapping is skipped unless both allocations succeeded, and the command buffer is acquired only
  // after a successful map, so the cleanup below reverses exactly the steps that happened.
  void* dst = (buffer && transfer) ? SDL_MapGPUTransferBuffer(device_, transfer, false) : nullptr;
  SDL_GPUCommandBuffer* cmd = dst ? SDL_AcquireGPUCommandBuffer(device_) : nullptr;
  if (!cmd) {
    if (dst) SDL_UnmapGPUTransferBuffer(device_, transfer);
    if (transfer) SDL_ReleaseGPUTransferBuffer(device_, transfer);
    if (buffer) SDL_ReleaseGPUBuffer(device_, buffer);
    return nullptr;
  }
  std::memcpy(dst, data, bytes);
  SDL_UnmapGPUTransferBuffer(device_, transfer);
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  SDL_GPUTransferBufferLocation src{transfer, 0};
  SDL_GPUBufferRegion region{buffer, 0, bytes};
  SDL_UploadToGPUBuffer(copy, &src, &region, false);
  SDL_EndGPUCopyPass(copy);
  SDL_SubmitGPUCommandBuffer(cmd);
  // Released straight after submission; SDL defers destroying it until the submitted copy no
  // longer uses it.
  SDL_ReleaseGPUTransferBuffer(device_, transfer);
  return buffer;
}

// Invalid layers or images are ignored without error. The tile is resampled and mipmapped on the
// CPU, then every level is uploaded through one transfer buffer.
void Renderer::uploadLayer(int layer, const unsigned char* rgba, int w, int h) {
  if (!atlas_ || !rgba || layer < 0 || layer >= kTileCount || w <= 0 || h <= 0) return;
  std::vector<unsigned char> mips = buildTileMips(resampleTile(rgba, w, h));

  SDL_GPUTransferBufferCreateInfo ti{};
  ti.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
  ti.size = static_cast<uint32_t>(mips.size());
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device_, &ti);
  if (!transfer) return;
  void* dst = SDL_MapGPUTransferBuffer(device_, transfer, false);
  SDL_GPUCommandBuffer* cmd = dst ? SDL_AcquireGPUCommandBuffer(device_) : nullptr;
  if (!cmd) {
    if (dst) SDL_UnmapGPUTransferBuffer(device_, transfer);
    SDL_ReleaseGPUTransferBuffer(device_, transfer);
    return;
  }
  std::memcpy(dst, mips.data(), mips.size());
  SDL_UnmapGPUTransferBuffer(device_, transfer);

  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  uint32_t offset = 0;
  // Level m of tile layer lands at column layer % kTilesPerRow and row layer / kTilesPerRow,
  // measured in that level's tile size s = kTileSize >> m. Every level therefore keeps the same
  // fractional position in the atlas.
  for (int m = 0; m < kAtlasMips; ++m) {
    uint32_t s = static_cast<uint32_t>(kTileSize >> m);
    SDL_GPUTextureTransferInfo src{};
    src.transfer_buffer = transfer;
    src.offset = offset;
    src.pixels_per_row = s;
    src.rows_per_layer = s;
    SDL_GPUTextureRegion region{};
    region.texture = atlas_;
    region.mip_level = static_cast<uint32_t>(m);
    region.x = static_cast<uint32_t>(layer % kTilesPerRow) * s;
    region.y = static_cast<uint32_t>(layer / kTilesPerRow) * s;
    region.w = s;
    region.h = s;
    region.d = 1;
    SDL_UploadToGPUTexture(copy, &src, &region, false);
    // Advances by this level's byte size, the same packing buildTileMips uses.
    offset += s * s * 4;
  }
  SDL_EndGPUCopyPass(copy);
  SDL_SubmitGPUCommandBuffer(cmd);
  SDL_ReleaseGPUTransferBuffer(device_, transfer);
}

// Hands out tiles in order from nextLayer_ and returns -1 once tile kTileCount - 1 is taken. A
// layer is consumed even if its upload fails.
int Renderer::addTexture(const unsigned char* rgba, int w, int h) {
  if (nextLayer_ > kTileCount - 1) return -1;
  int layer = nextLayer_++;
  uploadLayer(layer, rgba, w, h);
  return layer;
}

// Overwrites an existing tile, the placeholders included; out-of-range layers are ignored by
// uploadLayer.
void Renderer::setTexture(int layer, const unsigned char* rgba, int w, int h) {
  uploadLayer(layer, rgba, w, h);
}

// Null-safe, and it nulls the reference in every case, so calling it twice is harmless.
void Renderer::releaseBuffer(SDL_GPUBuffer*& buffer) {
  if (buffer && device_) SDL_ReleaseGPUBuffer(device_, buffer);
  buffer = nullptr;
}

// The new buffer is uploaded before the old one is released, so an empty list or a failed upload
// keeps the previous props.
void Renderer::setProps(const std::vector<Vertex>& verts) {
  SDL_GPUBuffer* b =
      uploadStatic(verts.data(), verts.size() * sizeof(Vertex), SDL_GPU_BUFFERUSAGE_VERTEX);
  if (!b) return;
  releaseBuffer(propsVb_);
  propsVb_ = b;
  propsVertexCount_ = static_cast<uint32_t>(verts.size());
}

// Same replace-on-success rule as setProps.
void Renderer::setSky(const std::vector<Vertex>& verts) {
  SDL_GPUBuffer* b =
      uploadStatic(verts.data(), verts.size() * sizeof(Vertex), SDL_GPU_BUFFERUSAGE_VERTEX);
  if (!b) return;
  releaseBuffer(skyVb_);
  skyVb_ = b;
  skyVertexCount_ = static_cast<uint32_t>(verts.size());
}

// Releases first, so an empty list clears the scenery and a failed upload leaves none drawn.
void Renderer::setScenery(const std::vector<Vertex>& verts) {
  releaseBuffer(sceneryVb_);
  sceneryVertexCount_ = 0;
  sceneryVb_ =
      uploadStatic(verts.data(), verts.size() * sizeof(Vertex), SDL_GPU_BUFFERUSAGE_VERTEX);
  if (sceneryVb_) sceneryVertexCount_ = static_cast<uint32_t>(verts.size());
}

// Stored only; render uses these values for both the clear colour and the Globals block.
void Renderer::setFog(Vec3 colour, float start, float end, float amount) {
  fogColor_ = colour;
  fogStart_ = start;
  fogEnd_ = end;
  fogAmount_ = amount;
}

// Copies both lists. render clears them after drawing, so effects last one frame unless they are
// set again before the next render.
void Renderer::setEffects(const std::vector<Vertex>& alpha, const std::vector<Vertex>& additive) {
  fx_.assign(alpha.begin(), alpha.end());
  fxAdd_.assign(additive.begin(), additive.end());
}

// The next render draws into an offscreen texture instead of the window. shotDone_ becomes true
// only after a successful PNG write.
void Renderer::requestScreenshot(const std::string& path) {
  shotPath_ = path;
  wantShot_ = true;
  shotDone_ = false;
}

// Recreated only when the size changes. On failure the stored size is zeroed, so the next call
// tries again.
bool Renderer::ensureDepth(uint32_t w, uint32_t h) {
  if (depth_ && depthW_ == w && depthH_ == h) return true;
  if (depth_) SDL_ReleaseGPUTexture(device_, depth_);
  SDL_GPUTextureCreateInfo ti{};
  ti.type = SDL_GPU_TEXTURETYPE_2D;
  ti.format = SDL_GPU_TEXTUREFORMAT_D32_FLOAT;
  ti.usage = SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET;
  ti.width = w;
  ti.height = h;
  ti.layer_count_or_depth = 1;
  ti.num_levels = 1;
  ti.sample_count = SDL_GPU_SAMPLECOUNT_1;
  depth_ = SDL_CreateGPUTexture(device_, &ti);
  depthW_ = depth_ ? w : 0;
  depthH_ = depth_ ? h : 0;
  return depth_ != nullptr;
}

// Each early exit still submits the acquired command buffer, so none is left pending.
void Renderer::render(const Mat4& viewProj, Vec3 camera, const std::vector<Vertex>& dynamic,
                      ImDrawData* ui) {
  if (!device_) return;
  SDL_GPUCommandBuffer* cmd = SDL_AcquireGPUCommandBuffer(device_);
  if (!cmd) return;

  SDL_GPUTexture* target = nullptr;
  SDL_GPUTexture* offscreen = nullptr;
  uint32_t w = 0, h = 0;
  // A screenshot frame is drawn at the window's pixel size into its own texture and is not
  // presented.
  if (wantShot_) {
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(window_, &pw, &ph);
    if (pw > 0 && ph > 0) {
      SDL_GPUTextureCreateInfo ti{};
      ti.type = SDL_GPU_TEXTURETYPE_2D;
      ti.format = colorFormat_;
      ti.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
      ti.width = static_cast<uint32_t>(pw);
      ti.height = static_cast<uint32_t>(ph);
      ti.layer_count_or_depth = 1;
      ti.num_levels = 1;
      ti.sample_count = SDL_GPU_SAMPLECOUNT_1;
      offscreen = SDL_CreateGPUTexture(device_, &ti);
    }
    // If the texture cannot be created, the request is dropped rather than retried on the next
    // frame.
    if (!offscreen) {
      SDL_SubmitGPUCommandBuffer(cmd);
      wantShot_ = false;
      return;
    }
    target = offscreen;
    w = static_cast<uint32_t>(pw);
    h = static_cast<uint32_t>(ph);
  } else {
    // Without a swapchain texture, for example while the window is minimised, the empty command
    // buffer is submitted and nothing is drawn.
    if (!SDL_WaitAndAcquireGPUSwapchainTexture(cmd, window_, &target, &w, &h) || !target ||
        w == 0 || h == 0) {
      SDL_SubmitGPUCommandBuffer(cmd);
      return;
    }
  }
  // A depth failure also drops a pending screenshot and frees its texture.
  if (!ensureDepth(w, h)) {
    if (offscreen) {
      SDL_ReleaseGPUTexture(device_, offscreen);
      wantShot_ = false;
    }
    SDL_SubmitGPUCommandBuffer(cmd);
    return;
  }

  // Everything of this frame goes through one preallocated buffer; opaque
  // geometry has first call on it, then the alpha list, then the additive one.
  DynamicSplit split = splitDynamic(dynamic.size(), fx_.size(), fxAdd_.size());
  uint32_t dynCount = split.opaque + split.alpha + split.additive;
  if (dynCount > 0) {
    // Cycling lets SDL provide fresh storage if the previous frame's copy is still in flight, so
    // the map does not stall or overwrite live data.
    auto* dst = static_cast<Vertex*>(SDL_MapGPUTransferBuffer(device_, dynTransfer_, true));
    if (dst) {
      // An empty vector's data() may be null, which memcpy must not see.
      auto put = [](Vertex* to, const std::vector<Vertex>& from, uint32_t n) {
        if (n > 0) std::memcpy(to, from.data(), n * sizeof(Vertex));
      };
      // Packed as opaque, then alpha, then additive, which matches the first-vertex offsets of the
      // draws below.
      put(dst, dynamic, split.opaque);
      put(dst + split.opaque, fx_, split.alpha);
      put(dst + split.opaque + split.alpha, fxAdd_, split.additive);
      SDL_UnmapGPUTransferBuffer(device_, dynTransfer_);
      SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
      SDL_GPUTransferBufferLocation src{dynTransfer_, 0};
      SDL_GPUBufferRegion region{dynVb_, 0, dynCount * static_cast<uint32_t>(sizeof(Vertex))};
      SDL_UploadToGPUBuffer(copy, &src, &region, true);
      SDL_EndGPUCopyPass(copy);
    } else {
      // If mapping fails, no dynamic or effect geometry is drawn this frame.
      split = DynamicSplit{};
    }
  }

  bool uiPrepared = false;
  if (ui && ui->TotalVtxCount > 0) {
    // ImGui's draw data must be prepared on the command buffer before any render pass begins,
    // which is why this comes before the scene pass.
    ImGui_ImplSDLGPU3_PrepareDrawData(ui, cmd);
    uiPrepared = true;
  }

  // The clear colour is the fog colour raised to 1/gamma; with gamma 2.2, a channel of 0.5 becomes
  // about 0.73.
  float k = gammaExponent(gamma_);
  SDL_GPUColorTargetInfo color{};
  color.texture = target;
  color.clear_color = SDL_FColor{std::pow(fogColor_.x, k), std::pow(fogColor_.y, k),
                                 std::pow(fogColor_.z, k), 1.0f};
  color.load_op = SDL_GPU_LOADOP_CLEAR;
  color.store_op = SDL_GPU_STOREOP_STORE;
  SDL_GPUDepthStencilTargetInfo depth{};
  depth.texture = depth_;
  // Zero is the far value under the GREATER comparison the pipelines use.
  depth.clear_depth = 0.0f;
  depth.load_op = SDL_GPU_LOADOP_CLEAR;
  // Depth is not needed after the pass, and cycling lets SDL reuse the texture without waiting on
  // earlier frames.
  depth.store_op = SDL_GPU_STOREOP_DONT_CARE;
  depth.stencil_load_op = SDL_GPU_LOADOP_DONT_CARE;
  depth.stencil_store_op = SDL_GPU_STOREOP_DONT_CARE;
  depth.cycle = true;

  // Zero-initialised, so cam[3] and fogParams[3] stay 0.
  Globals g{};
  std::memcpy(g.vp, viewProj.m, sizeof(g.vp));
  g.cam[0] = camera.x;
  g.cam[1] = camera.y;
  g.cam[2] = camera.z;
  g.fogColor[0] = fogColor_.x;
  g.fogColor[1] = fogColor_.y;
  g.fogColor[2] = fogColor_.z;
  g.fogColor[3] = gamma_;
  g.fogParams[0] = fogStart_;
  g.fogParams[1] = fogEnd_;
  g.fogParams[2] = fogAmount_;

  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &color, 1, &depth);
  SDL_GPUTextureSamplerBinding tex{atlas_, sampler_};
  auto drawVerts = [&](SDL_GPUBuffer* buffer, uint32_t count, uint32_t first) {
    if (!buffer || count == 0) return;
    SDL_GPUBufferBinding binding{buffer, 0};
    SDL_BindGPUVertexBuffers(pass, 0, &binding, 1);
    SDL_DrawGPUPrimitives(pass, count, 1, first, 0);
  };

  SDL_BindGPUGraphicsPipeline(pass, pipeline_);
  // Pushed once before the first draw; later pipeline switches in this pass do not push it again.
  SDL_PushGPUVertexUniformData(cmd, 0, &g, sizeof(g));
  SDL_BindGPUFragmentSamplers(pass, 0, &tex, 1);
  // Sky first, then terrain, props, scenery, lines and opaque dynamics, all writing depth before
  // the translucent effects test against it.
  drawVerts(skyVb_, skyVertexCount_, 0);
  if (terrainVb_ && terrainIb_ && terrainIndexCount_ > 0) {
    SDL_GPUBufferBinding vb{terrainVb_, 0};
    SDL_BindGPUVertexBuffers(pass, 0, &vb, 1);
    SDL_GPUBufferBinding ib{terrainIb_, 0};
    SDL_BindGPUIndexBuffer(pass, &ib, SDL_GPU_INDEXELEMENTSIZE_32BIT);
    SDL_DrawGPUIndexedPrimitives(pass, terrainIndexCount_, 1, 0, 0, 0);
  }
  drawVerts(propsVb_, propsVertexCount_, 0);
  drawVerts(sceneryVb_, sceneryVertexCount_, 0);
  drawVerts(linesVb_, linesVertexCount_, 0);
  drawVerts(dynVb_, split.opaque, 0);
  if (split.alpha > 0) {
    SDL_BindGPUGraphicsPipeline(pass, fxPipeline_);
    // The sampler is bound again after each pipeline switch.
    SDL_BindGPUFragmentSamplers(pass, 0, &tex, 1);
    drawVerts(dynVb_, split.alpha, split.opaque);
  }
  if (split.additive > 0) {
    SDL_BindGPUGraphicsPipeline(pass, fxAddPipeline_);
    SDL_BindGPUFragmentSamplers(pass, 0, &tex, 1);
    drawVerts(dynVb_, split.additive, split.opaque + split.alpha);
  }
  // Cleared even when the budget cut some effect vertices, so those vertices are dropped rather
  // than carried into the next frame.
  fx_.clear();
  fxAdd_.clear();
  SDL_EndGPURenderPass(pass);

  // The UI pass loads the scene's colour and has no depth target, so the UI draws over the scene.
  if (uiPrepared) {
    SDL_GPUColorTargetInfo uiColor{};
    uiColor.texture = target;
    uiColor.load_op = SDL_GPU_LOADOP_LOAD;
    uiColor.store_op = SDL_GPU_STOREOP_STORE;
    SDL_GPURenderPass* uiPass = SDL_BeginGPURenderPass(cmd, &uiColor, 1, nullptr);
    ImGui_ImplSDLGPU3_RenderDrawData(ui, cmd, uiPass);
    SDL_EndGPURenderPass(uiPass);
  }

  // A normal frame is submitted here and presented; a screenshot frame is submitted inside
  // saveScreenshot.
  if (!offscreen) {
    SDL_SubmitGPUCommandBuffer(cmd);
    return;
  }
  wantShot_ = false;
  saveScreenshot(cmd, offscreen, w, h);
  SDL_ReleaseGPUTexture(device_, offscreen);
}

// Adds a readback of the target to cmd, submits it and blocks until the GPU finishes, then
// converts and writes the pixels. It takes ownership of submitting cmd on every path.
void Renderer::saveScreenshot(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, uint32_t w,
                              uint32_t h) {
  SDL_GPUTransferBufferCreateInfo ti{};
  ti.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
  // Sized for four bytes per texel, tightly packed rows.
  ti.size = w * h * 4;
  SDL_GPUTransferBuffer* transfer = SDL_CreateGPUTransferBuffer(device_, &ti);
  if (!transfer) {
    SDL_SubmitGPUCommandBuffer(cmd);
    return;
  }
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  SDL_GPUTextureRegion region{};
  region.texture = target;
  region.w = w;
  region.h = h;
  region.d = 1;
  SDL_GPUTextureTransferInfo dst{};
  dst.transfer_buffer = transfer;
  dst.pixels_per_row = w;
  dst.rows_per_layer = h;
  SDL_DownloadFromGPUTexture(copy, &region, &dst);
  SDL_EndGPUCopyPass(copy);
  // The fence wait, or a full device idle if no fence is returned, ensures the download has
  // finished before the buffer is mapped.
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cmd);
  if (fence) {
    SDL_WaitForGPUFences(device_, true, &fence, 1);
    SDL_ReleaseGPUFence(device_, fence);
  } else {
    SDL_WaitForGPUIdle(device_);
  }

  void* pixels = SDL_MapGPUTransferBuffer(device_, transfer, false);
  if (pixels) {
    // SDL's packed ARGB8888 is laid out B, G, R, A in memory on little-endian machines, and
    // ABGR8888 as R, G, B, A, which matches the swapchain's byte order in each case.
    bool bgra = colorFormat_ == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM ||
                colorFormat_ == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM_SRGB;
    SDL_Surface* raw =
        SDL_CreateSurfaceFrom(static_cast<int>(w), static_cast<int>(h),
                              bgra ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_ABGR8888, pixels,
                              static_cast<int>(w * 4));
    // Converts to 24-bit RGB, dropping alpha, and the surface's own pitch is passed to the PNG
    // writer.
    SDL_Surface* rgb = raw ? SDL_ConvertSurface(raw, SDL_PIXELFORMAT_RGB24) : nullptr;
    if (rgb && stbi_write_png(shotPath_.c_str(), rgb->w, rgb->h, 3, rgb->pixels, rgb->pitch) != 0) {
      shotDone_ = true;
    }
    if (rgb) SDL_DestroySurface(rgb);
    if (raw) SDL_DestroySurface(raw);
    SDL_UnmapGPUTransferBuffer(device_, transfer);
  }
  SDL_ReleaseGPUTransferBuffer(device_, transfer);
}

// Waits for the GPU so nothing in flight still uses the resources, then releases each handle that
// is set and nulls it. The counts and the tile counter are reset so a later init starts fresh, and
// a second call returns at once because device_ is null.
void Renderer::shutdown() {
  if (!device_) return;
  SDL_WaitForGPUIdle(device_);
  if (dynTransfer_) SDL_ReleaseGPUTransferBuffer(device_, dynTransfer_);
  dynTransfer_ = nullptr;
  releaseBuffer(dynVb_);
  releaseBuffer(sceneryVb_);
  releaseBuffer(skyVb_);
  if (sampler_) SDL_ReleaseGPUSampler(device_, sampler_);
  sampler_ = nullptr;
  if (atlas_) SDL_ReleaseGPUTexture(device_, atlas_);
  atlas_ = nullptr;
  releaseBuffer(linesVb_);
  releaseBuffer(propsVb_);
  releaseBuffer(terrainIb_);
  releaseBuffer(terrainVb_);
  if (depth_) SDL_ReleaseGPUTexture(device_, depth_);
  depth_ = nullptr;
  depthW_ = depthH_ = 0;
  SDL_GPUGraphicsPipeline** pipes[3] = {&pipeline_, &fxPipeline_, &fxAddPipeline_};
  for (SDL_GPUGraphicsPipeline** p : pipes) {
    if (*p) SDL_ReleaseGPUGraphicsPipeline(device_, *p);
    *p = nullptr;
  }
  if (vs_) SDL_ReleaseGPUShader(device_, vs_);
  if (fs_) SDL_ReleaseGPUShader(device_, fs_);
  vs_ = fs_ = nullptr;
  // The window is released while the device still exists, before the device is destroyed.
  if (windowClaimed_) SDL_ReleaseWindowFromGPUDevice(device_, window_);
  windowClaimed_ = false;
  SDL_DestroyGPUDevice(device_);
  device_ = nullptr;
  terrainIndexCount_ = propsVertexCount_ = linesVertexCount_ = 0;
  sceneryVertexCount_ = skyVertexCount_ = 0;
  // The next addTexture hands out tiles from kFirstFreeTile again.
  nextLayer_ = kFirstFreeTile;
  fx_.clear();
  fxAdd_.clear();
}

}  // namespace vrel
