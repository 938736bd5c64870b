// CPU-side rules of the renderer: vertex layout, backend choice, the dynamic
// vertex budget, gamma, the box builders and the tile resampling / mip chain.
#include "render/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace vrel {
namespace {

// Pins the byte layout: x at 0 with y and z before the four colour bytes r to a at 12 to 15, u at
// 16 and layer at 24, giving 28 bytes with no padding; Color is three bytes, so it carries no
// alpha of its own.
TEST(Renderer, VertexIsTheGpuLayout) {
  EXPECT_EQ(sizeof(Vertex), 28u);
  EXPECT_EQ(offsetof(Vertex, x), 0u);
  EXPECT_EQ(offsetof(Vertex, r), 12u);
  EXPECT_EQ(offsetof(Vertex, a), 15u);
  EXPECT_EQ(offsetof(Vertex, u), 16u);
  EXPECT_EQ(offsetof(Vertex, layer), 24u);
  EXPECT_EQ(sizeof(Color), 3u);
}

// "auto" resolves to vulkan. Known names of other backends, including the d3d12 aliases dx12 and
// direct3d12, fail with a "not available" text. Anything else fails with the "unknown renderer"
// text, including "Vulkan" in a different case and the empty string.
TEST(Renderer, BackendChoice) {
  struct Case {
    const char* requested;
    bool ok;
    const char* result;  // backend on success, error text otherwise
  };
  const Case cases[] = {
      {"auto", true, "vulkan"},
      {"vulkan", true, "vulkan"},
      {"metal", false, "the 'metal' renderer is not available on this system (use vulkan)"},
      {"d3d12", false, "the 'd3d12' renderer is not available on this system (use vulkan)"},
      {"dx12", false, "the 'dx12' renderer is not available on this system (use vulkan)"},
      {"direct3d12", false,
       "the 'direct3d12' renderer is not available on this system (use vulkan)"},
      {"opengl", false, "unknown renderer 'opengl' (use auto, d3d12, vulkan or metal)"},
      {"Vulkan", false, "unknown renderer 'Vulkan' (use auto, d3d12, vulkan or metal)"},
      {"", false, "unknown renderer '' (use auto, d3d12, vulkan or metal)"},
  };
  for (const Case& c : cases) {
    std::string backend, error;
    bool ok = chooseBackend(c.requested, backend, error);
    EXPECT_EQ(ok, c.ok) << "requested '" << c.requested << "'";
    // On success the backend name is compared, otherwise the error text, so one expected string
    // covers both outcomes.
    EXPECT_EQ(ok ? backend : error, c.result) << "requested '" << c.requested << "'";
  }
}

// The budget is 65536 vertices, handed out opaque first, then alpha, then additive. For example,
// 60000 opaque and 4000 alpha leave 65536 - 64000 = 1536 for additive, and 100 opaque leave 65436
// for alpha and nothing for additive.
TEST(Renderer, DynamicBudgetServesOpaqueFirst) {
  struct Case {
    size_t opaque, alpha, additive;
    uint32_t wantOpaque, wantAlpha, wantAdditive;
  };
  const Case cases[] = {
      {70000, 500, 500, 65536, 0, 0},
      {60000, 4000, 4000, 60000, 4000, 1536},
      {0, 0, 0, 0, 0, 0},
      {100, 70000, 5, 100, 65436, 0},
      {65536, 1, 1, 65536, 0, 0},
      {10, 20, 30, 10, 20, 30},
  };
  for (const Case& c : cases) {
    DynamicSplit s = splitDynamic(c.opaque, c.alpha, c.additive);
    EXPECT_EQ(s.opaque, c.wantOpaque) << c.opaque << "/" << c.alpha << "/" << c.additive;
    EXPECT_EQ(s.alpha, c.wantAlpha) << c.opaque << "/" << c.alpha << "/" << c.additive;
    EXPECT_EQ(s.additive, c.wantAdditive) << c.opaque << "/" << c.alpha << "/" << c.additive;
  }
}

TEST(Renderer, GammaBelowATenthActsAsATenth) {
  EXPECT_FLOAT_EQ(gammaExponent(0.05f), 10.0f);
  EXPECT_FLOAT_EQ(gammaExponent(0.1f), 10.0f);
  EXPECT_FLOAT_EQ(gammaExponent(0.0f), 10.0f);
  EXPECT_FLOAT_EQ(gammaExponent(-2.0f), 10.0f);
  EXPECT_FLOAT_EQ(gammaExponent(1.4f), 1.0f / 1.4f);
  EXPECT_FLOAT_EQ(gammaExponent(2.0f), 0.5f);
}

// Outward normal of a face from its first triangle (corners 0, 1, 2).
Vec3 faceNormal(const std::vector<Vertex>& v, int face) {
  // Each face is six vertices, two triangles, so face f starts at vertex f * 6; the cross product
  // of the first triangle's edges gives the outward direction only if the winding is consistent.
  const Vertex* t = &v[static_cast<size_t>(face) * 6];
  Vec3 a{t[0].x, t[0].y, t[0].z}, b{t[1].x, t[1].y, t[1].z}, c{t[2].x, t[2].y, t[2].z};
  return normalize(cross(b - a, c - a));
}

// Faces come in the order +y, -y, +x, -x, +z, -z with shades 1.0, 0.45, 0.78, 0.62, 0.88 and 0.70.
// For example, blue 255 * 0.45 = 114.75 truncates to 114.
TEST(Renderer, AddBoxFaceOrderAndShades) {
  std::vector<Vertex> out;
  const Color c{200, 100, 255};
  addBox(out, Vec3{10, 5, -3}, Vec3{1, 2, 3}, 0.0f, c);
  ASSERT_EQ(out.size(), 36u);
  const Vec3 normals[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
  // colour x shade, truncated; 255 x 1.0 stays 255
  const uint8_t want[6][3] = {{200, 100, 255}, {90, 45, 114},  {156, 78, 198},
                              {124, 62, 158},  {176, 88, 224}, {140, 70, 178}};
  for (int f = 0; f < 6; ++f) {
    Vec3 n = faceNormal(out, f);
    EXPECT_NEAR(n.x, normals[f].x, 1e-5) << "face " << f;
    EXPECT_NEAR(n.y, normals[f].y, 1e-5) << "face " << f;
    EXPECT_NEAR(n.z, normals[f].z, 1e-5) << "face " << f;
    for (int k = 0; k < 6; ++k) {
      const Vertex& v = out[static_cast<size_t>(f) * 6 + k];
      EXPECT_EQ(v.r, want[f][0]) << "face " << f;
      EXPECT_EQ(v.g, want[f][1]) << "face " << f;
      EXPECT_EQ(v.b, want[f][2]) << "face " << f;
      EXPECT_EQ(v.a, 255);
      EXPECT_EQ(v.layer, kLayerFlat);
      EXPECT_EQ(v.u, 0.0f);
      EXPECT_EQ(v.v, 0.0f);
      // every corner lies on the face's plane at the half extent
      Vec3 d = Vec3{v.x, v.y, v.z} - Vec3{10, 5, -3};
      // The size argument is a half extent: every corner of the +z face has d.z = 3, and every
      // corner of the +y face has d.y = 2.
      EXPECT_NEAR(dot(d, normals[f]),
                  dot(Vec3{1, 2, 3}, Vec3{std::fabs(normals[f].x), std::fabs(normals[f].y),
                                          std::fabs(normals[f].z)}),
                  1e-4);
    }
  }
}

// A yawed box must match addBoxAxes given the rotated local axes, vertex for vertex in x and z,
// and its +x face normal must follow local x.
TEST(Renderer, AddBoxYawTurnsLocalAxes) {
  const float yaw = 0.5f;
  std::vector<Vertex> turned, axes;
  addBox(turned, Vec3{0, 0, 0}, Vec3{2, 1, 1}, yaw, Color{10, 20, 30});
  // local x = (cos, 0, -sin), local z = (sin, 0, cos)
  Vec3 ax{std::cos(yaw), 0, -std::sin(yaw)}, ay{0, 1, 0}, az{std::sin(yaw), 0, std::cos(yaw)};
  addBoxAxes(axes, Vec3{0, 0, 0}, ax, ay, az, Vec3{2, 1, 1}, Color{10, 20, 30});
  ASSERT_EQ(turned.size(), axes.size());
  for (size_t i = 0; i < turned.size(); ++i) {
    EXPECT_NEAR(turned[i].x, axes[i].x, 1e-5) << i;
    EXPECT_NEAR(turned[i].z, axes[i].z, 1e-5) << i;
  }
  Vec3 n = faceNormal(turned, 2);  // +x face
  EXPECT_NEAR(n.x, ax.x, 1e-5);
  EXPECT_NEAR(n.z, ax.z, 1e-5);
}

std::vector<unsigned char> uniformImage(int w, int h, unsigned char r, unsigned char g,
                                        unsigned char b, unsigned char a) {
  // Tightly packed RGBA, four bytes per texel, row by row.
  std::vector<unsigned char> img(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.size(); i += 4) {
    img[i] = r;
    img[i + 1] = g;
    img[i + 2] = b;
    img[i + 3] = a;
  }
  return img;
}

TEST(Renderer, UniformImageStaysUniformAtEveryMip) {
  auto img = uniformImage(4, 4, 70, 110, 55, 255);
  // Any source size is resampled to a 128 x 128 tile before the mip chain is built down to 1 x 1.
  auto mips = buildTileMips(resampleTile(img.data(), 4, 4));
  // 128^2 + 64^2 + ... + 1^2 texels
  ASSERT_EQ(mips.size(), 21845u * 4);
  for (size_t i = 0; i < mips.size(); i += 4) {
    ASSERT_EQ(mips[i], 70) << "texel " << i / 4;
    ASSERT_EQ(mips[i + 1], 110) << "texel " << i / 4;
    ASSERT_EQ(mips[i + 2], 55) << "texel " << i / 4;
    ASSERT_EQ(mips[i + 3], 255) << "texel " << i / 4;
  }
}

TEST(Renderer, ResampleIsBilinearWithEdgeClamp) {
  // Two texels, black then white: the left quarter-texel before the first
  // centre takes the edge value, the middle blends.
  std::vector<unsigned char> img = {0, 0, 0, 255, 255, 255, 255, 255};
  auto tile = resampleTile(img.data(), 2, 1);
  ASSERT_EQ(tile.size(), 128u * 128 * 4);
  struct Case {
    int x;
    unsigned char value;
  };
  // sx = (x + 0.5) * 2 / 128 - 0.5; value = 255 * clamp(sx, 0, 1) + 0.5, truncated
  const Case cases[] = {{0, 0},    {31, 0},   {32, 2},   {63, 126},
                        {64, 129}, {95, 253}, {96, 255}, {127, 255}};
  // Worked case x = 64: sx = 64.5 * 2 / 128 - 0.5 = 0.5078; 255 * 0.5078 + 0.5 = 129.99, which
  // truncates to 129. The source has a single row, so every output row is the same.
  for (const Case& c : cases) {
    for (int y : {0, 77, 127}) {
      const unsigned char* p = &tile[(static_cast<size_t>(y) * 128 + c.x) * 4];
      EXPECT_EQ(p[0], c.value) << "x " << c.x << " y " << y;
      EXPECT_EQ(p[3], 255) << "x " << c.x;
    }
  }
}

TEST(Renderer, MipTexelIsRoundedMeanOfFourParents) {
  // A 128 x 128 checkerboard of 0 and 255 (and alpha 1 / 2) averages to
  // (0 + 255 + 255 + 0 + 2) >> 2 = 128 at mip 1 and stays 128 below.
  std::vector<unsigned char> tile(128 * 128 * 4);
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      unsigned char v = ((x + y) & 1) ? 255 : 0;
      unsigned char* p = &tile[(static_cast<size_t>(y) * 128 + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = ((x + y) & 1) ? 2 : 1;
    }
  }
  auto mips = buildTileMips(tile);
  // Skips the 128 x 128 level 0. Each smaller level is s * s texels of four bytes, and the final
  // offset equal to the buffer size shows the chain ends at 1 x 1.
  size_t offset = 128 * 128 * 4;
  for (int s = 64; s >= 1; s /= 2) {
    const unsigned char* p = &mips[offset];
    // Only the first texel of each level is checked; on a checkerboard every 2 x 2 parent block
    // has the same sum, so all texels of a level agree.
    EXPECT_EQ(p[0], 128) << "mip size " << s;
    // alpha: (1 + 2 + 2 + 1 + 2) >> 2 = 2 at mip 1, then (2*4 + 2) >> 2 = 2
    EXPECT_EQ(p[3], 2) << "mip size " << s;
    offset += static_cast<size_t>(s) * s * 4;
  }
  EXPECT_EQ(offset, mips.size());
}

TEST(Renderer, LargeImageDownsamplesToTile) {
  // 256 wide: each destination texel sits between two source texels.
  auto img = uniformImage(256, 64, 0, 0, 0, 255);
  for (int y = 0; y < 64; ++y) {
    for (int x = 128; x < 256; ++x) img[(static_cast<size_t>(y) * 256 + x) * 4] = 200;
  }
  // 64 rows grow to 128 while 256 columns shrink to 128. Only the red channel was set to 200, so
  // index * 4 reads red.
  auto tile = resampleTile(img.data(), 256, 64);
  // x = 10 samples well inside the black left half and x = 100 well inside the lit right half.
  EXPECT_EQ(tile[(10 * 128 + 10) * 4], 0);
  EXPECT_EQ(tile[(10 * 128 + 100) * 4], 200);
  // x = 63: sx = 2x + 0.5 = 126.5, between two black texels; x = 64 between two light ones
  EXPECT_EQ(tile[(10 * 128 + 63) * 4], 0);
  EXPECT_EQ(tile[(10 * 128 + 64) * 4], 200);
}

}  // namespace
}  // namespace vrel
