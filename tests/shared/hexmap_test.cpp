/*
 * Tests terrain height and the hex world map. Raw height samples are compared bit for bit. Pad
 * flattening and the outer rim are checked against the blend formulas they should follow, written
 * in the same float operation order. The shared WorldMap is checked for its 19 cells, 18 forward
 * bases, regions, sectors, warpgates and two-way links. A second WorldMap built from scratch must
 * match it bit for bit, checksum included.
 */
#include "hexmap.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "noise.h"
#include "world.h"

namespace {

using namespace vrel::world;

// Comparing bit patterns makes EXPECT_EQ exact: 0.0 and -0.0 differ, and any change in rounding
// shows.
uint32_t bits(float f) {
  return std::bit_cast<uint32_t>(f);
}

// Every test reads this one shared instance and none of them modifies it.
const WorldMap& map() {
  return WorldMap::get();
}

// The cases cover the origin, negative coordinates, and both the partial and full mountain regimes
// as labelled. Reordering any float operation in rawHeight will change these bits.
TEST(Terrain, RawHeightSamples) {
  // Expected bits follow the written order of operations in single precision.
  struct Case {
    float x, z;
    uint32_t expected;
  } cases[] = {
      {0.0f, 0.0f, 0x43d12553u},         {123.5f, -77.25f, 0x43cd358eu},
      {-2500.0f, 1800.0f, 0xc24d1d73u},  {3000.0f, 3000.0f, 0x43aed896u},  // partial mountains
      {-4100.75f, -900.5f, 0x43682f46u},                                   // full mountains
      {866.0254f, 1500.0f, 0x42dba5e7u}, {1234.0f, -3456.0f, 0xc38a37fau},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(rawHeight(c.x, c.z)), c.expected) << c.x << ", " << c.z;
  }
}

TEST(Terrain, Smooth01AndRidged) {
  // smooth01 clamps below its lower edge to 0 and above its upper edge to 1. At the midpoint of
  // 0..2, t = 0.5 and t*t*(3-2t) = 0.25*2 = 0.5.
  EXPECT_EQ(smooth01(-0.05f, 0.45f, -0.3f), 0.0f);
  EXPECT_EQ(smooth01(-0.05f, 0.45f, 0.9f), 1.0f);
  EXPECT_EQ(smooth01(0.0f, 2.0f, 1.0f), 0.5f);
  float v = vrel::noise::value(1.5f, 2.5f, 9);
  // ridged is the square of one minus the absolute noise value for the same point and seed.
  EXPECT_EQ(ridged(1.5f, 2.5f, 9), (1.0f - std::fabs(v)) * (1.0f - std::fabs(v)));
}

// Within 48 m of the nexus centre the ground equals its padY. From 48 m to 150 m a smoothstep
// blends toward raw height. At z = 100, t = 52/102 ≈ 0.510 and s ≈ 0.515, so the height is about
// halfway between pad and raw.
TEST(Terrain, PadsFlattenTheGround) {
  const Base& nexus = map().bases()[0];
  EXPECT_EQ(terrainHeight(0.0f, 0.0f), nexus.padY);
  EXPECT_EQ(terrainHeight(47.9f, 0.0f), nexus.padY);
  EXPECT_EQ(terrainHeight(48.0f, 0.0f), nexus.padY) << "apron starts with s = 0";
  EXPECT_EQ(terrainHeight(150.0f, 0.0f), rawHeight(150.0f, 0.0f)) << "apron ends at 150 m";
  float t = (100.0f - 48.0f) / 102.0f;
  float s = t * t * (3.0f - 2.0f * t);
  EXPECT_EQ(terrainHeight(0.0f, 100.0f), (rawHeight(0.0f, 100.0f) - nexus.padY) * s + nexus.padY);
  // Every base, forward ones included, must sit exactly on its own pad height.
  for (const Base& b : map().bases()) {
    EXPECT_EQ(terrainHeight(b.x, b.z), b.padY) << b.name;
  }
}

