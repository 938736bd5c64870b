// The CPU side of one busy playing frame's effects, without the GPU: 200 projectiles
// with trails and tracers, a full particle set (6000), a full set of bullet holes
// (160), a dozen explosions, particles updated and drawn, and the vertex lists handed
// to the renderer. Counters report the frame's vertices against the 65,536-vertex
// dynamic budget and how many of them the renderer would drop.
//
// The frame also draws 24 running players (with their pod, burning and jet
// effects). Models come from the directory named by VREL_BENCH_MODELS (for
// instance the asset build's models directory), loaded untextured; without it
// every player, projectile and burst draws its stand-in (boxes, sprites, streaks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "combat.h"
#include "datablocks.h"
#include "effects.h"
#include "gamenet.h"
#include "models.h"
#include "players.h"
#include "renderer.h"
#include "world.h"

namespace vrel {
namespace {

constexpr float kFrameDt = 1.0f / 60.0f;
constexpr int kProjectiles = 200;
constexpr int kBursts = 12;
constexpr int kPlayers = 24;

void loadBenchModels() {
  static bool done = false;
  if (done) return;
  done = true;
  if (const char* dir = getenv("VREL_BENCH_MODELS")) g_models.load({dir}, nullptr);
}

// Players running in a ring, one in a drop pod, a few jetting or burning.
std::vector<GameNet::Remote> makePlayers() {
  std::vector<GameNet::Remote> players;
  for (int i = 0; i < kPlayers; ++i) {
    GameNet::Remote r;
    r.id = static_cast<uint32_t>(i + 1);
    r.faction = static_cast<world::Faction>(1 + i % 3);
    r.health = 100;
    const float a = static_cast<float>(i) * 0.26f;
    r.st.pos = Vec3{std::cos(a) * 30.0f, 20.0f, std::sin(a) * 30.0f};
    r.st.vel = Vec3{-std::sin(a) * 8.0f, 0.0f, std::cos(a) * 8.0f};
    r.st.yaw = a;
    r.st.armor = static_cast<uint8_t>(i % 3);
    r.st.grounded = i % 4 != 0;
    r.st.jetting = i % 4 == 0;
    r.st.burning = i % 8 == 3;
    r.st.pod = i == 5;
    players.push_back(r);
  }
  return players;
}

// A mix of what a large battle keeps in the air: trails (disc, grenade, mortar,
// missile), tracers (chaingun, rail) and bolts.
constexpr uint8_t kMix[10] = {
    combat::Disc,     combat::Disc,   combat::Grenade,       combat::Mortar, combat::Chaingun,
    combat::Chaingun, combat::Plasma, combat::TurretMissile, combat::Rail,   combat::Blaster};

struct Scene {
  std::vector<ProjectileFx::Shot> shots;
  std::vector<ProjectileFx::Burst> bursts;
  Vec3 right{1, 0, 0}, up{0, 1, 0};
};

Scene makeScene() {
  Scene s;
  for (int i = 0; i < kProjectiles; ++i) {
    const uint8_t kind = kMix[i % 10];
    const float a = static_cast<float>(i) * 0.7f;
    const float speed = kind == combat::Chaingun ? 425.0f : kind == combat::Rail ? 1500.0f : 60.0f;
    ProjectileFx::Shot shot;
    shot.id = 1000u + static_cast<uint32_t>(i);
    shot.kind = kind;
    shot.pos = Vec3{std::cos(a) * 80.0f, 60.0f + static_cast<float>(i % 7), std::sin(a) * 80.0f};
    shot.vel = Vec3{-std::sin(a) * speed, 2.0f, std::cos(a) * speed};
    s.shots.push_back(shot);
  }
  for (int i = 0; i < kBursts; ++i) {
    const uint8_t kind = kMix[i % 10];
    s.bursts.push_back(ProjectileFx::Burst{50000u + static_cast<uint32_t>(i), kind,
                                           Vec3{static_cast<float>(i) * 10.0f, 40.0f, -30.0f},
                                           data::projectile(kind).explosionRadius, 0.1f});
  }
  return s;
}

void advance(Scene& s, float dt) {
  for (ProjectileFx::Shot& shot : s.shots) shot.pos += shot.vel * dt;
}

// Particles that live through the whole run, so the set stays full.
void fillParticles(Effects& fx) {
  for (size_t i = 0; fx.count() < Effects::kMaxParticles; ++i) {
    const float a = static_cast<float>(i) * 0.013f;
    fx.puff(Vec3{std::cos(a) * 50.0f, 30.0f + static_cast<float>(i % 40), std::sin(a) * 50.0f},
            Vec3{0.2f, 0.5f, -0.1f}, 1e6f, 0.3f, 1.2f, Color{200, 200, 200}, 0.4f, 1.5f, 0.3f);
  }
}

// 160 holes high on a wall, far from the ground, so no terrain query runs per frame.
void fillDecals(ProjectileFx& pfx) {
  std::vector<ProjectileFx::Burst> holes;
  for (uint32_t id = 0; id < ProjectileFx::kMaxDecals; ++id) {
    holes.push_back(ProjectileFx::Burst{id, combat::Chaingun,
                                        Vec3{static_cast<float>(id) * 0.5f, 3000.0f, 0.0f}, 0, 0});
  }
  pfx.takeHoles(holes, 0.0);
}

void BM_EffectsFrame(benchmark::State& state) {
  world::terrainHeight(0, 0);  // the world map is built once, outside the timing
  loadBenchModels();
  const Models& models = g_models;
  Scene scene = makeScene();
  const std::vector<GameNet::Remote> players = makePlayers();
  AnimClock clock;
  ProjectileFx pfx;
  Effects fx;
  fillParticles(fx);
  fillDecals(pfx);
  Renderer renderer;  // not initialised: setEffects only copies the lists
  // Stand-in for the mapped upload buffer render() copies the three lists into.
  std::vector<Vertex> upload(kDynamicVertices);
  std::vector<Vertex> dynamic, glow, glowAdd;
  double t = 1.0;
  DynamicSplit split;
  size_t opaque = 0, alpha = 0, additive = 0;
  for (auto _ : state) {
    dynamic.clear();
    glow.clear();
    glowAdd.clear();
    setTranslucentSinks(&glow, &glowAdd);
    advance(scene, kFrameDt);
    // The game clock wraps every 30 s so the holes (45 s of life) stay for the run.
    t = 1.0 + std::fmod(t - 1.0 + kFrameDt, 30.0);
    PlayerHooks hooks;
    hooks.pod = [&](Vec3 pos, Vec3 vel, float yaw, double now) {
      drawPod(dynamic, glow, fx, pos, vel, yaw, now, scene.right, scene.up);
    };
    hooks.puff = [&](const PuffSpec& p) {
      fx.puff(p.pos, p.vel, p.life, p.size0, p.size1, p.color, p.alpha, p.drag, p.rise);
    };
    drawPlayers(dynamic, players, clock, kFrameDt, t, hooks);
    pfx.frame(kFrameDt, t, scene.shots, scene.bursts, models, fx, dynamic, glow, scene.right,
              scene.up);
    fx.update(kFrameDt);
    fx.draw(glow, scene.right, scene.up);
    renderer.setEffects(glow, glowAdd);
    split = splitDynamic(dynamic.size(), glow.size(), glowAdd.size());
    std::copy_n(dynamic.begin(), split.opaque, upload.begin());
    std::copy_n(glow.begin(), split.alpha, upload.begin() + split.opaque);
    std::copy_n(glowAdd.begin(), split.additive, upload.begin() + split.opaque + split.alpha);
    opaque = dynamic.size();
    alpha = glow.size();
    additive = glowAdd.size();
    benchmark::DoNotOptimize(split);
  }
  setTranslucentSinks(nullptr, nullptr);
  const size_t total = opaque + alpha + additive;
  state.counters["opaque_verts"] = static_cast<double>(opaque);
  state.counters["alpha_verts"] = static_cast<double>(alpha);
  state.counters["additive_verts"] = static_cast<double>(additive);
  state.counters["budget"] = static_cast<double>(kDynamicVertices);
  state.counters["dropped_verts"] =
      static_cast<double>(total - split.opaque - split.alpha - split.additive);
  state.counters["particles"] = static_cast<double>(fx.count());
  state.counters["decals"] = static_cast<double>(pfx.decals().size());
  state.counters["models"] = static_cast<double>(g_models.names().size());
}
BENCHMARK(BM_EffectsFrame)->Unit(benchmark::kMicrosecond);

// The 24 players alone (models, poses, pod, jets and burning puffs).
void BM_Players24(benchmark::State& state) {
  loadBenchModels();
  const std::vector<GameNet::Remote> players = makePlayers();
  AnimClock clock;
  Effects fx;
  std::vector<Vertex> dynamic, glow, glowAdd;
  double t = 1.0;
  for (auto _ : state) {
    dynamic.clear();
    glow.clear();
    glowAdd.clear();
    setTranslucentSinks(&glow, &glowAdd);
    t += kFrameDt;
    PlayerHooks hooks;
    hooks.pod = [&](Vec3 pos, Vec3 vel, float yaw, double now) {
      drawPod(dynamic, glow, fx, pos, vel, yaw, now, Vec3{1, 0, 0}, Vec3{0, 1, 0});
    };
    hooks.puff = [&](const PuffSpec& p) {
      fx.puff(p.pos, p.vel, p.life, p.size0, p.size1, p.color, p.alpha, p.drag, p.rise);
    };
    drawPlayers(dynamic, players, clock, kFrameDt, t, hooks);
    fx.clear();
    benchmark::DoNotOptimize(dynamic.data());
  }
  setTranslucentSinks(nullptr, nullptr);
  state.counters["opaque_verts"] = static_cast<double>(dynamic.size());
  state.counters["alpha_verts"] = static_cast<double>(glow.size());
  state.counters["additive_verts"] = static_cast<double>(glowAdd.size());
}
BENCHMARK(BM_Players24)->Unit(benchmark::kMicrosecond);

// The particle set alone: one update and one draw of 6000 particles.
void BM_Particles6000(benchmark::State& state) {
  Effects fx;
  fillParticles(fx);
  std::vector<Vertex> out;
  for (auto _ : state) {
    out.clear();
    fx.update(kFrameDt);
    fx.draw(out, Vec3{1, 0, 0}, Vec3{0, 1, 0});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Particles6000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vrel
