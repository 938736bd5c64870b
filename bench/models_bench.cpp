// Skinning and drawing costs: one armour's pose and triangles, and a whole
// frame's player drawing with 24 animated players. The armour is built in
// memory to the size our armour models have (24 joints, 2,400 corners, the
// locomotion and death clips with 30 keys a joint).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "render/models.h"
#include "render/players.h"

namespace vrel {
namespace {

constexpr int kJoints = 24;
constexpr int kCorners = 2400;
constexpr int kKeys = 30;

Model syntheticArmor() {
  Model m;
  m.skel.joints.resize(kJoints);
  for (int j = 1; j < kJoints; ++j) {
    // Joints 1 and 2 hang from 0, 3 and 4 from 1, 5 and 6 from 2: every parent index is lower than
    // its child's.
    m.skel.joints[size_t(j)].parent = (j - 1) / 2;  // a branching tree, like limbs
    m.skel.joints[size_t(j)].t[1] = 0.1f;
  }
  std::vector<std::string> clips = {"run", "runback", "side left", "jet", "fall", "jump run",
                                    "landing"};
  // The death clip names are added to the seven locomotion clips and get the same tracks.
  for (const char* d : kDeath) clips.push_back(d);
  for (const std::string& name : clips) {
    Clip c;
    c.name = name;
    c.cyclic = name == "run" || name == "runback" || name == "side left";
    c.duration = 1.0f;
    // Joint 0, the root, gets no track in any clip.
    for (int j = 1; j < kJoints; ++j) {
      Track t;
      t.joint = j;
      for (int k = 0; k < kKeys; ++k) {
        // The rotation (sin a, 0, 0, cos a) has unit length; a grows by 0.05 per key and per
        // joint, so no two neighbouring tracks are identical.
        const float a = 0.05f * float(k + j);
        // Key k sits at k/29, so the 30 keys span 0 to 1, the clip's duration.
        t.times.push_back(float(k) / float(kKeys - 1));
        t.trans.insert(t.trans.end(), {0, 0.1f, 0.01f * float(k)});
        t.rot.insert(t.rot.end(), {std::sin(a), 0, 0, std::cos(a)});
      }
      c.tracks.push_back(t);
    }
    m.skel.clips.push_back(c);
  }
  for (int i = 0; i < kCorners; ++i) {
    ModelVert v;
    v.p = Vec3{0.01f * float(i % 50), 0.02f * float(i % 90), 0.01f * float(i % 30)};
    v.n = normalize(Vec3{float(i % 3), 1, float(i % 5)});
    v.layer = 8;
    // Corners are dealt to the joints in turn: corner 25 follows joint 1.
    v.joint = uint16_t(i % kJoints);
    m.verts.push_back(v);
  }
  m.lo = Vec3{0, 0, 0};
  m.hi = Vec3{0.5f, 1.8f, 0.3f};
  return m;
}

void BM_PoseAndDrawArmor(benchmark::State& state) {
  const Model m = syntheticArmor();
  std::vector<Vertex> out;
  sim::State s;
  s.grounded = true;
  s.vel = Vec3{0, 0, -9};
  RemoteAnim ra;
  double now = 100.0;
  for (auto _ : state) {
    out.clear();
    now += 0.016;
    // The pose is recomputed every iteration with the clock 16 ms later, so each pass samples a
    // new point in the clips.
    const std::vector<SkinMat> pose = armorPose(m, s, ra, 0.016f, now);
    drawModelYaw(out, m, Vec3{1, 2, 3}, 0.7f, 1, 8, 9, &pose);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["corners"] = double(m.verts.size());
}
BENCHMARK(BM_PoseAndDrawArmor)->Unit(benchmark::kMicrosecond);

void BM_PlayerFrame24(benchmark::State& state) {
  // The same synthetic model is registered under all three armour names and forgotten at the end.
  g_models.put("larmor", syntheticArmor());
  g_models.put("marmor", syntheticArmor());
  g_models.put("harmor", syntheticArmor());
  std::vector<GameNet::Remote> players(24);
  for (size_t i = 0; i < players.size(); ++i) {
    GameNet::Remote& e = players[i];
    e.id = uint32_t(i + 1);
    e.faction = world::Faction(1 + i % 3);
    // Players 7, 15 and 23 have zero health.
    e.health = i % 8 == 7 ? 0 : 100;  // a few lie dead
    e.st.armor = uint8_t(i % 3);
    e.st.pos = Vec3{float(i) * 3.0f, 10, 0};
    e.st.vel = Vec3{std::sin(float(i)) * 8, 0, std::cos(float(i)) * 8};
    // Every fourth player (0, 4, 8, …) is airborne and jetting; the rest are on the ground.
    e.st.grounded = i % 4 != 0;
    e.st.jetting = i % 4 == 0;
  }
  AnimClock clock;
  std::vector<Vertex> dynamic;
  double now = 200.0;
  for (auto _ : state) {
    dynamic.clear();
    now += 0.016;
    drawPlayers(dynamic, players, clock, 0.016f, now, {});
    benchmark::DoNotOptimize(dynamic.data());
  }
  // The vertex count of the last iteration's frame.
  state.counters["vertices"] = double(dynamic.size());
  g_models.forget("larmor");
  g_models.forget("marmor");
  g_models.forget("harmor");
}
BENCHMARK(BM_PlayerFrame24)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vrel
