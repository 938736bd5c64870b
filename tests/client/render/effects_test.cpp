// Effects: the vertex builders, particle integration, trails, bullet holes and the
// drop pod, checked without a GPU.
#include "render/effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "combat.h"
#include "glbfixture.h"
#include "render/models.h"
#include "world.h"

namespace vrel {
namespace {

// Checks the client's effect builders without a GPU by reading back the Vertex lists they append
// to. It covers sprite, streak and decal geometry, Effects particle motion, fading and culling,
// and the ProjectileFx paths: trails, bullet holes and decals, tracers, bursts, mines, drop pods
// and muzzle pull. Most cases build fresh Effects, ProjectileFx and Models objects so nothing
// carries over between them. Where one object spans several calls, call order matters: a
// projectile's first frame only records it, and its second frame draws the trail. FrameRun drives
// ProjectileFx::frame with no models installed, and drawnOf mirrors how the renderer trims the two
// lists to the vertex budget.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr Vec3 kRight{1, 0, 0};
constexpr Vec3 kUp{0, 1, 0};

// Keeps only the position of a vertex so it can be checked with expectNear.
Vec3 posOf(const Vertex& v) {
  return Vec3{v.x, v.y, v.z};
}

// Compares each axis with an absolute tolerance of 1e-4. The label is attached to every failing
// axis.
void expectNear(Vec3 got, Vec3 want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-4f) << what;
  EXPECT_NEAR(got.y, want.y, 1e-4f) << what;
  EXPECT_NEAR(got.z, want.z, 1e-4f) << what;
}

// The table expects alpha to be clamped into 1..255, so negative, zero and NaN alpha all give byte
// 1. For example, 0.5 rounds to 128. Each finite case also checks that addSprite stamps that byte
// on all six vertices.
TEST(EffectsTest, AlphaByteIsNeverZero) {
  struct Case {
    float alpha;
    uint8_t byte;
  };
  const Case cases[] = {{-1, 1}, {0, 1}, {0.5f, 128}, {1, 255}, {2, 255}, {kNaN, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(effectAlphaByte(c.alpha), c.byte) << "alpha " << c.alpha;
    std::vector<Vertex> out;
    addSprite(out, Vec3{}, 1, Color{1, 2, 3}, c.alpha, kRight, kUp);
    // For NaN alpha only the byte is checked; the sprite's vertex count is not asserted.
    if (std::isnan(c.alpha)) continue;
    ASSERT_EQ(out.size(), 6u);
    for (const Vertex& v : out) EXPECT_EQ(v.a, c.byte) << "sprite vertex, alpha " << c.alpha;
  }
}

// Worked example: centre (10,20,30) with half-size 2 along kRight and kUp puts the corners at x
// 8..12 and y 18..22. The quad stays in the plane z = 30.
TEST(EffectsTest, SpriteIsTwoTrianglesAroundTheCentre) {
  std::vector<Vertex> out;
  addSprite(out, Vec3{10, 20, 30}, 2, Color{9, 8, 7}, 1, kRight, kUp);
  ASSERT_EQ(out.size(), 6u);
  // Triangles 0-1-2 and 0-2-3 of the corners (-,-), (+,-), (+,+), (-,+).
  const Vec3 want[6] = {{8, 18, 30}, {12, 18, 30}, {12, 22, 30},
                        {8, 18, 30}, {12, 22, 30}, {8, 22, 30}};
  // u and v carry the corner signs (-1 or +1), not 0..1 texture coordinates.
  const float uv[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
  for (int i = 0; i < 6; ++i) {
    expectNear(posOf(out[i]), want[i], "sprite corner");
    EXPECT_EQ(out[i].u, uv[i][0]);
    EXPECT_EQ(out[i].v, uv[i][1]);
    EXPECT_EQ(out[i].layer, kLayerSprite);
    EXPECT_EQ(out[i].r, 9);
  }
}

// All four calls write into one list, so a single empty check shows that none of them emitted a
// vertex for NaN or infinite input.
TEST(EffectsTest, NonFiniteInputEmitsNothing) {
  std::vector<Vertex> out;
  addSprite(out, Vec3{kNaN, 0, 0}, 1, Color{}, 1, kRight, kUp);
  addSprite(out, Vec3{}, std::numeric_limits<float>::infinity(), Color{}, 1, kRight, kUp);
  addStreak(out, Vec3{}, Vec3{kNaN, 1, 1}, 0.1f, Color{}, 1, Vec3{0, 0, -1});
  addDecal(out, Vec3{0, kNaN, 0}, kUp, 1, Color{}, 1);
  EXPECT_TRUE(out.empty());
}

// A streak needs a side vector across both its length and the view. The expected cases drop a
// streak when it has zero length, is shorter than 0.1 mm (5e-5 m here), or runs along the view.
// Any other streak gives a 6-vertex quad.
TEST(EffectsTest, StreakDegeneracies) {
  const Vec3 view{0, 0, -1};
  struct Case {
    const char* name;
    Vec3 a, b;
    size_t verts;
  };
  const Case cases[] = {
      {"zero length", {1, 2, 3}, {1, 2, 3}, 0},
      {"shorter than 0.1 mm", {0, 0, 0}, {0.00005f, 0, 0}, 0},
      {"along the view", {0, 0, 0}, {0, 0, -5}, 0},
      {"across the view", {0, 0, 0}, {4, 0, 0}, 6},
      {"slanted", {0, 0, 0}, {3, 0, -4}, 6},
  };
  for (const Case& c : cases) {
    std::vector<Vertex> out;
    addStreak(out, c.a, c.b, 0.5f, Color{}, 1, view);
    EXPECT_EQ(out.size(), c.verts) << c.name;
  }
  // Across the view: side = cross(view, x) = (0, -1, 0) -> a -/+ side, b +/- side.
  std::vector<Vertex> out;
  // The half-width is 0.5, so the two edges sit at y = +0.5 and y = -0.5 around the segment from x
  // 0 to x 4.
  addStreak(out, Vec3{0, 0, 0}, Vec3{4, 0, 0}, 0.5f, Color{}, 1, view);
  ASSERT_EQ(out.size(), 6u);
  // The vertex order follows the sprite's 0-1-2 / 0-2-3 layout, so out[5] is corner 3 (b - side).
  expectNear(posOf(out[0]), Vec3{0, 0.5f, 0}, "a - side");
  expectNear(posOf(out[1]), Vec3{0, -0.5f, 0}, "a + side");
  expectNear(posOf(out[2]), Vec3{4, -0.5f, 0}, "b + side");
  expectNear(posOf(out[5]), Vec3{4, 0.5f, 0}, "b - side");
}

// The ceiling case gets the same tangents that reference axis x would give: (0,-1,0) x (1,0,0) =
// (0,0,1), then n x t1 = (-1,0,0).
TEST(EffectsTest, DecalLiesInItsSurface) {
  struct Case {
    const char* name;
    Vec3 n;
    Vec3 t1, t2;  // corner (+,+) = c + t1 + t2
  };
  // Floor: reference axis x, t1 = n x (1,0,0) = (0,0,-1), t2 = n x t1 = (-1,0,0).
  // Wall facing +x: reference axis y, t1 = (0,0,1), t2 = (0,-1,0).
  const Case cases[] = {
      {"floor", {0, 1, 0}, {0, 0, -1}, {-1, 0, 0}},
      {"wall", {1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
      {"ceiling", {0, -1, 0}, {0, 0, 1}, {-1, 0, 0}},
  };
  const Vec3 c{5, 6, 7};
  for (const Case& k : cases) {
    std::vector<Vertex> out;
    addDecal(out, c, k.n, 0.5f, Color{}, 1);
    ASSERT_EQ(out.size(), 6u) << k.name;
    // Corners 0 and 2 are the (-,-) and (+,+) corners at c minus and plus (t1 + t2) * 0.5. The
    // loop below then checks that every vertex has zero offset along n, so the decal lies flat in
    // its surface.
    expectNear(posOf(out[0]), c - k.t1 * 0.5f - k.t2 * 0.5f, k.name);
    expectNear(posOf(out[2]), c + k.t1 * 0.5f + k.t2 * 0.5f, k.name);
    for (const Vertex& v : out) EXPECT_NEAR(dot(posOf(v) - c, k.n), 0.0f, 1e-5f) << k.name;
  }
}

// Worked example: drag 0.5 over dt 0.1 scales velocity by 1 - 0.05 = 0.95, so (2,1,0) becomes
// (1.9,0.95,0). Rise 2 then adds 0.2 to y, giving 1.15. Drag 20 gives 20 * 0.1 = 2, which is more
// than one frame's worth, so the scale clamps to 0 and only the rise of 0.3 remains.
TEST(EffectsTest, ParticleIntegrationWithDragAndRise) {
  struct Case {
    const char* name;
    Vec3 vel;
    float drag, rise, dt;
    Vec3 wantVel;
  };
  const Case cases[] = {
      {"free", {2, 1, -3}, 0, 0, 0.1f, {2, 1, -3}},
      {"drag", {2, 1, 0}, 0.5f, 0, 0.1f, {1.9f, 0.95f, 0}},
      {"drag and rise", {2, 1, 0}, 0.5f, 2, 0.1f, {1.9f, 1.15f, 0}},
      {"drag beyond one frame stops", {2, 1, 4}, 20, 3, 0.1f, {0, 0.3f, 0}},
  };
  for (const Case& c : cases) {
    Effects fx;
    // The arguments after the colour-free ones are life 10, size0 1, size1 1, colour, alpha 1,
    // drag and rise. Tests below read size0 back and fade between size0 and size1.
    fx.puff(Vec3{1, 2, 3}, c.vel, 10, 1, 1, Color{}, 1, c.drag, c.rise);
    fx.update(c.dt);
    ASSERT_EQ(fx.count(), 1u) << c.name;
    const Particle& p = fx.particles()[0];
    expectNear(p.vel, c.wantVel, c.name);
    // The position is expected to advance with the already-updated velocity, not the starting one.
    expectNear(p.pos, Vec3{1, 2, 3} + c.wantVel * c.dt, c.name);
    EXPECT_FLOAT_EQ(p.age, c.dt) << c.name;
  }
}

// Particle i gets size0 = i so survivors can be identified. After 0.2 s the particles with lives
// 0.1, 0.1 and 0.01 are gone, and lives 0.3, 0.5 and 0.25 (i = 1, 3, 5) must stay in their
// original order.
TEST(EffectsTest, DeadParticlesLeaveTheRestInOrder) {
  Effects fx;
  const float lives[] = {0.1f, 0.3f, 0.1f, 0.5f, 0.01f, 0.25f};
  for (int i = 0; i < 6; ++i) {
    fx.puff(Vec3{}, Vec3{}, lives[i], static_cast<float>(i), 0, Color{}, 1, 0, 0);
  }
  fx.update(0.2f);
  ASSERT_EQ(fx.count(), 3u);
  EXPECT_EQ(fx.particles()[0].size0, 1);
  EXPECT_EQ(fx.particles()[1].size0, 3);
  EXPECT_EQ(fx.particles()[2].size0, 5);
}

// A life below the 0.05 s floor is raised to it. The puff is still alive at 0.03 s and gone at
// 0.06 s.
TEST(EffectsTest, ShortLivedPuffLastsTheMinimum) {
  Effects fx;
  fx.puff(Vec3{}, Vec3{}, 0.01f, 1, 1, Color{}, 1, 0, 0);
  fx.update(0.03f);
  EXPECT_EQ(fx.count(), 1u) << "a 0.01 s puff is kept for 0.05 s";
  fx.update(0.03f);
  EXPECT_EQ(fx.count(), 0u);
}

// At the kMaxParticles cap of 6000, a new puff is refused rather than evicting an old one. back()
// still sits at x = 0, not at the refused puff's 7.
TEST(EffectsTest, ThePuffBeyondTheCapIsDropped) {
  Effects fx;
  for (size_t i = 0; i < Effects::kMaxParticles; ++i) {
    fx.puff(Vec3{}, Vec3{}, 1, 1, 1, Color{}, 1, 0, 0);
  }
  EXPECT_EQ(fx.count(), 6000u);
  fx.puff(Vec3{7, 7, 7}, Vec3{}, 1, 1, 1, Color{}, 1, 0, 0);
  EXPECT_EQ(fx.count(), 6000u);
  EXPECT_EQ(fx.particles().back().pos.x, 0.0f) << "the 6001st puff must not replace another";
  fx.puff(Vec3{kNaN, 0, 0}, Vec3{}, 1, 1, 1, Color{}, 1, 0, 0);  // also refused when not full
}

// Worked example, with u = age / life: at u = 0 the alpha is 1 * 0.35. At u = 0.025 the ramp term
// is 12 * 0.025 + 0.35 = 0.65, times 0.975^2. By u = 0.5 the ramp has ended, leaving 0.25, and at
// u = 0.9 the alpha is 0.01.
TEST(EffectsTest, DrawFadesInThenOutWithTheSquare) {
  struct Case {
    float age;  // of a 1 s particle with peak alpha 1
    float alpha;
  };
  // u < 1/12 * 0.65: (1-u)^2 * (12u + 0.35); later (1-u)^2.
  const Case cases[] = {
      {0.0f, 0.35f}, {0.025f, 0.975f * 0.975f * 0.65f}, {0.5f, 0.25f}, {0.9f, 0.01f}};
  for (const Case& c : cases) {
    Effects fx;
    fx.puff(Vec3{}, Vec3{}, 1, 1, 3, Color{}, 1, 0, 0);
    // The age-0 case skips update so that the freshly spawned particle is drawn.
    if (c.age > 0) fx.update(c.age);
    std::vector<Vertex> out;
    fx.draw(out, kRight, kUp);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].a, effectAlphaByte(c.alpha)) << "age " << c.age;
    // With the centre at 0, corner 2 (+,+) has x equal to the half-size, which grows linearly from
    // size0 1 to size1 3: 1 + 2u.
    EXPECT_NEAR(out[2].x, 1 + 2 * c.age, 1e-4f) << "size grows from size0 to size1";
  }
}

// Trail puff positions along x for a disc flying from 0 along +x.
std::vector<float> trailPuffs(const std::vector<float>& stops, float carry) {
  // The look used here places puffs 0.9 m apart. The returned x positions come from the particles
  // that trail spawns, in spawn order.
  const ProjectileFx::TrailLook look{0.9f, 10, 0.25f, 0.9f, {190, 215, 255}, 0.45f, 0, 0};
  ProjectileFx::State st{Vec3{}, carry, Vec3{}};
  Effects fx;
  for (float x : stops) {
    ProjectileFx::trail(st, Vec3{x, 0, 0}, look, fx, 77);
    // The helper moves st.last to each stop itself, so every call covers only the new segment
    // while st.carry keeps the distance flown since the last puff.
    st.last = Vec3{x, 0, 0};
  }
  std::vector<float> xs;
  for (const Particle& p : fx.particles()) xs.push_back(p.pos.x);
  return xs;
}

// Because carry keeps the distance flown since the last puff, splitting the same 0→2.7 m flight
// into 1, 3 or 11 frames must give the same three puffs.
TEST(EffectsTest, TrailSpacingFollowsDistanceNotFrames) {
  // 2.7 m in one frame with 0.5 m carried: puffs at 0.4, 1.3 and 2.2; the 0.5 m
  // flown since the last puff is carried, so the next one comes 0.9 m after it.
  {
    const ProjectileFx::TrailLook look{0.9f, 1, 0.25f, 0.9f, {}, 0.45f, 0, 0.4f};
    ProjectileFx::State st{Vec3{}, 0.5f, Vec3{}};
    Effects fx;
    ProjectileFx::trail(st, Vec3{2.7f, 0, 0}, look, fx, 5);
    ASSERT_EQ(fx.count(), 3u);
    const float want[] = {0.4f, 1.3f, 2.2f};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(fx.particles()[i].pos.x, want[i], 1e-5f);
    EXPECT_NEAR(st.carry, 0.5f, 1e-5f);
  }
  struct Case {
    const char* name;
    std::vector<float> stops;
  };
  const Case cases[] = {
      {"one frame", {2.7f}},
      {"three frames", {0.9f, 1.8f, 2.7f}},
      {"many small frames", {0.1f, 0.2f, 0.35f, 0.5f, 0.8f, 1.0f, 1.2f, 1.31f, 1.7f, 2.0f, 2.7f}},
  };
  for (const Case& c : cases) {
    // Every split starts with the same 0.5 m carry as the single-frame block above, so the first
    // puff lands 0.4 m in.
    const std::vector<float> xs = trailPuffs(c.stops, 0.5f);
    ASSERT_EQ(xs.size(), 3u) << c.name;
    EXPECT_NEAR(xs[0], 0.4f, 1e-4f) << c.name;
    EXPECT_NEAR(xs[1], 1.3f, 1e-4f) << c.name;
    EXPECT_NEAR(xs[2], 2.2f, 1e-4f) << c.name;
  }
  // Standing still (a projectile's first frame has last = pos) leaves no puff.
  EXPECT_TRUE(trailPuffs({0.0f, 0.0f}, 0.0f).empty());
  // A jump of a kilometre is capped at 40 puffs.
  EXPECT_EQ(trailPuffs({1000.0f}, 0.0f).size(), 40u);
}

// The two trailing floats are zero. The id is what lets takeHoles tell a repeated burst from a new
// one.
ProjectileFx::Burst chainBurst(uint32_t id, Vec3 pos) {
  return ProjectileFx::Burst{id, combat::Chaingun, pos, 0, 0};
}

// Only the chaingun burst leaves a hole. The disc burst at the same spot adds no decal.
TEST(EffectsTest, OneHolePerChaingunBurst) {
  ProjectileFx pfx;
  const Vec3 at{100, world::terrainHeight(100, 200), 200};
  const std::vector<ProjectileFx::Burst> bursts = {chainBurst(1, at),
                                                   {2, combat::Disc, at, 7.5f, 0}};
  // The same two bursts are passed on three frames about 16 ms apart, as a burst list repeated by
  // later frames would be.
  for (int frame = 0; frame < 3; ++frame) pfx.takeHoles(bursts, 10 + frame * 0.016);
  EXPECT_EQ(pfx.decals().size(), 1u) << "a burst listed on several frames leaves one hole";
}

// Three cases set the hole normal. Within 0.3 m of the ground it is the terrain normal, taken by
// central differences one metre to each side. High up with a recent round, it faces back against
// the round's flight, so -x for a round flying along +x. With no round it is straight up. In every
// case the decal sits 0.05 m out along its normal.
TEST(EffectsTest, HoleNormalsFromTerrainOrTheRound) {
  const float x = 300, z = -450;
  const float h = world::terrainHeight(x, z);
  const Vec3 terrainN =
      normalize(Vec3{world::terrainHeight(x - 1, z) - world::terrainHeight(x + 1, z), 2,
                     world::terrainHeight(x, z - 1) - world::terrainHeight(x, z + 1)});
  struct Case {
    const char* name;
    Vec3 at;
    bool round;  // a chaingun round flew along +x just before
    Vec3 n;
  };
  const Case cases[] = {
      {"0.3 m above the ground", {x, h + 0.3f, z}, true, terrainN},
      {"on a wall", {x, h + 20, z}, true, {-1, 0, 0}},
      {"no recent round", {x, h + 20, z}, false, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    ProjectileFx pfx;
    // The round is remembered 3 m short of the hole at t = 9.9. That is 0.1 s before the hole at t
    // = 10, inside the 1.5 s window.
    if (c.round) pfx.remember(combat::Chaingun, c.at - Vec3{3, 0, 0}, Vec3{425, 0, 0}, 9.9);
    pfx.addHole(c.at, 10);
    ASSERT_EQ(pfx.decals().size(), 1u) << c.name;
    expectNear(pfx.decals()[0].n, c.n, c.name);
    expectNear(pfx.decals()[0].pos, c.at + c.n * 0.05f, c.name);
  }
  // A round older than 1.5 s no longer orients a hole.
  ProjectileFx pfx;
  // Remembered at t = 8.0, the round is 2 s old when the hole is made, past the window, so the
  // hole falls back to facing up.
  pfx.remember(combat::Chaingun, Vec3{x, h + 20, z}, Vec3{0, 0, 425}, 8.0);
  pfx.addHole(Vec3{x, h + 20, z}, 10);
  expectNear(pfx.decals()[0].n, Vec3{0, 1, 0}, "stale round");
}

// Hole i is born at time i, so the lowest ids are the oldest. Holding 170 holes against the cap
// leaves ids 11..170, which shows kMaxDecals is 160. Each hole draws 12 vertices as two quads with
// peak alphas 0.3 and 0.85.
TEST(EffectsTest, DecalCapLifetimeAndFade) {
  ProjectileFx pfx;
  std::vector<ProjectileFx::Burst> bursts;
  const Vec3 at{100, 5000, 200};  // far above the ground: oriented by the default (0,-1,0)
  for (uint32_t id = 1; id <= 170; ++id) {
    pfx.takeHoles({chainBurst(id, at)}, static_cast<double>(id));
  }
  ASSERT_EQ(pfx.decals().size(), ProjectileFx::kMaxDecals);
  EXPECT_EQ(pfx.decals().front().born, 11.0) << "the oldest holes make room";

  std::vector<Vertex> out;
  // Both quads of the 40 s old hole are scaled by 5/8, while the newest hole, 0 s old, is drawn at
  // full alpha.
  pfx.drawDecals(out, 11.0 + 40.0);  // the first hole is 40 s old: 5/8 of its alpha
  ASSERT_EQ(out.size(), 160u * 12u);
  EXPECT_EQ(out[0].a, effectAlphaByte(0.3f * 5.0f / 8.0f));
  EXPECT_EQ(out[6].a, effectAlphaByte(0.85f * 5.0f / 8.0f));
  EXPECT_EQ(out.back().a, effectAlphaByte(0.85f)) << "a 0 s old hole is not faded";
  out.clear();
  // At t = 57.5 the holes born at 11 and 12 are 46.5 s and 45.5 s old and are dropped during the
  // draw. Hole 13, at 44.5 s, stays, leaving 158.
  pfx.drawDecals(out, 11.0 + 46.5);  // holes 11 and 12 are older than 45 s
  EXPECT_EQ(pfx.decals().size(), 158u);
}

// 5000 distinct ids at one time must not grow the seen-id memory past kMaxSeen. The decals also
// stay at their cap.
TEST(EffectsTest, SeenBurstMemoryIsBounded) {
  ProjectileFx pfx;
  for (uint32_t id = 0; id < 5000; ++id) pfx.takeHoles({chainBurst(id, Vec3{0, 3000, 0})}, 1.0);
  EXPECT_LE(pfx.seenCount(), ProjectileFx::kMaxSeen);
  EXPECT_EQ(pfx.decals().size(), ProjectileFx::kMaxDecals);
  // 1000 rail sightings in a row must stay within kMaxRecent.
  for (int i = 0; i < 1000; ++i) pfx.remember(combat::Rail, Vec3{}, Vec3{0, 0, -1500}, 1.0);
  EXPECT_LE(pfx.recentCount(), ProjectileFx::kMaxRecent);
  pfx.remember(combat::Disc, Vec3{}, Vec3{0, 0, -65}, 1.0);
  // These last two calls are only required to run. Their effect on recentCount is not asserted.
  pfx.remember(combat::Chaingun, Vec3{}, Vec3{0, 0.5f, 0}, 1.0);  // too slow to have a direction
}

// The expected pod is nine 36-vertex boxes in solid and two 6-vertex thruster sprites in glow.
// Exhaust puffs appear only while descending, here at 45 m/s. A pod drifting up at 0.5 m/s spawns
// none.
TEST(EffectsTest, PodBoxesGlowAndExhaust) {
  struct Case {
    Vec3 vel;
    size_t puffs;
  };
  const Case cases[] = {{{0, -45, 0}, 2}, {{0, 0.5f, 0}, 0}};
  for (const Case& c : cases) {
    std::vector<Vertex> solid, glow;
    Effects fx;
    drawPod(solid, glow, fx, Vec3{10, 20, 30}, c.vel, 0.3f, 1.0, kRight, kUp);
    EXPECT_EQ(solid.size(), 9u * 36u) << "hull, collar, nose, thruster, band and four fins";
    EXPECT_EQ(glow.size(), 12u) << "two thruster sprites";
    EXPECT_EQ(fx.count(), c.puffs);
  }
}

// Only positions are checked; colour and texture fields are not.
bool allFinite(const std::vector<Vertex>& vs) {
  for (const Vertex& v : vs) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return false;
  }
  return true;
}

// Runs one frame with no effect models installed.
struct FrameRun {
  // pfx and fx live across frames, while solid and glow are cleared at the start of each frame.
  // models stays empty unless a test installs one, so effects fall back to their model-free
  // drawing.
  ProjectileFx pfx;
  Effects fx;
  Models models;
  std::vector<Vertex> solid, glow;
  void frame(double t, const std::vector<ProjectileFx::Shot>& shots,
             const std::vector<ProjectileFx::Burst>& bursts = {}) {
    solid.clear();
    glow.clear();
    // The step passed is always 0.016 s, whatever the gap between the t values.
    pfx.frame(0.016f, t, shots, bursts, models, fx, solid, glow, kRight, kUp);
  }
};

// On the first frame the projectile is only recorded. On the second it has moved 2.7 m from a zero
// carry, so puffs fall at every 0.9 m. Its state is keyed by shot id 7 and ends with last at the
// new position.
TEST(ProjectileFxTest, TrailStartsOnTheSecondFrame) {
  FrameRun run;
  ProjectileFx::Shot disc{7, combat::Disc, {0, 500, 0}, {65, 0, 0}};
  run.frame(1.0, {disc});
  EXPECT_EQ(run.fx.count(), 0u) << "a new projectile has no trail yet";
  disc.pos.x += 2.7f;
  run.frame(1.04, {disc});
  EXPECT_EQ(run.fx.count(), 3u) << "puffs at 0.9, 1.8 and 2.7 m";
  ASSERT_EQ(run.pfx.states().size(), 1u);
  EXPECT_EQ(run.pfx.states().at(7).last.x, 2.7f);
}

// Kinds 0..19 are each flown for two frames 6 m apart, so trails and tracers have a segment. Only
// Repair and TurretShock shots may draw nothing, and only a Repair burst may lack glow.
TEST(ProjectileFxTest, EveryKindIsVisibleWithoutModels) {
  for (int kind = 0; kind < 20; ++kind) {
    FrameRun run;
    // Flying across the view, so tracers are not seen end-on.
    const ProjectileFx::Shot shot{50, static_cast<uint8_t>(kind), {0, 500, 0}, {60, 0, 0}};
    run.frame(1.0, {shot});
    run.frame(1.1, {{50, static_cast<uint8_t>(kind), {6, 500, 0}, {60, 0, 0}}});
    const bool drawsNothing = kind == combat::Repair || kind == combat::TurretShock;
    EXPECT_EQ(run.solid.empty() && run.glow.empty(), drawsNothing) << "projectile kind " << kind;

    FrameRun boom;
    // The last burst field is its age (0.05 s here). The flash tests below rely on that age.
    boom.frame(1.0, {}, {{60, static_cast<uint8_t>(kind), {0, 500, 0}, 5, 0.05f}});
    EXPECT_EQ(boom.glow.empty(), kind == combat::Repair) << "burst kind " << kind;
  }
}

// With no disc model nothing goes into solid. The flash draws two sprites at age 0.1 s and none at
// 0.3 s, past its 0.22 s limit.
TEST(ProjectileFxTest, MissingBurstModelLeavesOnlyTheFlash) {
  FrameRun run;
  run.frame(1.0, {}, {{60, combat::Disc, {0, 500, 0}, 7.5f, 0.1f}});
  EXPECT_TRUE(run.solid.empty());
  EXPECT_EQ(run.glow.size(), 12u) << "two flash sprites";
  run.frame(1.0, {}, {{60, combat::Disc, {0, 500, 0}, 7.5f, 0.3f}});
  EXPECT_TRUE(run.glow.empty()) << "the flash is over after 0.22 s";
}

// The round jumps 100 m in one frame, but its streaks lie along x, so their x extent is the tail
// length, capped at 30 m.
TEST(ProjectileFxTest, TracerTailIsCapped) {
  FrameRun run;
  ProjectileFx::Shot round{9, combat::Chaingun, {0, 500, 0}, {425, 0, 0}};
  run.frame(1.0, {round});
  EXPECT_TRUE(run.glow.empty()) << "no tail before the round has moved";
  round.pos.x = 100;
  run.frame(1.2, {round});
  ASSERT_EQ(run.glow.size(), 12u) << "outer and inner streak";
  float lo = 1e9f, hi = -1e9f;
  for (const Vertex& v : run.glow) {
    lo = std::min(lo, v.x);
    hi = std::max(hi, v.x);
  }
  EXPECT_NEAR(hi - lo, 30.0f, 1e-3f) << "a chaingun tracer is at most 30 m long";
  EXPECT_EQ(run.pfx.recentCount(), 2u) << "both sightings remembered for hole facing";
}

// The hostile input covers NaN and huge positions, infinite velocity, an unknown kind 250, a huge
// or NaN radius and a negative age. Every bursting sprite is placed at x = 0, so a glow x beyond
// twice kMaxBurstRadius would mean an unclamped radius.
TEST(ProjectileFxTest, HostileFramesStayBounded) {
  FrameRun run;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<ProjectileFx::Shot> shots = {
      {1, combat::Disc, {kNaN, 0, 0}, {1, 0, 0}},
      {2, combat::Disc, {1e30f, 0, 0}, {1, 0, 0}},
      {3, combat::Chaingun, {0, 500, 0}, {inf, kNaN, 0}},
      {4, 250, {0, 500, 0}, {0, 0, 0}},
  };
  const std::vector<ProjectileFx::Burst> bursts = {
      {5, combat::Plasma, {0, 500, 0}, 1e9f, 0.5f},
      {6, combat::Disc, {0, 500, 0}, kNaN, 0.1f},
      {7, combat::Grenade, {kNaN, 0, 0}, 5, 0.1f},
      {8, 250, {0, 500, 0}, 1e9f, -5},
  };
  run.frame(1.0, shots, bursts);
  EXPECT_TRUE(allFinite(run.solid));
  EXPECT_TRUE(allFinite(run.glow));
  for (const Vertex& v : run.glow) {
    EXPECT_LT(std::fabs(v.x), 2 * ProjectileFx::kMaxBurstRadius) << "no giant sprites";
  }
  // Ids that never repeat leave no state behind.
  for (uint32_t frame = 0; frame < 200; ++frame) {
    std::vector<ProjectileFx::Shot> churn;
    for (uint32_t i = 0; i < 50; ++i) {
      churn.push_back({frame * 50 + i, combat::Disc, {float(i), 500, 0}, {0, 0, -65}});
    }
    run.frame(1.0 + frame * 0.016, churn);
  }
  EXPECT_EQ(run.pfx.states().size(), 50u);
}

// The expected mine sinks 0.09 m by 0.75 s and 0.18 m by 2 s, and its light (one 6-vertex sprite)
// shows only at 2 s. The box top sits 0.06 m above the sunk position.
TEST(ProjectileFxTest, MineSinksThenBlinks) {
  Models models;
  struct Case {
    float age;
    float depth;  // m into the surface
    size_t lights;
  };
  const Case cases[] = {{0.0f, 0.0f, 0}, {0.75f, 0.09f, 0}, {2.0f, 0.18f, 6}};
  for (const Case& c : cases) {
    std::vector<Vertex> solid, glow;
    drawMine(solid, glow, models, Vec3{0, 10, 0}, Vec3{0, 2, 0}, c.age, 1.0, kRight, kUp);
    ASSERT_EQ(solid.size(), 36u) << "a box stands in for the missing model";
    float top = -1e9f;
    for (const Vertex& v : solid) top = std::max(top, v.y);
    EXPECT_NEAR(top, 10 - c.depth + 0.06f, 1e-4f) << "age " << c.age;
    EXPECT_EQ(glow.size(), c.lights) << "age " << c.age;
  }
}

// Installs the two-joint test figure (animated: a 2 s "wave" and a 0.5 s "lift")
// under the given name.
void addFigure(Models& models, const std::string& name) {
  // The test GLB is installed under a chosen name so that effects look it up by that name.
  const std::string glb = test::twoJointFigure();
  std::string error;
  // An ASSERT inside a void helper only returns from the helper; the calling test keeps running.
  ASSERT_TRUE(models.addFromMemory(name, reinterpret_cast<const unsigned char*>(glb.data()),
                                   glb.size(), nullptr, error))
      << error;
}

// One FrameRun is reused with the same burst id and t. Only the burst's age changes between cases.
// The mesh is expected while the age is under 2 s / 1.5, about 1.33 s: it is drawn at 0.1 s and
// 0.5 s but not at 1.4 s.
TEST(ProjectileFxTest, BurstMeshPlaysItsClipsThenStops) {
  FrameRun run;
  addFigure(run.models, "bluex");
  const size_t figureVerts = run.models.find("bluex")->verts.size();
  struct Case {
    float age;
    size_t solid;  // the mesh: longest clip 2 s, played 1.5 times as fast
    size_t glow;   // flash sprites while younger than 0.22 s
  };
  const Case cases[] = {{0.1f, figureVerts, 12}, {0.5f, figureVerts, 0}, {1.4f, 0, 0}};
  for (const Case& c : cases) {
    run.frame(1.0, {}, {{70, combat::Disc, {0, 500, 0}, 7.5f, c.age}});
    EXPECT_EQ(run.solid.size(), c.solid) << "age " << c.age;
    EXPECT_EQ(run.glow.size(), c.glow) << "age " << c.age;
  }
}

// The figure installed as "grenade" is drawn in place of the 36-vertex box. The bare run, without
// it, keeps the box.
TEST(ProjectileFxTest, ProjectileModelReplacesItsStandIn) {
  FrameRun run;
  addFigure(run.models, "grenade");
  run.frame(1.0, {{80, combat::Grenade, {0, 500, 0}, {10, 0, 0}}});
  EXPECT_EQ(run.solid.size(), run.models.find("grenade")->verts.size()) << "model, no box";
  FrameRun bare;
  bare.frame(1.0, {{80, combat::Grenade, {0, 500, 0}, {10, 0, 0}}});
  EXPECT_EQ(bare.solid.size(), 36u) << "a box stands in for the missing grenade";
}

// Worked example: a disc's offset share falls from 1 to 0 over 0.14 s, so it is 0.5 at 0.07 s. The
// chaingun's 0.5 at 0.03 s fits a 0.06 s window, and the blaster's share has reached 0 by 0.06 s.
TEST(ProjectileFxTest, OwnShotsLeaveTheMuzzle) {
  const Vec3 at{0, 0, -10}, off{0.3f, -0.2f, 0};
  struct Case {
    uint8_t kind;
    double since;  // s since first drawn
    float k;       // share of the muzzle offset still applied
  };
  const Case cases[] = {{combat::Disc, 0.0, 1.0f},      {combat::Disc, 0.07, 0.5f},
                        {combat::Disc, 0.14, 0.0f},     {combat::Disc, 1.0, 0.0f},
                        {combat::Chaingun, 0.03, 0.5f}, {combat::Blaster, 0.06, 0.0f}};
  for (const Case& c : cases) {
    const Vec3 got = pullOntoMuzzle(at, c.kind, 5.0, 5.0 + c.since, off);
    expectNear(got, at + off * c.k, "muzzle pull");
  }
}

// What the renderer draws of a frame's opaque and alpha lists: the opaque prefix
// within the budget, then the alpha prefix in the room left.
std::vector<Vertex> drawnOf(const std::vector<Vertex>& solid, const std::vector<Vertex>& glow) {
  // splitDynamic gives how many opaque and alpha vertices fit. Taking those prefixes is what the
  // renderer would draw.
  const DynamicSplit split = splitDynamic(solid.size(), glow.size(), 0);
  std::vector<Vertex> out(solid.begin(), solid.begin() + split.opaque);
  out.insert(out.end(), glow.begin(), glow.begin() + split.alpha);
  return out;
}

// An exact comparison of every field, because the budgeted build must reproduce the reference
// vertices exactly.
bool sameVertex(const Vertex& a, const Vertex& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.r == b.r && a.g == b.g && a.b == b.b &&
         a.a == b.a && a.u == b.u && a.v == b.v && a.layer == b.layer;
}

// Marks prefilled into the lists push the frame toward the budget. The drawn prefix must equal
// marks followed by the reference frame, fewer vertices are built only when the budget bites, and
// the state that outlives the frame matches the unbudgeted run.
TEST(ProjectileFxTest, NothingPastTheBudgetIsBuiltAndEverythingDrawnIsKept) {
  // A busy second frame: trails, models, tracers, a hole and an explosion mesh,
  // then the particles drawn into the alpha list as the frame loop does.
  const auto shots = [](float dx) {
    std::vector<ProjectileFx::Shot> list;
    for (uint32_t i = 0; i < 12; ++i) {
      const uint8_t kinds[] = {combat::Disc, combat::Grenade, combat::Chaingun, combat::Mortar};
      list.push_back({100 + i, kinds[i % 4], {dx + float(i), 500, 0}, {60, 0, 0}});
    }
    return list;
  };
  const std::vector<ProjectileFx::Burst> bursts = {{9, combat::Chaingun, {3, 500, 0}, 0, 0},
                                                   {10, combat::Disc, {0, 500, 5}, 7.5f, 0.1f}};
  // The first frame registers the 12 projectiles. The second, 2.7 m on, lays trails and tracers.
  // The particles are then drawn with solid.size() as the opaque count, so the budget already
  // spent counts against them.
  const auto run = [&](ProjectileFx& pfx, Effects& fx, const Models& models,
                       std::vector<Vertex>& solid, std::vector<Vertex>& glow) {
    std::vector<Vertex> s1, g1;
    pfx.frame(0.016f, 1.0, shots(0), bursts, models, fx, s1, g1, kRight, kUp);
    fx.update(0.016f);
    pfx.frame(0.016f, 1.016, shots(2.7f), bursts, models, fx, solid, glow, kRight, kUp);
    fx.update(0.016f);
    fx.draw(glow, kRight, kUp, solid.size());
  };
  Models models;
  addFigure(models, "grenade");
  addFigure(models, "bluex");
  // The frame built alone into empty lists: nothing is near the budget.
  ProjectileFx refPfx;
  Effects refFx;
  std::vector<Vertex> refSolid, refGlow;
  run(refPfx, refFx, models, refSolid, refGlow);
  ASSERT_GT(refFx.count(), 0u);

  // The last field, layer -1, keeps marks distinct from anything the effects emit.
  const Vertex mark{1, 2, 3, 9, 9, 9, 255, 0, 0, -1};
  struct Case {
    size_t opaqueBefore, alphaBefore;  // already in the lists when the frame starts
    bool cut;                          // some of the frame falls past the budget
  };
  const Case cases[] = {{0, 0, false},
                        {kDynamicVertices - 200, 0, true},
                        {kDynamicVertices - 10, 0, true},
                        {30000, 35000, true},
                        {kDynamicVertices, 0, true},
                        {70000, 100, true}};
  for (const Case& c : cases) {
    ProjectileFx pfx;
    Effects fx;
    std::vector<Vertex> solid(c.opaqueBefore, mark), glow(c.alphaBefore, mark);
    run(pfx, fx, models, solid, glow);
    std::vector<Vertex> wantSolid(c.opaqueBefore, mark), wantGlow(c.alphaBefore, mark);
    wantSolid.insert(wantSolid.end(), refSolid.begin(), refSolid.end());
    wantGlow.insert(wantGlow.end(), refGlow.begin(), refGlow.end());

    // Both sides are cut by the same split, so only what the renderer would actually draw is
    // compared.
    const std::vector<Vertex> got = drawnOf(solid, glow), want = drawnOf(wantSolid, wantGlow);
    ASSERT_EQ(got.size(), want.size()) << "opaque " << c.opaqueBefore << " alpha " << c.alphaBefore;
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(sameVertex(got[i], want[i])) << "vertex " << i << " opaque " << c.opaqueBefore;
    EXPECT_EQ(solid.size() + glow.size() < wantSolid.size() + wantGlow.size(), c.cut)
        << "opaque " << c.opaqueBefore << " alpha " << c.alphaBefore;
    // What outlives the frame moves on as if everything had been drawn.
    EXPECT_EQ(fx.count(), refFx.count());
    // These checks show that the budget skips building vertices without skipping bookkeeping, such
    // as trail state, holes or recent rounds.
    EXPECT_EQ(pfx.states().size(), refPfx.states().size());
    EXPECT_EQ(pfx.decals().size(), refPfx.decals().size());
    EXPECT_EQ(pfx.recentCount(), refPfx.recentCount());
  }
}

// 100 live particles make 600 vertices unbudgeted.
TEST(EffectsTest, ParticlesDrawOnlyInTheRoomTheOpaqueListLeaves) {
  Effects fx;
  for (int i = 0; i < 100; ++i)
    fx.puff(Vec3{float(i), 0, 0}, Vec3{}, 1, 1, 1 + 0.01f * float(i), Color{}, 1, 0, 0);
  struct Case {
    size_t opaque;   // the frame's opaque vertices
    size_t already;  // vertices in the list before the draw
    size_t drawn;    // vertices the draw appends
  };
  // Room is kDynamicVertices minus the opaque count minus what is already listed, and it is filled
  // in whole sprites. For example, 302 vertices of room rounds up to 51 sprites = 306, while 300
  // of room with 120 already listed leaves 180.
  const Case cases[] = {
      {0, 0, 600},
      {kDynamicVertices - 300, 0, 300},
      {kDynamicVertices - 302, 0, 306},  // the sprite that straddles the end is whole
      {kDynamicVertices - 300, 120, 180},
      {kDynamicVertices, 0, 0},
      {kDynamicVertices + 5000, 0, 0},
      {0, kDynamicVertices - 12, 12},  // no list is drawn past the budget
  };
  for (const Case& c : cases) {
    std::vector<Vertex> out(c.already);
    fx.draw(out, kRight, kUp, c.opaque);
    EXPECT_EQ(out.size() - c.already, c.drawn) << "opaque " << c.opaque << " already " << c.already;
    // Without opaque geometry the list has the whole budget.
    std::vector<Vertex> again(c.already);
    fx.draw(again, kRight, kUp);
    EXPECT_EQ(again.size() - c.already, std::min<size_t>(600, kDynamicVertices - c.already));
  }
  // Unbudgeted, every particle is the sprite the fade rule asks for; budgeted, what
  // is drawn is the start of that.
  fx.update(0.3f);
  std::vector<Vertex> all, cut, want;
  fx.draw(all, kRight, kUp);
  for (const Particle& p : fx.particles()) {
    const float u = p.age / p.life;
    float a = (1 - u) * (1 - u);
    if (u * 12 + 0.35f < 1) a *= u * 12 + 0.35f;
    addSprite(want, p.pos, p.size0 + (p.size1 - p.size0) * u, p.color, a * p.alpha, kRight, kUp);
  }
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(sameVertex(all[i], want[i])) << i;
  // A room of 60 vertices must give the first ten sprites of the unbudgeted list, so culling trims
  // the end and never reorders.
  fx.draw(cut, kRight, kUp, kDynamicVertices - 60);
  ASSERT_EQ(cut.size(), 60u);
  for (size_t i = 0; i < cut.size(); ++i) EXPECT_TRUE(sameVertex(cut[i], all[i]));
}

}  // namespace
}  // namespace vrel
