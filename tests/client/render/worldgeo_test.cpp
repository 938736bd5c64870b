// The static world meshes: terrain grid and index circle, splat weights and
// baked light, border ribbons, base props by owner, and the sky dome.
#include "render/worldgeo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "hexmap.h"
#include "render/textures.h"
#include "world.h"

namespace vrel {
namespace {

class WorldGeoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { geo_ = new WorldGeo(buildWorldGeo()); }
  static void TearDownTestSuite() {
    delete geo_;
    geo_ = nullptr;
  }
  static const WorldGeo& geo() { return *geo_; }
  static size_t sampleIndex(int i, int j) { return static_cast<size_t>(j) * 607 + i; }

 private:
  static WorldGeo* geo_;
};
WorldGeo* WorldGeoTest::geo_ = nullptr;

TEST_F(WorldGeoTest, TerrainHasOneVertexPerSampleInSplatMode) {
  ASSERT_EQ(geo().terrainVerts.size(), 368449u);
  for (size_t k = 0; k < geo().terrainVerts.size(); ++k) {
    const Vertex& v = geo().terrainVerts[k];
    ASSERT_EQ(v.layer, kLayerTerrain) << "vertex " << k;
    ASSERT_EQ(v.a, 255) << "vertex " << k;
  }
  // Sample (i, j) at x = i * 20 - 6064.101, z = j * 20 - 6064.101, on the height field.
  const Vertex& v = geo().terrainVerts[sampleIndex(400, 123)];
  EXPECT_FLOAT_EQ(v.x, 400 * 20.0f - 6064.101f);
  EXPECT_FLOAT_EQ(v.z, 123 * 20.0f - 6064.101f);
  EXPECT_FLOAT_EQ(v.y, world::terrainHeight(v.x, v.z));
  EXPECT_FLOAT_EQ(v.u, v.x * 0.0625f);
  EXPECT_FLOAT_EQ(v.v, v.z * 0.0625f);
  EXPECT_EQ(terrainGrid().h.size(), 368449u);
}

TEST_F(WorldGeoTest, FlatPadSampleHasFullLightAndWornGround) {
  // The Nexus pad at the origin is flat well beyond the neighbours of the
  // sample nearest the centre (303, 303) at (-4.1, -4.1).
  const Vertex& v = geo().terrainVerts[sampleIndex(303, 303)];
  EXPECT_EQ(v.r, 0) << "flat ground carries no rock";
  EXPECT_EQ(v.b, 227) << "round((0.7990019 * 0.55 + 0.45) * 255)";
  EXPECT_EQ(v.g, 255) << "within 46 m of a base centre the ground is fully worn";
}

TEST_F(WorldGeoTest, IndicesCoverTheCircleOnly) {
  const auto& idx = geo().terrainIndices;
  ASSERT_EQ(idx.size() % 6, 0u);
  EXPECT_EQ(idx.size(), 292210u * 6) << "cells whose centre lies within 6104.1 m";
  std::set<uint32_t> firstCorners;
  for (size_t t = 0; t < idx.size(); t += 6) {
    uint32_t g = idx[t];
    ASSERT_EQ(idx[t + 1], g + 607);
    ASSERT_EQ(idx[t + 2], g + 1);
    ASSERT_EQ(idx[t + 3], g + 1);
    ASSERT_EQ(idx[t + 4], g + 607);
    ASSERT_EQ(idx[t + 5], g + 608);
    firstCorners.insert(g);
  }
  // The cells nearest the radius on either side: the inside one is drawn, the
  // outside one has no triangles although its four vertices exist.
  int inside = -1, outside = -1;
  float bestIn = 0.0f, bestOut = 1e9f;
  for (int j = 0; j < 606; ++j) {
    for (int i = 0; i < 606; ++i) {
      float x = (i + 0.5f) * 20.0f - 6064.101f, z = (j + 0.5f) * 20.0f - 6064.101f;
      float d2 = x * x + z * z;
      if (d2 <= 37260056.0f && d2 > bestIn) bestIn = d2, inside = j * 607 + i;
      if (d2 > 37260056.0f && d2 < bestOut) bestOut = d2, outside = j * 607 + i;
    }
  }
  EXPECT_LT(std::sqrt(bestOut) - std::sqrt(bestIn), 1.0f) << "both lie right at the edge";
  EXPECT_TRUE(firstCorners.count(static_cast<uint32_t>(inside))) << "cell just inside is drawn";
  EXPECT_FALSE(firstCorners.count(static_cast<uint32_t>(outside)))
      << "cell just outside the circle has no triangles";
}

TEST_F(WorldGeoTest, SlopesCarryRockAndShade) {
  // The continent has slopes past the rock threshold and varied baked light.
  size_t rocky = 0;
  std::set<int> light;
  for (const Vertex& v : geo().terrainVerts) {
    rocky += v.r > 0 ? 1 : 0;
    light.insert(v.b);
  }
  EXPECT_GT(rocky, 0u);
  EXPECT_GT(light.size(), 20u);
}

TEST_F(WorldGeoTest, RibbonsDrawEverySharedEdgeOnce) {
  // 19 cells: 42 shared edges plus 30 on the outer ring, 100 segments of 10 m each.
  const auto& lines = geo().lines;
  ASSERT_EQ(lines.size(), 72u * 100 * 6);
  std::map<std::tuple<int, int, int>, size_t> byColour;
  for (const Vertex& v : lines) {
    ASSERT_EQ(v.layer, kLayerFlat);
    ASSERT_EQ(v.a, 255);
    ++byColour[{v.r, v.g, v.b}];
  }
  size_t white = byColour[{255, 255, 255}];
  size_t sector = byColour[{32, 44, 40}];
  size_t border = byColour[{250, 222, 120}];
  EXPECT_EQ(white + sector + border, lines.size()) << "only the three ribbon styles";
  EXPECT_GE(white, 30u * 600) << "every outer edge is white";
  // Ribbons lie 0.5 m above the drawn surface.
  for (size_t k = 0; k < lines.size(); k += 997) {
    EXPECT_NEAR(lines[k].y, gridHeight(lines[k].x, lines[k].z) + 0.5f, 1e-3) << k;
  }
}

TEST_F(WorldGeoTest, GridHeightFollowsTheTriangles) {
  // At sample points the grid height is the sample; along a cell's diagonal it
  // is the mean of the two diagonal corners.
  const Grid& g = terrainGrid();
  float x = 300 * 20.0f - 6064.101f, z = 200 * 20.0f - 6064.101f;
  EXPECT_NEAR(gridHeight(x, z), g.h[200 * 607 + 300], 1e-3);
  float h10 = g.h[200 * 607 + 301], h01 = g.h[201 * 607 + 300];
  EXPECT_NEAR(gridHeight(x + 10.0f, z + 10.0f), (h10 + h01) / 2.0f, 1e-2);
}

TEST(WorldGeo, RibbonSegments) {
  struct Case {
    float x0, z0, x1, z1;
    size_t vertices;
  };
  const Case cases[] = {
      {0, 0, 1000, 0, 600},  // 100 segments of 10 m
      {0, 0, 0, 5, 6},       // shorter than a segment: one
      {0, 0, 10.5f, 0, 12},  // a little over 10 m: two
      {7, 7, 7, 7, 0},       // no length: nothing
  };
  for (const Case& c : cases) {
    std::vector<Vertex> out;
    addRibbon(out, c.x0, c.z0, c.x1, c.z1, 3.0f, Color{1, 2, 3}, 0.5f);
    EXPECT_EQ(out.size(), c.vertices) << c.x0 << "," << c.z0 << " -> " << c.x1 << "," << c.z1;
  }
  std::vector<Vertex> out;
  addRibbon(out, 0, 0, 1000, 0, 3.0f, Color{1, 2, 3}, 0.5f);
  // corners A - s and A + s are one width apart, across the ribbon
  EXPECT_NEAR(std::fabs(out[1].z - out[0].z), 3.0f, 1e-4);
  EXPECT_NEAR(out[1].x, out[0].x, 1e-4);
}

TEST(WorldGeo, OwnerColoursAndScale) {
  struct Case {
    world::Faction f;
    uint8_t r, g, b;
  };
  const Case cases[] = {{world::VoredIziva, 205, 45, 45},
                        {world::RoderudEzaru, 60, 120, 225},
                        {world::Zuruduv, 235, 165, 35},
                        {world::Unassigned, 160, 160, 160},
                        {static_cast<world::Faction>(9), 160, 160, 160}};
  for (const Case& c : cases) {
    Color col = ownerColor(c.f);
    EXPECT_EQ(std::make_tuple(col.r, col.g, col.b), std::make_tuple(c.r, c.g, c.b))
        << "faction " << c.f;
  }
  Color s = scale(Color{200, 100, 10}, 1.5f);
  EXPECT_EQ(std::make_tuple(s.r, s.g, s.b), std::make_tuple(255, 150, 15));
  s = scale(Color{205, 45, 45}, 0.45f);
  EXPECT_EQ(std::make_tuple(s.r, s.g, s.b), std::make_tuple(92, 20, 20));
}

TEST(WorldGeo, TexturedBoxRepeatsEveryEightMetres) {
  std::vector<Vertex> out;
  const float tint[3] = {1.0f, 0.5f, 2.0f};
  addTexturedBox(out, Vec3{0, 0, 0}, Vec3{4, 2, 8}, 0.0f, tint, 42);
  ASSERT_EQ(out.size(), 36u);
  // face extents: top/bottom 8 x 16, +-x 16 x 4, +-z 8 x 4 -> / 8
  const float ext[6][2] = {{1, 2}, {1, 2}, {2, 0.5f}, {2, 0.5f}, {1, 0.5f}, {1, 0.5f}};
  for (int f = 0; f < 6; ++f) {
    const Vertex* v = &out[static_cast<size_t>(f) * 6];
    // triangles 0-1-2 and 0-2-3: corner 0 (0, e2), 1 (e1, e2), 2 (e1, 0), 3 (0, 0)
    EXPECT_FLOAT_EQ(v[0].u, 0.0f) << f;
    EXPECT_FLOAT_EQ(v[0].v, ext[f][1]) << f;
    EXPECT_FLOAT_EQ(v[1].u, ext[f][0]) << f;
    EXPECT_FLOAT_EQ(v[2].v, 0.0f) << f;
    EXPECT_FLOAT_EQ(v[5].u, 0.0f) << f;
    EXPECT_FLOAT_EQ(v[5].v, 0.0f) << f;
    EXPECT_EQ(v[0].layer, 42.0f);
    EXPECT_EQ(v[0].g, static_cast<uint8_t>(0.5f * 170.0f * kBoxShade[f])) << f;
    EXPECT_EQ(v[0].b, static_cast<uint8_t>(std::min(255.0f, 2.0f * 170.0f * kBoxShade[f])))
        << "tint 2 clamps on the brighter faces";
  }
  EXPECT_EQ(out[0].r, 170) << "tint 1 on the top face";
}

TEST(WorldGeo, PropsFallBackToMapOwners) {
  const auto& bases = world::WorldMap::get().bases();
  std::vector<world::Faction> mapOwners;
  for (const auto& b : bases) mapOwners.push_back(b.owner);
  auto fromMap = buildProps(mapOwners);
  auto empty = buildProps({});
  ASSERT_EQ(empty.size(), fromMap.size());
  EXPECT_EQ(std::memcmp(empty.data(), fromMap.data(), empty.size() * sizeof(Vertex)), 0)
      << "an empty owner list colours every base by its map owner";

  // Only the first base given: it changes, the rest keep the map's colours.
  world::Faction other = mapOwners[0] == world::RoderudEzaru ? world::Zuruduv : world::RoderudEzaru;
  auto partial = buildProps({other});
  ASSERT_EQ(partial.size(), fromMap.size());
  // Every deck is 72 vertices (skirt 36, top 18, inner plate 18), base 0 first.
  EXPECT_NE(std::memcmp(partial.data(), fromMap.data(), 72 * sizeof(Vertex)), 0);
  EXPECT_EQ(std::memcmp(partial.data() + 72, fromMap.data() + 72,
                        (bases.size() - 1) * 72 * sizeof(Vertex)),
            0);
  Color skirt = scale(ownerColor(other), 0.45f);
  EXPECT_EQ(std::make_tuple(partial[0].r, partial[0].g, partial[0].b),
            std::make_tuple(skirt.r, skirt.g, skirt.b));
}

TEST(WorldGeo, SkyHasSixBandsPerPanel) {
  auto sky = buildSky({8, 9, 10, 11, 12, 13, 14});
  ASSERT_EQ(sky.size(), 252u);
  for (size_t k = 0; k < sky.size(); ++k) {
    EXPECT_EQ(sky[k].a, 0) << "sky vertices are camera-relative and unfogged";
    EXPECT_EQ(sky[k].layer, static_cast<float>(8 + k / 36)) << k;
    float r = std::sqrt(sky[k].x * sky[k].x + sky[k].y * sky[k].y + sky[k].z * sky[k].z);
    EXPECT_NEAR(r, 30000.0f, 1.0f);
  }
  EXPECT_TRUE(buildSky({}).empty());
  // One panel spans the full circle: the first band starts at -25 degrees, looking along -z.
  auto one = buildSky({3});
  ASSERT_EQ(one.size(), 36u);
  EXPECT_NEAR(one[0].y, 30000.0f * std::sin(-25.0f * 3.14159265f / 180.0f), 1.0f);
  EXPECT_LT(one[0].z, 0.0f);
  EXPECT_FLOAT_EQ(one[0].v, 1.0f);
}

}  // namespace
}  // namespace vrel