// terrainHeight must depend only on its inputs. The same 64 points sampled forwards and backwards
// must give identical bits, so no cache or hidden state may alter a result.
TEST(Terrain, QueryOrderDoesNotMatter) {
  std::vector<uint32_t> forward, backward(64);
  for (int i = 0; i < 64; ++i) {
    forward.push_back(bits(terrainHeight(-4000.0f + 125.3f * i, 3100.0f - 97.1f * i)));
  }
  for (int i = 63; i >= 0; --i) {
    backward[static_cast<size_t>(i)] =
        bits(terrainHeight(-4000.0f + 125.3f * i, 3100.0f - 97.1f * i));
  }
  EXPECT_EQ(forward, backward);
}

TEST(Terrain, EdgeRim) {
  // Outside the 19 cells: no pads, only the rim.
  EXPECT_EQ(terrainHeight(4814.1016f, 0.0f), rawHeight(4814.1016f, 0.0f));
  EXPECT_EQ(terrainHeight(7000.0f, 0.0f), rawHeight(7000.0f, 0.0f) + 600.0f);
  EXPECT_EQ(terrainHeight(0.0f, -6064.1016f), rawHeight(0.0f, -6064.1016f) + 600.0f);
  // Between the rim's start at 4814.1016 and full height 1250 m further out, the extra height is a
  // smoothstep times 600. At x = -5500, t ≈ 0.549, giving about 344 m. The expression keeps the
  // code's multiplication order so the bits agree.
  float t = (5500.0f - 4814.1016f) / 1250.0f;
  EXPECT_EQ(terrainHeight(-5500.0f, 0.0f),
            rawHeight(-5500.0f, 0.0f) + (3.0f - 2.0f * t) * ((600.0f * t) * t));
}

TEST(Terrain, NonFiniteInputReturns) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  // Height results are discarded: the calls only have to return. Map look-ups must report no base
  // and no forward bases for non-finite input.
  for (float v : {nan, inf, -inf}) {
    (void)terrainHeight(v, 0.0f);
    (void)terrainHeight(10.0f, v);
    (void)rawHeight(v, v);
    EXPECT_EQ(map().baseAtWorld(v, 0.0f), -1);
    EXPECT_TRUE(map().forwardsNear(0.0f, v).empty());
  }
}

// Bases 0 to 18 are the hex cells in fixed id order. Each name's suffix is q+2 and r+2, so (-1,1)
// becomes "biolab-1-3". Each cell's sector equals its region, its across is -1, and it starts
// owned by its region's home faction. Both hex and world look-ups map back to its id.
TEST(HexMap, CellsKindsAndNames) {
  struct Cell {
    int q, r, region;
    BaseKind kind;
    const char* name;
  } cells[] = {
      {0, 0, 6, Nexus, "nexus-2-2"},        {-1, 1, 0, BioLab, "biolab-1-3"},
      {0, 1, 1, AmpStation, "amp-2-3"},     {1, 0, 2, TechPlant, "tech-3-2"},
      {1, -1, 3, BioLab, "biolab-3-1"},     {0, -1, 4, AmpStation, "amp-2-1"},
      {-1, 0, 5, TechPlant, "tech-1-2"},    {-2, 2, 0, Outpost, "outpost-0-4"},
      {-1, 2, 0, Watchtower, "tower-1-4"},  {0, 2, 1, Warpgate, "warpgate-2-4"},
      {1, 1, 1, Watchtower, "tower-3-3"},   {2, 0, 2, Watchtower, "tower-4-2"},
      {2, -1, 2, Watchtower, "tower-4-1"},  {2, -2, 3, Warpgate, "warpgate-4-0"},
      {1, -2, 3, Outpost, "outpost-3-0"},   {0, -2, 4, Watchtower, "tower-2-0"},
      {-1, -1, 4, Watchtower, "tower-1-1"}, {-2, 0, 5, Warpgate, "warpgate-0-2"},
      {-2, 1, 5, Watchtower, "tower-0-3"},
  };
  ASSERT_EQ(map().cellCount(), 19u);
  ASSERT_EQ(map().bases().size(), 37u);
  for (int id = 0; id < 19; ++id) {
    const Base& b = map().bases()[static_cast<size_t>(id)];
    const Cell& c = cells[id];
    EXPECT_EQ(b.id, id);
    EXPECT_TRUE(b.hex == (Hex{c.q, c.r})) << id;
    EXPECT_EQ(b.region, c.region) << id;
    EXPECT_EQ(b.sector, c.region) << id;
    EXPECT_EQ(b.kind, c.kind) << id;
    EXPECT_EQ(b.name, c.name) << id;
    EXPECT_EQ(b.across, -1) << id;
    EXPECT_EQ(b.owner, map().regions()[static_cast<size_t>(b.region)].home) << id;
    EXPECT_EQ(map().baseAtHex(b.hex), id);
    EXPECT_EQ(map().baseAtWorld(b.x, b.z), id);
  }
}

