/*
 * Checks the fixed structure list and the base geometry against the map's bases. The tests read
 * `structures()` and `WorldMap::get().bases()` together with `baseYaw`, `baseLocalToWorld`,
 * `hoverOf` and `stationCount`. They then cross-check `detail::buildBaseBoxes`, `detail::Frame`
 * and the combined `baseBoxes()` set. Structures sit in base order with `stationCount(kind) + 1`
 * entries per base; for the nexus these are three stations and then a generator. The box set
 * indexes equipment boxes by structure id and copies solid boxes per base, so list order, ids and
 * box indexes must all agree.
 */
#include "structures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "basegeo.h"
#include "hexmap.h"
#include "noise.h"

namespace {

using namespace vrel::world;

// A structure's id equals its index, and bases never decrease along the list, so each base's
// structures are contiguous. Each structure copies its base's owner and pad height. Stations get
// 1.5 damage, 1.0 half width and 2.6 height, while every other kind gets 3.0, 2.0 and 4.0.
TEST(Structures, ListHas88EntriesInBaseOrder) {
  const std::vector<Structure>& list = structures();
  ASSERT_EQ(list.size(), 88u);
  int lastBase = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const Structure& s = list[i];
    // `s.base` indexes `bases()` directly, so base ids must equal their positions in that vector.
    const Base& b = WorldMap::get().bases()[static_cast<size_t>(s.base)];
    EXPECT_EQ(s.id, i);
    EXPECT_GE(s.base, lastBase);
    lastBase = s.base;
    EXPECT_EQ(s.owner, b.owner);
    EXPECT_EQ(s.pos.y, b.padY);
    EXPECT_EQ(s.maxDamage, s.kind == Station ? 1.5f : 3.0f);
    EXPECT_EQ(s.halfWidth, s.kind == Station ? 1.0f : 2.0f);
    EXPECT_EQ(s.height, s.kind == Station ? 2.6f : 4.0f);
  }
  std::vector<int> perBase(WorldMap::get().bases().size(), 0);
  for (const Structure& s : list) ++perBase[static_cast<size_t>(s.base)];
  for (const Base& b : WorldMap::get().bases()) {
    // A Nexus, with 3 stations, must own exactly 4 structures.
    EXPECT_EQ(perBase[static_cast<size_t>(b.id)], stationCount(b.kind) + 1) << b.name;
  }
}

// The nexus is base 0, so it owns ids 0–3: stations at local x -9, 0 and 9 with z 30, then the
// generator at local (22, 10). Id 4 already belongs to base 1, so base 0 has exactly four
// structures.
TEST(Structures, NexusStationsAndGenerator) {
  const Base& nexus = WorldMap::get().bases()[0];
  float yaw = baseYaw(nexus);
  const float lx[3] = {-9.0f, 0.0f, 9.0f};
  for (int i = 0; i < 4; ++i) {
    const Structure& s = structures()[static_cast<size_t>(i)];
    EXPECT_EQ(s.base, 0);
    EXPECT_EQ(s.kind, i < 3 ? Station : Generator);
    float wx, wz;
    if (i < 3) {
      baseLocalToWorld(nexus, yaw, lx[i], 30.0f, wx, wz);
    } else {
      baseLocalToWorld(nexus, yaw, 22.0f, 10.0f, wx, wz);
    }
    // The comparison is exact, so these positions must come out of the same `baseLocalToWorld`
    // call with the same yaw.
    EXPECT_EQ(s.pos.x, wx) << i;
    EXPECT_EQ(s.pos.z, wz) << i;
  }
  EXPECT_EQ(structures()[4].base, 1);
}

TEST(Structures, HeadingsAndLocalFrame) {
  const Base& b = WorldMap::get().bases()[5];
  // The yaw is a hash of the base's hex with a fixed seed, masked to 0–7 and scaled, so each base
  // has one of eight headings.
  EXPECT_EQ(baseYaw(b),
            static_cast<float>(vrel::noise::hash(b.hex.q, b.hex.r, 0xA11C) & 7u) * 0.3927f);
  float wx, wz;
  // With yaw 0 the local offsets add straight to the centre: (2, 3) lands at (b.x + 2, b.z + 3).
  baseLocalToWorld(b, 0.0f, 2.0f, 3.0f, wx, wz);
  EXPECT_EQ(wx, b.x + 2.0f);
  EXPECT_EQ(wz, b.z + 3.0f);
  // Local +z points along (sin yaw, cos yaw).
  baseLocalToWorld(b, 1.5707964f, 0.0f, 10.0f, wx, wz);
  // These checks use a tolerance because the float quarter turn does not give a sine of exactly 1
  // or a cosine of exactly 0.
  EXPECT_NEAR(wx, b.x + 10.0f, 1e-3f);
  EXPECT_NEAR(wz, b.z, 1e-3f);
}

TEST(Structures, HoverAndStationTables) {
  struct Row {
    BaseKind kind;
    float hover;
    int stations;
  } rows[] = {{Outpost, 14, 1},    {Watchtower, 12, 1}, {BioLab, 22, 2},
              {AmpStation, 22, 2}, {TechPlant, 22, 2},  {Warpgate, 18, 3},
              {Nexus, 34, 3},      {Forward, 9, 1},     {static_cast<BaseKind>(9), 22, 2}};
  for (const Row& r : rows) {
    EXPECT_EQ(hoverOf(r.kind), r.hover) << int(r.kind);
    EXPECT_EQ(stationCount(r.kind), r.stations) << int(r.kind);
  }
}

