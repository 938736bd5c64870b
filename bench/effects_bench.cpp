// The CPU side of one busy playing frame, without the GPU wait: 24 running players
// (with their pod, burning and jet effects), 200 projectiles with trails and
// tracers, a full particle set (6000), a full set of bullet holes (160), a dozen
// explosions, particles updated and drawn, the HUD built through Dear ImGui (a
// headless context: no window, no GPU), and the vertex lists handed to the
// renderer the way it takes them (the effect lists copied, the budgeted prefixes
// of all three copied into the upload buffer).
//
// Counters report the frame against the renderer's 65,536-vertex dynamic budget:
// what the scene asks for (`want_*`, each part built alone into empty lists), what
// the frame actually built (`opaque_verts`, `alpha_verts`, `additive_verts`; the
// effects stop building what the budget can no longer draw) and what is drawn
// (`drawn_*`). The renderer keeps the opaque list first, then the alpha-blended
// list, then the additive list: on overflow the additive list goes first, then the
// alpha list, then the end of the opaque list.
//
// Models come from the directory named by VREL_BENCH_MODELS (for instance the
// asset build's models directory), loaded untextured; without it every player,
// projectile and burst draws its stand-in (boxes, sprites, streaks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <imgui.h>

#include "app.h"
#include "combat.h"
#include "datablocks.h"
#include "render/effects.h"
#include "net/gamenet.h"
#include "ui/hud.h"
#include "ui/inventory.h"
#include "render/models.h"
#include "render/players.h"
#include "protocol.h"
#include "render/renderer.h"
#include "ui/ui.h"
#include "udp.h"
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

// Particles that live through the whole run, so the set stays full. They have no
// drag: over thousands of frames drag would shrink their speeds into denormal
// floats, which real particles (a few seconds of life) never reach and which
// make update() many times slower than in a game.
void fillParticles(Effects& fx) {
  for (size_t i = 0; fx.count() < Effects::kMaxParticles; ++i) {
    const float a = static_cast<float>(i) * 0.013f;
    fx.puff(Vec3{std::cos(a) * 50.0f, 30.0f + static_cast<float>(i % 40), std::sin(a) * 50.0f},
            Vec3{0.2f, 0.5f, -0.1f}, 1e6f, 0.3f, 1.2f, Color{200, 200, 200}, 0.4f, 0.0f, 0.3f);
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

// The HUD of a player in the thick of it: a snapshot with full gear, the 24
// players on the radar, eight chat lines and three notices, built into Dear
// ImGui's draw lists the way the frame loop's interface step builds them.
constexpr uint32_t kLoopback = 0x7F000001;

class HudScene {
 public:
  HudScene(const std::vector<GameNet::Remote>& players) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1600, 900);
    io.DeltaTime = kFrameDt;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // CPU-built font atlas
    applyStyle(1.0f);

    peer_.open(0, kLoopback);
    app_.screen = Screen::Playing;
    app_.game = std::make_unique<GameNet>();
    // Chat and notices carry the clock of their arrival; an hour ahead keeps
    // them on screen however long the benchmark runs.
    app_.game->setClock([] { return nowSeconds() + 3600.0; });
    JoinInfo join;
    join.udpPort = peer_.localPort();
    join.spawn = Vec3{0, 20, 0};
    app_.game->start("127.0.0.1", join);
    // Two snapshots, as a datagram holds only so many chat lines.
    for (uint32_t tick = 1; tick <= 2; ++tick) {
      const std::vector<uint8_t> snap = snapshot(players, tick);
      app_.game->receive(snap.data(), snap.size(), makeEndpoint(kLoopback, peer_.localPort()));
      app_.game->finishPoll();
    }
    app_.remoteView = players;
    for (const char* text : {"Base captured", "Inventory restocked", "Generator destroyed"})
      app_.hudMessages.push_back(HudMessage{text, nowSeconds() + 3600.0});
  }
  ~HudScene() {
    app_.game.reset();
    ImGui::DestroyContext();
  }

  // The snapshot was taken in, with its chat lines.
  bool ready() const { return app_.game->snapshots() == 2 && app_.game->chatLog().size() == 8; }

  // One interface step of a playing frame; returns the vertices Dear ImGui built.
  int frame() {
    ImGui::NewFrame();
    drawHud(app_, "vulkan");
    drawInventory(app_, nullptr);
    ImGui::Render();
    return ImGui::GetDrawData()->TotalVtxCount;
  }

 private:
  static std::vector<uint8_t> snapshot(const std::vector<GameNet::Remote>& players,
                                       uint32_t tick) {
    capnp::MallocMessageBuilder msg;
    auto f = msg.initRoot<wire::ServerFrame>();
    f.setServerTick(tick);
    auto self = f.initSelf();
    sim::State me;
    me.pos = Vec3{0, 20, 0};
    me.grounded = me.hadContact = true;
    fillState(self, me);
    self.setFaction(wire::Faction::VORED_IZIVA);
    self.setHealth(80);
    self.setWeapons(0x3F);
    loadout::Gear g;
    for (auto& a : g.ammo) a = 50;
    g.grenades = 3;
    g.kits = 1;
    fillGear(self, g);
    auto o = f.initOthers(8);
    for (unsigned i = 0; i < 8; ++i) {
      o[i].setId(players[i].id);
      o[i].setFaction(static_cast<wire::Faction>(players[i].faction));
      o[i].setHealth(100);
      fillState(o[i], players[i].st);
    }
    f.initOwners(40);
    f.setCapBase(0xFFFF);
    auto chat = f.initChat(4);
    for (unsigned i = 0; i < 4; ++i) {
      chat[i].setSeq((tick - 1) * 4 + i + 1);
      chat[i].setKind(static_cast<uint8_t>(i % 2));
      chat[i].setFaction(static_cast<uint8_t>(1 + i % 3));
      chat[i].setName("pilot" + std::to_string(i));
      chat[i].setText("Hold the generator, they are coming over the ridge with mortars");
    }
    if (datagramSize(msg) > kMaxDatagram) return {};
    auto words = encodeDatagram(msg);
    auto b = words.asBytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }

  UdpSocket peer_;
  AppState app_;
};

