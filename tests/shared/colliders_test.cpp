#include "colliders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "basegeo.h"
#include "hexmap.h"

namespace {

using namespace vrel::world;
using vrel::Vec3;

// The nexus' landing pad box (2 m high, half-width 1.1) is the first solid box
// visited near the origin; the pad marker (half-width 0.8) and the beam column
// (half-width 0.7, 17 m high) follow it.
struct NexusPad : ::testing::Test {
  const Box& pad = baseBoxes().byBase[0][0];
  float sn = std::sin(pad.yaw);
  float cs = std::cos(pad.yaw);
  // World position at local (lx, lz) around the pad centre, feet at height y.
  Vec3 at(float lx, float lz, float y) const {
    return Vec3{pad.c.x + lx * cs + lz * sn, y, pad.c.z - lx * sn + lz * cs};
  }
  float padTop() const { return pad.c.y + pad.h.y; }
  float padBottom() const { return pad.c.y - pad.h.y; }
};

TEST_F(NexusPad, BoxOrderNearTheNexus) {
  ASSERT_EQ(pad.role, Steel);
  EXPECT_EQ(baseBoxes().byBase[0][1].role, Glow);
  EXPECT_EQ(baseBoxes().byBase[0][2].role, Beam);
  int visited = 0;
  forNearbyBoxes(0.0f, 0.0f, [&](const Box& b) {
    EXPECT_TRUE(b.solid);
    EXPECT_EQ(b.base, 0) << "forward bases are 866 m away";
    ++visited;
  });
  EXPECT_EQ(visited, 24);
}

TEST_F(NexusPad, SidePushFromTheFirstBoxOnly) {
  // 1.1 m from the centre the body overlaps the pad (grown to 1.6), the marker
  // (1.3) and the beam (1.2). The pad comes first and pushes 0.5 m sideways, which
  // clears the other two: one contact.
  Vec3 p0 = at(1.1f, 0.0f, padBottom() + 0.5f);
  Vec3 p = p0;
  Vec3 n[4];
  ASSERT_EQ(pushOutOfBoxes(p, n, 4), 1);
  float dx = p0.x - pad.c.x, dz = p0.z - pad.c.z;
  float lx = dx * cs - dz * sn;
  float penX = (pad.h.x + 0.5f) - std::fabs(lx);
  EXPECT_EQ(p.x, penX * cs + p0.x);
  EXPECT_EQ(p.z, penX * -sn + p0.z);
  EXPECT_EQ(p.y, p0.y);
  EXPECT_EQ(n[0].x, cs);
  EXPECT_EQ(n[0].y, 0.0f);
  EXPECT_EQ(n[0].z, -sn);
}

TEST_F(NexusPad, LowLedgeIsClimbed) {
  Vec3 p = at(1.4f, 0.3f, padTop() - 0.4f);
  Vec3 before = p;
  Vec3 n[2];
  ASSERT_EQ(pushOutOfBoxes(p, n, 2), 1);
  EXPECT_EQ(p.y, padTop());
  EXPECT_EQ(p.x, before.x);
  EXPECT_EQ(p.z, before.z);
  EXPECT_TRUE(n[0] == (Vec3{0, 1, 0}));
}

TEST_F(NexusPad, HeadAgainstACeilingDrops) {
  // The nexus' support column hangs under the floating building (6 m half-width).
  const Box& support = baseBoxes().byBase[0][7];
  ASSERT_EQ(support.h.x, 6.0f);
  float bottom = support.c.y - support.h.y;
  Vec3 p = at(3.0f, 0.0f, bottom - 1.8f + 0.3f);
  Vec3 n[1];
  ASSERT_EQ(pushOutOfBoxes(p, n, 1), 1);
  EXPECT_EQ(p.y, bottom - 1.8f);
  EXPECT_TRUE(n[0] == (Vec3{0, -1, 0}));
}

TEST_F(NexusPad, TouchingIsNotOverlapping) {
  Vec3 p = at(1.4f, 0.0f, padTop());
  Vec3 before = p;
  EXPECT_EQ(pushOutOfBoxes(p, nullptr, 0), 0);
  EXPECT_TRUE(p == before);
}

TEST_F(NexusPad, ZeroMaxStillCorrects) {
  Vec3 p = at(1.4f, 0.0f, padTop() - 0.2f);
  EXPECT_EQ(pushOutOfBoxes(p, nullptr, 0), 0);
  EXPECT_EQ(p.y, padTop());
}

TEST_F(NexusPad, FarFromEveryBaseMeetsNothing) {
  // 100 m from the nexus, far from its forward bases: no box is even looked at.
  int visited = 0;
  forNearbyBoxes(100.0f, 0.0f, [&](const Box&) { ++visited; });
  EXPECT_EQ(visited, 0);
  Vec3 p{100.0f, pad.c.y, 0.0f};
  EXPECT_EQ(pushOutOfBoxes(p, nullptr, 0), 0);
  Vec3 n;
  EXPECT_FALSE(pointInSolid(p, 1000.0f, n));
}

TEST_F(NexusPad, PointInSolidReportsTheFirstBox) {
  // Inside the pad near its top (vertical exit is shortest) and inside the beam
  // (whose shortest exit is sideways): the pad comes first.
  Vec3 q = at(0.0f, 0.3f, padBottom() + 1.94f);
  Vec3 n;
  ASSERT_TRUE(pointInSolid(q, 0.0f, n));
  EXPECT_TRUE(n == (Vec3{0, 1, 0}));
  // Above the pad and marker only the beam holds the point: its +z face.
  Vec3 r = at(0.0f, 0.3f, padBottom() + 5.0f);
  ASSERT_TRUE(pointInSolid(r, 0.0f, n));
  EXPECT_EQ(n.x, sn);
  EXPECT_EQ(n.z, cs);
  // Padding grows the box: just outside the pad's side, inside with pad 0.2.
  Vec3 s = at(1.15f, 0.0f, padBottom() + 0.5f);
  EXPECT_FALSE(pointInSolid(s, 0.0f, n));
  EXPECT_TRUE(pointInSolid(s, 0.2f, n));
}

TEST(Colliders, ForwardBasesAreVisitedAfterTheCellBase) {
  // Forward base 19 sits halfway between the nexus and base 1, 866 m from both:
  // near it only its own boxes are in reach.
  const Base& f = WorldMap::get().bases()[19];
  std::vector<int> bases;
  forNearbyBoxes(f.x + 10.0f, f.z - 5.0f, [&](const Box& b) { bases.push_back(b.base); });
  EXPECT_EQ(bases, std::vector<int>(baseBoxes().byBase[19].size(), 19));
  Vec3 n;
  const Box& first = baseBoxes().byBase[19][0];
  EXPECT_TRUE(pointInSolid(first.c, 0.0f, n));
}

TEST(Colliders, NonFiniteInputReturns) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  Vec3 n[4];
  for (Vec3 p : {Vec3{nan, 0, 0}, Vec3{0, nan, 0}, Vec3{inf, 0, -inf}, Vec3{0, inf, 0}}) {
    Vec3 q = p;
    int count = pushOutOfBoxes(q, n, 4);
    EXPECT_LE(count, 4);
    Vec3 normal;
    (void)pointInSolid(p, 0.5f, normal);
  }
}

}  // namespace