// Each kind yields a fixed box count, of which a fixed number are non-solid. These boxes carry
// their base id and structure -1, since equipment is not built here. `seen` shows all eight kinds
// occur, so every row of the table is exercised.
TEST(BaseGeo, BoxCountsPerKind) {
  const std::map<BaseKind, std::pair<int, int>> expected = {
      {Outpost, {7, 1}},   {Watchtower, {11, 1}}, {BioLab, {8, 1}}, {AmpStation, {8, 1}},
      {TechPlant, {9, 1}}, {Warpgate, {10, 2}},   {Nexus, {9, 1}},  {Forward, {8, 1}}};
  std::map<BaseKind, int> seen;
  for (const Base& b : WorldMap::get().bases()) {
    std::vector<Box> boxes;
    detail::buildBaseBoxes(b, boxes);
    int nonSolid = 0;
    for (const Box& box : boxes) {
      nonSolid += box.solid ? 0 : 1;
      EXPECT_EQ(box.structure, -1);
      EXPECT_EQ(box.base, b.id);
    }
    auto [count, open] = expected.at(b.kind);
    EXPECT_EQ(static_cast<int>(boxes.size()), count) << b.name;
    EXPECT_EQ(nonSolid, open) << b.name;
    ++seen[b.kind];
  }
  EXPECT_EQ(seen.size(), 8u) << "every kind occurs on the map";
}

TEST(BaseGeo, BeamMeetsTheHoveringFloor) {
  for (const Base& b : WorldMap::get().bases()) {
    std::vector<Box> boxes;
    detail::buildBaseBoxes(b, boxes);
    // Box 3 is the beam. Its half height is half the hover and its top reaches padY + kDeckLift +
    // hover; for a Nexus (hover 34) the half height is 17.
    const Box& beam = boxes[3];
    ASSERT_EQ(beam.role, Beam) << b.name;
    EXPECT_EQ(beam.h.y, 0.5f * hoverOf(b.kind));
    EXPECT_NEAR(beam.c.y + beam.h.y, b.padY + kDeckLift + hoverOf(b.kind), 1e-3f) << b.name;
    // The pad box sits on the deck: bottom at padY + 0.06.
    EXPECT_EQ(boxes[0].c.y, (0.0f + (b.padY + kDeckLift)) + 1.0f);
  }
}

TEST(BaseGeo, FrameAddPlacesInTheRotatedFrame) {
  std::vector<Box> out;
  // With yaw 0, local x and z add to (100, 200). The y argument is the box bottom above 5, so the
  // centre is 5 + 1 + 0.5 = 6.5 and z is 200 - 4 = 196.
  detail::Frame frame{100.0f, 200.0f, 5.0f, 0.0f, &out, 3};
  frame.add(2.0f, 1.0f, -4.0f, 1.0f, 0.5f, 2.0f, Trim, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].c.x, 102.0f);
  EXPECT_EQ(out[0].c.y, 6.5f);
  EXPECT_EQ(out[0].c.z, 196.0f);
  EXPECT_EQ(out[0].base, 3);
  EXPECT_EQ(out[0].structure, -1);
  EXPECT_EQ(out[0].role, Trim);
}

TEST(BaseGeo, EquipmentBoxesAndIndexes) {
  const BaseBoxes& set = baseBoxes();
  ASSERT_EQ(set.byStructure.size(), structures().size());
  ASSERT_EQ(set.byBase.size(), WorldMap::get().bases().size());
  for (const Structure& s : structures()) {
    const std::vector<int>& idx = set.byStructure[s.id];
    // Each station has five metal boxes and each other structure one, all solid and tagged with
    // their structure and base.
    EXPECT_EQ(idx.size(), s.kind == Station ? 5u : 1u) << s.id;
    for (int i : idx) {
      const Box& box = set.all[static_cast<size_t>(i)];
      EXPECT_TRUE(box.solid);
      EXPECT_EQ(box.role, Metal);
      EXPECT_EQ(box.structure, s.id);
      EXPECT_EQ(box.base, s.base);
    }
  }
  size_t solid = 0;
  for (const Box& b : set.all) solid += b.solid ? 1 : 0;
  size_t inBases = 0;
  for (const auto& list : set.byBase) {
    for (const Box& b : list) EXPECT_TRUE(b.solid);
    inBases += list.size();
  }
  // The counts are equal, and every byBase entry is solid, so byBase holds each solid box once.
  EXPECT_EQ(inBases, solid) << "byBase holds exactly the solid boxes";
  // The nexus' list: its 8 solid boxes, then 3 stations (15) and the generator (1).
  ASSERT_EQ(set.byBase[0].size(), 24u);
  // The nexus builds 9 boxes with 1 open, so indexes 0–7 are its own solid boxes. Index 8 starts
  // station 0, and 8 + 3·5 + 1 gives 24 entries, the last being the generator (id 3).
  EXPECT_EQ(set.byBase[0][7].structure, -1);
  EXPECT_EQ(set.byBase[0][8].structure, 0);
  EXPECT_EQ(set.byBase[0][23].structure, 3);
  // A generator faces its base: local +z points at the base centre.
  const Structure& gen = structures()[3];
  const Box& gbox = set.all[static_cast<size_t>(set.byStructure[3][0])];
  const Base& nexus = WorldMap::get().bases()[0];
  // The yaw is atan2(dx, dz) from generator to base centre, which matches local +z along (sin yaw,
  // cos yaw). The box centre sits 1.5 above the structure's position.
  EXPECT_EQ(gbox.yaw, 0.0f + std::atan2(nexus.x - gen.pos.x, nexus.z - gen.pos.z));
  EXPECT_EQ(gbox.c.y, 1.5f + gen.pos.y);
}

}  // namespace