// Everything one frame keeps between frames, and its vertex lists.
struct FrameScene {
  Scene scene = makeScene();
  std::vector<GameNet::Remote> players = makePlayers();
  AnimClock clock;
  ProjectileFx pfx;
  Effects fx;
  double t = 1.0;
  std::vector<Vertex> dynamic, glow, glowAdd;

  FrameScene() {
    fillParticles(fx);
    fillDecals(pfx);
  }

  void begin() {
    dynamic.clear();
    glow.clear();
    glowAdd.clear();
    setTranslucentSinks(&glow, &glowAdd);
    advance(scene, kFrameDt);
    // The game clock wraps every 30 s so the holes (45 s of life) stay for the run.
    t = 1.0 + std::fmod(t - 1.0 + kFrameDt, 30.0);
  }
  void players3d(std::vector<Vertex>& solid, std::vector<Vertex>& alpha) {
    PlayerHooks hooks;
    hooks.pod = [&](Vec3 pos, Vec3 vel, float yaw, double now) {
      drawPod(solid, alpha, fx, pos, vel, yaw, now, scene.right, scene.up);
    };
    hooks.puff = [&](const PuffSpec& p) {
      fx.puff(p.pos, p.vel, p.life, p.size0, p.size1, p.color, p.alpha, p.drag, p.rise);
    };
    drawPlayers(solid, players, clock, kFrameDt, t, hooks);
  }
  void projectiles(std::vector<Vertex>& solid, std::vector<Vertex>& alpha) {
    pfx.frame(kFrameDt, t, scene.shots, scene.bursts, g_models, fx, solid, alpha, scene.right,
              scene.up);
  }
  void particles(std::vector<Vertex>& alpha, size_t opaqueVerts) {
    fx.update(kFrameDt);
    fx.draw(alpha, scene.right, scene.up, opaqueVerts);
  }
};

