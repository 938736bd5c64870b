// The strategic map's rules: its projection, which cell edges are drawn and
// how, the hovered base and the tooltip's verdict.
#include "ui/stratmap.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "faction.h"
#include "hexmap.h"

namespace vrel {
namespace {

// Maps world x/z to screen pixels, scaled by the shorter side of the viewport, so world (0,0)
// lands on the screen centre, here (960,540) for 1920x1080.
TEST(StratMap, ProjectionFitsTheContinentIntoTheShorterSide) {
  MapProjection p(1920, 1080);
  const ImVec2 centre = p.at(0, 0);
  EXPECT_FLOAT_EQ(centre.x, 960);
  EXPECT_FLOAT_EQ(centre.y, 540);
  // Equal x and z offsets both come out as 496.8 px, which is 0.46 of the 1080 px height, so both
  // axes share one scale set by the shorter side.
  const ImVec2 edge = p.at(4763.1396f, 4763.1396f);
  EXPECT_NEAR(edge.x - 960, 496.8f, 0.01f);  // 0.46 x 1080
  EXPECT_NEAR(edge.y - 540, 496.8f, 0.01f);  // +z is down
}

// Walks all six hex directions of every base. A direction with no base beyond it is the map's
// outer rim and must be a Region edge. A direction whose neighbour has a lower id must be Skipped,
// because that pair is drawn from the neighbour's side. Every other direction must be drawn
// exactly once, with the kind of line set by the two bases' region and sector.
TEST(StratMap, EveryBorderIsDrawnOnceAndTheRimIsARegionEdge) {
  const world::WorldMap& map = world::WorldMap::get();
  std::set<std::pair<int, int>> drawn;
  int rim = 0;
  for (size_t i = 0; i < map.cellCount(); ++i) {
    const world::Base& b = map.bases()[i];
    for (int d = 0; d < 6; ++d) {
      const CellEdge e = cellEdge(map, b, d);
      const int nid = map.baseAtHex(world::hexNeighbor(b.hex, d));
      if (nid < 0) {
        EXPECT_EQ(e, CellEdge::Region) << b.name << " towards " << d;
        ++rim;
        continue;
      }
      const world::Base& n = map.bases()[size_t(nid)];
      // The lower id draws the shared edge, so the higher id skips it.
      if (nid < b.id) {
        EXPECT_EQ(e, CellEdge::Skipped);
        continue;
      }
      // The set holds (lower id, higher id) pairs, and insert reports false on a repeat, which
      // catches a double draw.
      EXPECT_TRUE(drawn.insert({b.id, nid}).second) << "edge drawn twice";
      // A region change takes priority over a sector change; a pair in the same region and sector
      // draws no line.
      const CellEdge want = n.region != b.region   ? CellEdge::Region
                            : n.sector != b.sector ? CellEdge::Sector
                                                   : CellEdge::None;
      EXPECT_EQ(e, want) << b.name << " / " << n.name;
    }
  }
  // At least one rim edge must exist, or the Region branch for outer edges was never tested.
  EXPECT_GT(rim, 0);
}

// Markers 0 and 1 are 10 px apart. A mouse at x 105 is 5 px from both, and index 0 wins the tie.
// Marker 3 repeats marker 1's position and never wins. At (300,313) the mouse is 13 px from marker
// 2 and picks it; at 314 px it misses, so the radius is strictly under 14.
TEST(StratMap, HoverPicksTheNearestMarkerWithinFourteenPixels) {
  const std::vector<ImVec2> markers = {{100, 100}, {110, 100}, {300, 300}, {110, 100}};
  struct Case {
    ImVec2 mouse;
    int base;
  } cases[] = {
      {{101, 100}, 0},  {{108, 100}, 1},  {{105, 100}, 0},  // a tie: the earlier base
      {{300, 313}, 2},  {{300, 314}, -1},                   // 14 px is outside
      {{500, 500}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hoveredBase(markers, c.mouse), c.base) << c.mouse.x << "," << c.mouse.y;
  EXPECT_EQ(hoveredBase({}, ImVec2(0, 0)), -1);
}

// Uses the first base that has a link and is not of kind Forward. Each case sets only the owners
// of that base and its first link. The verdict depends on the player's faction, the base's owner
// and whether a linked base belongs to the player.
TEST(StratMap, TooltipTellsWhetherTheBaseCanBeAttacked) {
  const world::WorldMap& map = world::WorldMap::get();
  const world::Base* target = nullptr;
  for (const world::Base& b : map.bases())
    if (!b.links.empty() && b.kind != world::Forward) {
      target = &b;
      break;
    }
  ASSERT_NE(target, nullptr);
  const int link = target->links.front();
  struct Case {
    const char* what;
    world::Faction me, owner, linkOwner;
    const char* verdict;
  } cases[] = {
      {"own base", world::RoderudEzaru, world::RoderudEzaru, world::Unassigned,
       "held by your faction"},
      {"linked to one of ours", world::RoderudEzaru, world::VoredIziva, world::RoderudEzaru,
       "you can capture this: stand on its terminal"},
      {"not linked", world::RoderudEzaru, world::VoredIziva, world::VoredIziva,
       "not attackable yet: hold a linked base first"},
      {"no faction, neutral", world::Unassigned, world::Unassigned, world::Unassigned,
       "held by your faction"},
      {"no faction, owned", world::Unassigned, world::VoredIziva, world::Unassigned,
       "not attackable yet: hold a linked base first"},
  };
  for (const Case& c : cases) {
    // Every other base belongs to Zuruduv, a faction no case plays as, so only the first link can
    // give the player a foothold.
    std::vector<world::Faction> owners(map.bases().size(), world::Zuruduv);
    owners[size_t(target->id)] = c.owner;
    owners[size_t(link)] = c.linkOwner;
    const MapTooltip t = mapTooltip(*target, owners, c.me);
    EXPECT_EQ(t.verdict, c.verdict) << c.what;
    EXPECT_EQ(t.name, target->name);
    // Kind and owner names are joined with two spaces, a dash and two spaces.
    EXPECT_EQ(t.kindAndOwner,
              std::string(world::kindName(target->kind)) + "  -  " + world::factionName(c.owner))
        << c.what;
  }
  // A short owner list reads the map's own owners instead of running off its end.
  const MapTooltip t = mapTooltip(*target, {}, world::VoredIziva);
  EXPECT_FALSE(t.verdict.empty());
  // An rfind at position 0 works as a prefix test.
  EXPECT_EQ(t.place.rfind("sector ", 0), 0u) << t.place;
  EXPECT_NE(t.links.find("lattice link(s)"), std::string::npos) << t.links;
}

}  // namespace
}  // namespace vrel