// There are seven regions, each holding only the sector of the same index. Sector i's hub is base
// i+1 for the six outer sectors and base 0, the nexus, for the seventh. Each faction has one
// warpgate, and Unassigned has none.
TEST(HexMap, RegionsSectorsHubsWarpgates) {
  const char* names[] = {"region-1", "region-2", "region-3", "region-4",
                         "region-5", "region-6", "nexus"};
  Faction homes[] = {VoredIziva, VoredIziva, RoderudEzaru, RoderudEzaru,
                     Zuruduv,    Zuruduv,    Unassigned};
  ASSERT_EQ(map().regions().size(), 7u);
  ASSERT_EQ(map().sectors().size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(map().regions()[i].name, names[i]);
    EXPECT_EQ(map().regions()[i].home, homes[i]);
    EXPECT_EQ(map().regions()[i].sectors, std::vector<int>{static_cast<int>(i)});
    EXPECT_EQ(map().sectors()[i].hub, i < 6 ? static_cast<int>(i) + 1 : 0) << i;
  }
  // Sector 0 holds cell 1 and the two ring cells 7 and 8, matching the region-0 rows of the table
  // above.
  EXPECT_EQ(map().sectors()[0].bases, (std::vector<int>{1, 7, 8}));
  EXPECT_EQ(map().sectors()[6].neighbors, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(map().sectors()[0].neighbors, (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(map().warpgate(VoredIziva), 9);
  EXPECT_EQ(map().warpgate(RoderudEzaru), 13);
  EXPECT_EQ(map().warpgate(Zuruduv), 17);
  EXPECT_EQ(map().warpgate(Unassigned), -1);
  EXPECT_EQ(map().nexus(), 0);
}

TEST(HexMap, LatticeEdgeCounts) {
  // 42 neighbouring cell pairs are candidates; the spanning tree (18), the extra
  // loops (4) and the border pass (4) use 26 of them. Every used edge survives
  // either as a direct link or as a forward base.
  int candidates = 0;
  int direct = 0;
  for (int id = 0; id < 19; ++id) {
    const Base& b = map().bases()[static_cast<size_t>(id)];
    for (int d = 0; d < 6; ++d) {
      int n = map().baseAtHex(hexNeighbor(b.hex, d));
      // Counting only n > id takes each neighbouring pair once and skips directions that leave the
      // map, where baseAtHex gives -1.
      if (n > id) ++candidates;
    }
    for (int l : b.links) {
      // Only links to other cells (ids below 19) are direct. Links to ids 19 and up go to forward
      // bases, which stand for the remaining used edges.
      if (l < 19 && l > id) ++direct;
    }
  }
  EXPECT_EQ(candidates, 42);
  // 18 forward bases plus the direct links must give the 26 used edges, so exactly 8 edges stay
  // direct.
  EXPECT_EQ(direct + 18, 26);
}

TEST(HexMap, ForwardBases) {
  // Forward base 19+i sits on pair i, in this order. Its hex is the first base's hex. It lies at
  // the midpoint of the pair and links both, starts unowned, always marks a sector border, and
  // marks a region border only when the two regions differ.
  std::pair<int, int> pairs[] = {{0, 1},  {0, 2}, {0, 3},   {0, 4},   {0, 5},   {0, 6},
                                 {1, 2},  {1, 6}, {2, 8},   {3, 4},   {4, 12},  {5, 6},
                                 {6, 16}, {8, 9}, {10, 11}, {12, 13}, {14, 15}, {16, 17}};
  for (int i = 0; i < 18; ++i) {
    const Base& f = map().bases()[static_cast<size_t>(19 + i)];
    const Base& a = map().bases()[static_cast<size_t>(pairs[i].first)];
    const Base& b = map().bases()[static_cast<size_t>(pairs[i].second)];
    EXPECT_EQ(f.kind, Forward) << f.id;
    EXPECT_TRUE(f.hex == a.hex) << f.id;
    EXPECT_EQ(f.across, b.id) << f.id;
    EXPECT_EQ(f.links, (std::vector<int>{a.id, b.id})) << f.id;
    EXPECT_EQ(f.x, (a.x + b.x) * 0.5f) << f.id;
    EXPECT_EQ(f.z, (a.z + b.z) * 0.5f) << f.id;
    EXPECT_EQ(f.owner, Unassigned) << f.id;
    EXPECT_TRUE(f.sectorBorder);
    EXPECT_EQ(f.regionBorder, a.region != b.region);
    EXPECT_EQ(f.sector, a.sector);
    EXPECT_EQ(f.padY, WorldMap::padHeight(f.x, f.z));
  }
  // The name joins both cells' suffixes: pair (0,1) is cell (0,0) then cell (-1,1).
  EXPECT_EQ(map().bases()[19].name, "forward-2-2-1-3");
  // The nexus links only to its six forward bases, not to neighbouring cells, while base 7 links
  // straight to base 1.
  EXPECT_EQ(map().bases()[0].links, (std::vector<int>{19, 20, 21, 22, 23, 24}));
  EXPECT_EQ(map().bases()[7].links, (std::vector<int>{1}));
  EXPECT_EQ(map().forwardsNear(0.0f, 0.0f), (std::vector<int>{19, 20, 21, 22, 23, 24}));
  EXPECT_TRUE(map().forwardsNear(9000.0f, 0.0f).empty());
  // Every link must appear in the linked base's list too, so the graph can be walked both ways.
  for (const Base& b : map().bases()) {
    for (int l : b.links) {
      const std::vector<int>& back = map().bases()[static_cast<size_t>(l)].links;
      EXPECT_NE(std::find(back.begin(), back.end(), b.id), back.end()) << b.id << "-" << l;
    }
  }
}

TEST(HexMap, HexArithmetic) {
  // (0, 1500) falls on a rounding tie, and the map resolves it away from zero to (-1,1).
  EXPECT_TRUE(worldToHex(0.0f, 1500.0f) == (Hex{-1, 1})) << "halves round away from zero";
  float x, z;
  hexToWorld(Hex{0, 1}, x, z);
  EXPECT_EQ(x, 866.0254f);
  EXPECT_EQ(z, 1500.0f);
  EXPECT_TRUE(worldToHex(x, z) == (Hex{0, 1}));
  EXPECT_EQ(hexDistance(Hex{-2, 2}, Hex{2, -2}), 4);
  EXPECT_TRUE(hexInside(Hex{2, -2}));
  EXPECT_FALSE(hexInside(Hex{2, 1}));
  EXPECT_EQ(map().baseAtHex(Hex{3, 0}), -1);
  // slot spans the 5×5 box of axial coordinates: (-2,-2) is slot 0 and (2,2) is slot 24, 25 slots
  // for q and r in -2..2.
  EXPECT_EQ(WorldMap::slot(Hex{-2, -2}), 0);
  EXPECT_EQ(WorldMap::slot(Hex{2, 2}), 24);
  EXPECT_TRUE(hexNeighbor(Hex{0, 0}, 4) == (Hex{-1, 1}));
}

TEST(HexMap, PadHeightAveragesNinePoints) {
  // padHeight averages the centre and eight ring points: the axis points at 48 m and the diagonals
  // at 34 m on each axis. They are summed in this order and then divided by 9, so the bits match.
  float sum = rawHeight(100.0f, 200.0f);
  const float off[8][2] = {{48, 0},  {-48, 0},  {0, 48},   {0, -48},
                           {34, 34}, {-34, 34}, {34, -34}, {-34, -34}};
  for (const auto& o : off) sum = sum + rawHeight(100.0f + o[0], 200.0f + o[1]);
  EXPECT_EQ(WorldMap::padHeight(100.0f, 200.0f), sum / 9.0f);
}

TEST(HexMap, KindNamesAndSlugs) {
  struct Row {
    BaseKind kind;
    const char* name;
    const char* slug;
  } rows[] = {{Outpost, "Outpost", "outpost"},
              {Watchtower, "Watchtower", "tower"},
              {BioLab, "Bio Lab", "biolab"},
              {AmpStation, "Amp Station", "amp"},
              {TechPlant, "Tech Plant", "tech"},
              {Warpgate, "Warpgate", "warpgate"},
              {Nexus, "Nexus", "nexus"},
              {Forward, "Forward Base", "forward"},
              {static_cast<BaseKind>(8), "", "base"},
              {static_cast<BaseKind>(255), "", "base"}};
  // Kinds outside the eight named ones give an empty name and the slug "base".
  for (const Row& r : rows) {
    EXPECT_STREQ(kindName(r.kind), r.name);
    EXPECT_STREQ(kindSlug(r.kind), r.slug);
  }
}

// A base is capturable only by a real faction that owns a base linked to it, and only while the
// base is not already owned by that faction. Base 7's sole link is base 1. Out-of-range ids and an
// empty owners vector are refused.
TEST(HexMap, Capturable) {
  std::vector<Faction> owners(map().bases().size(), Unassigned);
  owners[1] = VoredIziva;  // base 7 links only to base 1
  EXPECT_TRUE(capturable(map(), owners, 7, VoredIziva));
  EXPECT_FALSE(capturable(map(), owners, 7, RoderudEzaru));
  EXPECT_FALSE(capturable(map(), owners, 7, Unassigned));
  owners[7] = VoredIziva;
  EXPECT_FALSE(capturable(map(), owners, 7, VoredIziva)) << "already owned";
  EXPECT_FALSE(capturable(map(), owners, 99, VoredIziva));
  EXPECT_FALSE(capturable(map(), owners, -1, VoredIziva));
  EXPECT_FALSE(capturable(map(), std::vector<Faction>{}, 7, VoredIziva));
}

TEST(HexMap, RebuildingGivesIdenticalBits) {
  // A second map built independently must reproduce the pad heights bit for bit, plus links, names
  // and checksum, so the map depends on nothing outside its own construction.
  WorldMap again;
  ASSERT_EQ(again.bases().size(), map().bases().size());
  for (size_t i = 0; i < again.bases().size(); ++i) {
    EXPECT_EQ(bits(again.bases()[i].padY), bits(map().bases()[i].padY));
    EXPECT_EQ(again.bases()[i].links, map().bases()[i].links);
    EXPECT_EQ(again.bases()[i].name, map().bases()[i].name);
  }
  EXPECT_EQ(again.checksum(), map().checksum());
}

}  // namespace