// What each part of the next frame asks for when built alone into empty lists
// (on copies, outside the timing).
struct Demand {
  size_t players = 0, projectiles = 0, alpha = 0, additive = 0;
};
Demand demandOf(const FrameScene& base) {
  FrameScene s = base;
  Demand d;
  std::vector<Vertex> solid, alpha, additive;
  s.begin();
  setTranslucentSinks(&alpha, &additive);
  s.players3d(solid, alpha);
  d.players = solid.size();
  solid.clear();
  s.projectiles(solid, alpha);
  d.projectiles = solid.size();
  s.particles(alpha, 0);  // every particle, as if the opaque list were empty
  d.alpha = alpha.size();
  d.additive = additive.size();
  setTranslucentSinks(nullptr, nullptr);
  return d;
}

void BM_EffectsFrame(benchmark::State& state) {
  world::terrainHeight(0, 0);  // the world map is built once, outside the timing
  loadBenchModels();
  FrameScene frame;
  HudScene hud(frame.players);
  if (!hud.ready()) state.SkipWithError("the HUD's snapshot was not taken in");
  Renderer renderer;  // not initialised: setEffects only copies the lists
  // Stand-in for the mapped upload buffer render() copies the three lists into.
  std::vector<Vertex> upload(kDynamicVertices);
  DynamicSplit split;
  int hudVerts = 0;
  for (auto _ : state) {
    hudVerts = hud.frame();
    frame.begin();
    frame.players3d(frame.dynamic, frame.glow);
    frame.projectiles(frame.dynamic, frame.glow);
    frame.particles(frame.glow, frame.dynamic.size());
    renderer.setEffects(frame.glow, frame.glowAdd);
    split = splitDynamic(frame.dynamic.size(), frame.glow.size(), frame.glowAdd.size());
    std::copy_n(frame.dynamic.begin(), split.opaque, upload.begin());
    std::copy_n(frame.glow.begin(), split.alpha, upload.begin() + split.opaque);
    std::copy_n(frame.glowAdd.begin(), split.additive,
                upload.begin() + split.opaque + split.alpha);
    benchmark::DoNotOptimize(split);
    benchmark::DoNotOptimize(upload.data());
  }
  setTranslucentSinks(nullptr, nullptr);
  // The next frame from where the run ended, each part built alone.
  const Demand want = demandOf(frame);
  const size_t wantAll = want.players + want.projectiles + want.alpha + want.additive;
  const size_t drawn = size_t(split.opaque) + split.alpha + split.additive;
  state.counters["want_players"] = static_cast<double>(want.players);
  state.counters["want_projectiles"] = static_cast<double>(want.projectiles);
  state.counters["want_alpha"] = static_cast<double>(want.alpha);
  state.counters["want_additive"] = static_cast<double>(want.additive);
  state.counters["budget"] = static_cast<double>(kDynamicVertices);
  state.counters["opaque_verts"] = static_cast<double>(frame.dynamic.size());
  state.counters["alpha_verts"] = static_cast<double>(frame.glow.size());
  state.counters["additive_verts"] = static_cast<double>(frame.glowAdd.size());
  state.counters["drawn_opaque"] = static_cast<double>(split.opaque);
  state.counters["drawn_alpha"] = static_cast<double>(split.alpha);
  state.counters["drawn_additive"] = static_cast<double>(split.additive);
  state.counters["dropped_verts"] = static_cast<double>(wantAll > drawn ? wantAll - drawn : 0);
  state.counters["hud_verts"] = static_cast<double>(hudVerts);
  state.counters["particles"] = static_cast<double>(frame.fx.count());
  state.counters["decals"] = static_cast<double>(frame.pfx.decals().size());
  state.counters["models"] = static_cast<double>(g_models.names().size());
}
BENCHMARK(BM_EffectsFrame)->Unit(benchmark::kMicrosecond);

// The HUD alone: one interface step of a playing frame.
void BM_Hud(benchmark::State& state) {
  const std::vector<GameNet::Remote> players = makePlayers();
  HudScene hud(players);
  if (!hud.ready()) state.SkipWithError("the HUD's snapshot was not taken in");
  int verts = 0;
  for (auto _ : state) verts = hud.frame();
  state.counters["hud_verts"] = static_cast<double>(verts);
}
BENCHMARK(BM_Hud)->Unit(benchmark::kMicrosecond);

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
