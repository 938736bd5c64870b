// The game's sound cues, driven by scripted snapshots into a real game connection
// (and by our real game server where commands must be replayed), heard through the
// real mixer on SDL's dummy driver with every cue's clip present.
#include "audio/soundcues.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "audio/audio.h"
#include "combat.h"
#include "gameserver.h"
#include "render/players.h"
#include "protocol.h"
#include "testutil.h"
#include "tickets.h"
#include "voice.h"
#include "world.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kPlayer = 5;
const char* const kSample = "/usr/share/sounds/freedesktop/stereo/bell.oga";

// Every clip a cue may ask for, each a copy of a real sound file.
const char* const kCueClips[] = {
    "rocket2",      "grenade",        "mortar_fire",  "plasma2",      "rifle1",
    "machinegun",   "sniper",         "repair",       "throwitem",    "turretfire1",
    "shockexp",     "rockexp",        "bxplo3",       "explo4",       "energyexp",
    "bxplo2",       "ricoche1",       "ricoche2",     "ricoche3",     "discreload",
    "dryfire1",     "mortar_reload",  "pku_weap",     "machgun3",     "machgun2",
    "discloop",     "mortar_idle",    "thrust",       "heavy_thrust", "wind1",
    "lfootlsoft",   "lfootrsoft",     "lfootlhard",   "lfootrhard",   "mfootlsoft",
    "mfootrsoft",   "land_on_ground", "inv_activate", "shield_on",    "pku_hlth",
    "player_death", "teleport2",      "activatetele", "inv_use",      "capturedtower",
    "losttower",    "female3.wyes",   "male1.whello",
};

// g_audio opened once for the whole program on the dummy driver, with every clip.
class CueAudio : public ::testing::Environment {
 public:
  void SetUp() override {
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "dummy", SDL_HINT_OVERRIDE);
    for (const char* name : kCueClips)
      fs::copy_file(kSample, dir_.path / (std::string(name) + ".ogg"));
    ASSERT_EQ(g_audio.init({dir_.path.string()}), std::size(kCueClips));
  }
  void TearDown() override { g_audio.shutdown(); }

 private:
  test::TempDir dir_{"vrel_cues"};
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new CueAudio);

// The voices playing a clip, from a snapshot of the mixer.
std::vector<Audio::Voice> voicesOf(const std::string& clip) {
  std::vector<Audio::Voice> out;
  for (const Audio::Voice& v : g_audio.voices())
    if (v.clip == g_audio.clip(clip)) out.push_back(v);
  return out;
}
size_t heard(const std::string& clip) {
  return voicesOf(clip).size();
}
// One-shots playing (the weapon's idle hum is a loop and plays throughout).
size_t oneShots() {
  size_t n = 0;
  for (const Audio::Voice& v : g_audio.voices()) n += v.looping ? 0 : 1;
  return n;
}
const Audio::Voice* loopWithKey(const std::vector<Audio::Voice>& voices, uint32_t key) {
  for (const Audio::Voice& v : voices)
    if (v.looping && v.key == key) return &v;
  return nullptr;
}

// Holds the mixer and silences it, so nothing a case hears ends or fades while it
// is inspected.
void holdMixer() {
  g_audio.pause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a mix in flight ends
  g_audio.stopAll();
}

// Id, kind (a disc) and position of one explosion or projectile of a snapshot.
template <typename Builder>
void placeDisc(Builder b, uint32_t id, Vec3 at) {
  b.setId(id);
  b.setKind(combat::Disc);
  b.setX(at.x);
  b.setY(at.y);
  b.setZ(at.z);
}

sim::State groundState(float x, float z) {
  sim::State s;
  s.pos = Vec3{x, world::terrainHeight(x, z), z};
  s.grounded = s.hadContact = true;
  s.traction = 0.801f;
  return s;
}

// A joined game connection fed scripted snapshots; the mixer is held, so nothing
// heard ends or fades while a case inspects it.
class Cues : public ::testing::Test {
 protected:
  AppState app;
  SoundState snd;
  double clock = 1000.0;
  uint32_t tick = 0;
  sim::State self = groundState(200.0f, -300.0f);
  loadout::Gear gear;
  Endpoint server;
  uint16_t serverPort = 0;
  std::vector<GameNet::Remote> remotes;

  void SetUp() override {
    ASSERT_TRUE(g_audio.ready());
    holdMixer();
    uint16_t port = test::freePort(SOCK_DGRAM);
    serverPort = port;
    server = makeEndpoint(kLoopback, port);
    JoinInfo join;
    join.ticket = 1;
    join.playerId = kPlayer;
    join.udpPort = port;
    join.spawn = self.pos;
    app.game = std::make_unique<GameNet>();
    app.game->setClock([this] { return clock; });
    ASSERT_TRUE(app.game->start("127.0.0.1", join));
    app.screen = Screen::Playing;
    gear.ammo.fill(0);  // the launcher in hand stays quiet: no draw, no shots
  }
  void TearDown() override { g_audio.pause(false); }

  // One server snapshot of the scripted self state (plus explosions), received.
  void snapshot(const std::vector<std::pair<uint32_t, Vec3>>& booms = {}, uint16_t health = 100,
                const std::vector<std::pair<uint32_t, Vec3>>& discs = {}) {
    capnp::MallocMessageBuilder msg;
    auto f = msg.initRoot<wire::ServerFrame>();
    f.setServerTick(++tick);
    f.setAckSeq(0);
    f.setCapBase(0xFFFF);
    f.setStationId(0xFFFF);
    auto p = f.initSelf();
    p.setId(kPlayer);
    p.setFaction(wire::Faction::VORED_IZIVA);
    fillState(p, self);
    p.setHealth(health);
    p.setWeapons(0xFF);
    fillGear(p, gear);
    auto ev = f.initEvents(unsigned(booms.size()));
    for (size_t i = 0; i < booms.size(); ++i) {
      placeDisc(ev[unsigned(i)], booms[i].first, booms[i].second);
      ev[unsigned(i)].setRadius(7.5f);
    }
    auto pr = f.initProjectiles(unsigned(discs.size()));
    for (size_t i = 0; i < discs.size(); ++i)
      placeDisc(pr[unsigned(i)], discs[i].first, discs[i].second);
    auto words = encodeDatagram(msg);
    auto b = words.asBytes();
    app.game->receive(b.begin(), b.size(), server);
    app.game->finishPoll();
  }
  // One frame of cues, dt seconds after the previous one.
  void frame(float dt, bool fireHeld = false) {
    clock += dt;
    soundFrame(app, snd, eye(), 0.0f, dt, remotes, fireHeld, clock);
  }
  Vec3 eye() const { return app.game->predicted().pos + Vec3{0, 1.7f, 0}; }
  // Past the first snapshots, when event cues are armed.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      snapshot();
      frame(0.032f);
    }
    ASSERT_TRUE(snd.started);
    g_audio.stopAll();
  }
};

TEST_F(Cues, JettingStartsTheJetLoopAndStoppingLetsItFade) {
  self.jetting = true;
  snapshot();
  frame(0.016f);
  // Jets play at once, before the event cues are armed.
  ASSERT_FALSE(snd.started);
  const std::vector<Audio::Voice> first = g_audio.voices();
  const Audio::Voice* jet = loopWithKey(first, kLoopJets);
  ASSERT_NE(jet, nullptr);
  EXPECT_EQ(jet->clip, g_audio.clip("thrust"));
  EXPECT_FALSE(jet->world);
  const uint64_t seen = jet->seen;

  self.armor = 2;  // a heavy armour's jets switch the same loop to the heavy sound
  snapshot();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  frame(0.016f);
  std::vector<Audio::Voice> now = g_audio.voices();
  ASSERT_NE(loopWithKey(now, kLoopJets), nullptr);
  EXPECT_EQ(loopWithKey(now, kLoopJets)->clip, g_audio.clip("heavy_thrust"));
  EXPECT_GE(loopWithKey(now, kLoopJets)->seen, seen);

  // Jets off: the loop is no longer refreshed, and once mixing runs it fades and goes.
  self.jetting = false;
  snapshot();
  frame(0.016f);
  g_audio.pause(false);
  auto jetsPlaying = [] { return loopWithKey(g_audio.voices(), kLoopJets) != nullptr; };
  for (int i = 0; i < 100 && jetsPlaying(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    frame(0.02f);
  }
  EXPECT_FALSE(jetsPlaying());
}

TEST_F(Cues, LandingAfterAirTimePlaysOnce) {
  settle();
  // 0.35 s airborne, falling at 13 m/s.
  self.grounded = self.hadContact = false;
  self.ticksSinceContact = 20;
  self.vel = Vec3{0, -13.0f, 0};
  snapshot();
  for (int i = 0; i < 7; ++i) frame(0.05f);
  EXPECT_EQ(oneShots(), 0u) << "nothing while falling";
  // Down: one hard landing step at 13/22 volume, then nothing more while standing.
  self.grounded = self.hadContact = true;
  self.ticksSinceContact = 0;
  self.vel = Vec3{};
  self.landLock = 5;
  snapshot();
  for (int i = 0; i < 10; ++i) frame(0.05f);
  std::vector<Audio::Voice> steps = voicesOf(snd.leftFoot ? "lfootrhard" : "lfootlhard");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(heard("lfootlhard") + heard("lfootrhard"), 1u);
  EXPECT_NEAR(steps[0].volume, 13.0f / 22.0f, 1e-6f);
  EXPECT_EQ(heard("land_on_ground"), 1u) << "a landing that locks jumping thuds";
  EXPECT_EQ(oneShots(), 2u);
}

TEST_F(Cues, ShortHopOrSlowFallIsNotALanding) {
  settle();
  struct Case {
    float air, fall;
  } cases[] = {{0.15f, 13.0f}, {0.5f, 4.0f}};
  for (const Case& t : cases) {
    self.grounded = self.hadContact = false;
    self.ticksSinceContact = 20;
    self.vel = Vec3{0, -t.fall, 0};
    snapshot();
    frame(t.air);
    self.grounded = self.hadContact = true;
    self.ticksSinceContact = 0;
    self.vel = Vec3{};
    snapshot();
    frame(0.05f);
    EXPECT_EQ(oneShots(), 0u) << t.air << " s at " << t.fall << " m/s";
  }
}

TEST_F(Cues, FootstepsComeFasterWithSpeed) {
  struct Case {
    float speed;      // m/s, on the ground
    double interval;  // s between steps
  } cases[] = {{10.0f, 0.27}, {5.0f, 0.5}, {20.0f, 0.22}};
  for (const Case& t : cases) {
    g_audio.stopAll();
    snd.stepTimer = 0;
    self.vel = Vec3{t.speed, 0, 0};
    snapshot();
    // Five seconds in 10 ms frames: the first step at once, then one per interval.
    for (int i = 0; i < 500; ++i) frame(0.01f);
    const size_t steps = heard("lfootlsoft") + heard("lfootrsoft");
    EXPECT_NEAR(double(steps), 1 + std::floor(5.0 / (t.interval + 0.005)), 2.0) << t.speed;
    EXPECT_NEAR(double(heard("lfootlsoft")), double(heard("lfootrsoft")), 1.0) << "left, right";
  }
}

TEST_F(Cues, FarExplosionIsQuieterThanNearOne) {
  settle();
  const Vec3 e = eye();
  snapshot({{101, e + Vec3{20, 0, 0}}, {102, e + Vec3{0, 0, -200}}});
  frame(0.016f);
  frame(0.016f);  // already sounded: not again
  std::vector<Audio::Voice> blasts = voicesOf("rockexp");
  ASSERT_EQ(blasts.size(), 2u);
  auto loudness = [&](Audio::Voice v) {
    std::vector<Audio::Voice> one{v};
    std::vector<float> out(2 * 4096, 0.0f);
    Audio::mixVoices(one, e, 0.0f, 1.0f, 0, out.data(), 4096);
    double sum = 0;
    for (float s : out) sum += double(s) * s;
    return std::sqrt(sum / out.size());
  };
  const double near = loudness(blasts[0]), far = loudness(blasts[1]);
  EXPECT_GT(near, 0.0);
  EXPECT_LT(far, near / 5) << "200 m away against 20 m away";
}

TEST_F(Cues, EventCuesWaitForTheFirstSnapshots) {
  // Three snapshots in: explosions, landings and status cues stay silent.
  gear.kits = 2;
  for (int i = 0; i < 3; ++i) {
    snapshot({{uint32_t(200 + i), eye()}}, i == 2 ? 0 : 100);
    gear.kits = 1;
    frame(0.05f);
  }
  EXPECT_FALSE(snd.started);
  EXPECT_EQ(oneShots(), 0u);
}

TEST_F(Cues, StatusCuesOncePerChange) {
  settle();
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* clip;
  } cases[] = {
      {"inventory opened", [&] { app.invOpen = true; }, "inv_activate"},
      {"shield switched on", [&] { gear.shield = true; }, "shield_on"},
      {"repair kit used", [&] { gear.kits = 0; }, "pku_hlth"},
      {"into the drop pod", [&] { self.pod = true; }, "teleport2"},
      {"out of the drop pod", [&] { self.pod = false; }, "activatetele"},
  };
  gear.kits = 1;
  snapshot();
  frame(0.016f);
  for (const auto& t : cases) {
    g_audio.stopAll();
    t.change();
    snapshot();
    frame(0.016f);
    frame(0.016f);
    EXPECT_EQ(heard(t.clip), 1u) << t.what;
  }
}

TEST_F(Cues, VoiceLinesPlayOnceFromTheSpeakersPack) {
  auto& log = app.game->chatLog();
  auto line = [&](const std::string& name, const std::string& code, double age) {
    GameNet::ChatMsg m;
    m.name = name;
    m.voice = code;
    m.text = "words";
    m.t = clock - age;
    log.push_back(m);
  };
  // Pick speakers whose packs hold the clips made for this test.
  std::string female3, male1;
  for (int i = 0; female3.empty() || male1.empty(); ++i) {
    const std::string n = "pilot" + std::to_string(i);
    if (voice::packFor(n) == 7 && female3.empty()) female3 = n;
    if (voice::packFor(n) == 0 && male1.empty()) male1 = n;
  }
  EXPECT_EQ(voiceClip(female3, "wyes"), "female3.wyes");
  line(male1, "whello", 5.0);  // too old to play
  line(female3, "wyes", 1.0);
  line(male1, "", 0.5);  // plain text
  line(male1, "whello", 0.2);
  playVoiceLines(log, clock);
  playVoiceLines(log, clock + 0.5);
  EXPECT_EQ(heard("female3.wyes"), 1u);
  EXPECT_EQ(heard("male1.whello"), 1u);
  EXPECT_FALSE(log[0].heard);
  EXPECT_TRUE(log[1].heard);
  EXPECT_TRUE(log[3].heard);
  for (const Audio::Voice& v : g_audio.voices()) {
    if (v.looping) continue;
    EXPECT_FALSE(v.world);
    EXPECT_FLOAT_EQ(v.volume, 0.9f);
  }
}

TEST_F(Cues, OtherPlayersDeathAndDropPodAreHeardWhereTheyAre) {
  GameNet::Remote r;
  r.id = 42;
  r.st.pos = Vec3{10, 20, 30};
  r.st.pod = true;
  playerCue(PlayerCue::Pod, r, true);
  playerCue(PlayerCue::Pod, r, false);
  playerCue(PlayerCue::Pod, r, false);
  r.st.pod = false;
  playerCue(PlayerCue::PodExit, r, false);
  r.health = 0;
  playerCue(PlayerCue::Death, r, false);
  const std::vector<Audio::Voice> voices = g_audio.voices();
  const Audio::Voice* pod = loopWithKey(voices, loopKey(LoopOwner::RemotePod, 42));
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->clip, g_audio.clip("heavy_thrust"));
  EXPECT_FLOAT_EQ(pod->pitch, 0.75f);
  EXPECT_EQ(heard("teleport2"), 1u) << "boarding is heard once";
  for (const char* clip : {"teleport2", "activatetele", "player_death"}) {
    std::vector<Audio::Voice> v = voicesOf(clip);
    ASSERT_EQ(v.size(), 1u) << clip;
    EXPECT_TRUE(v[0].world) << clip;
    EXPECT_EQ(v[0].at, r.st.pos) << clip;
  }
}

TEST_F(Cues, TowersCapturedAndLost) {
  towerSound(world::RoderudEzaru, world::VoredIziva, world::VoredIziva);
  EXPECT_EQ(heard("capturedtower"), 1u);
  towerSound(world::VoredIziva, world::RoderudEzaru, world::VoredIziva);
  EXPECT_EQ(heard("losttower"), 1u);
  towerSound(world::RoderudEzaru, world::Zuruduv, world::VoredIziva);
  EXPECT_EQ(g_audio.voiceCount(), 2u) << "other factions' fights are not announced";
}

// Loops of different owners never share a key, whatever their ids: a shared key
// makes every frame restart the other owner's clip. Each case has two owners
// whose keys collided when kinds were told apart by small offsets; large player
// ids (account row ids) are normal.
TEST_F(Cues, LoopsOfDifferentOwnersNeverShareAKey) {
  struct Case {
    const char* what;
    uint32_t jetsOf;  // a remote player jetting (0: none)
    uint32_t podOf;   // a remote player in a drop pod (0: none)
    uint32_t discId;  // a disc in flight (0: none)
  } cases[] = {
      {"disc 2003 and player 3's pod", 0, 3, 2003},
      {"player 2903's jets and player 3's pod", 2903, 3, 0},
      {"player 1100's jets and disc 200", 1100, 0, 200},
      {"player 70000's jets and player 67100's pod", 70000, 67100, 0},
  };
  for (const Case& t : cases) {
    g_audio.stopAll();
    remotes.clear();
    if (t.jetsOf) {
      GameNet::Remote r;
      r.id = t.jetsOf;
      r.st = groundState(230.0f, -300.0f);
      r.st.jetting = true;
      remotes.push_back(r);
    }
    std::vector<std::pair<uint32_t, Vec3>> discs;
    if (t.discId) discs.emplace_back(t.discId, eye() + Vec3{0, 10, -30});
    snapshot({}, 100, discs);
    frame(0.016f);
    if (t.podOf) {
      GameNet::Remote r;
      r.id = t.podOf;
      r.st = groundState(170.0f, -300.0f);
      r.st.pod = true;
      playerCue(PlayerCue::Pod, r, false);
    }
    size_t loops = 0;
    for (const Audio::Voice& v : g_audio.voices()) loops += v.looping && v.world;
    EXPECT_EQ(loops, 2u) << t.what << ": each owner keeps a loop of its own";
  }
}

// A second battle starts with nothing remembered from the first: no repair-kit or
// weapon-switch cue for a different carry on its first frames, and its explosions
// are heard though their ids (which start again in every game world) were heard
// in the first.
TEST_F(Cues, ANewBattleStartsWithNothingRememberedFromTheLast) {
  gear.kits = 3;
  sim::Cmd c;
  c.weapon = combat::Chaingun;
  app.game->tick(c);
  settle();
  snapshot({{101, eye() + Vec3{10, 0, 0}}});
  frame(0.016f);
  ASSERT_EQ(heard("rockexp"), 1u);

  // The lobby joins a new battle: a new connection, the launcher in hand, no kits.
  app.game = std::make_unique<GameNet>();
  app.game->setClock([this] { return clock; });
  JoinInfo join;
  join.ticket = 2;
  join.playerId = kPlayer;
  join.udpPort = serverPort;
  join.spawn = self.pos;
  ASSERT_TRUE(app.game->start("127.0.0.1", join));
  g_audio.stopAll();
  gear.kits = 0;
  tick = 0;
  for (int i = 0; i < 6; ++i) {
    snapshot();
    frame(0.032f);
  }
  EXPECT_EQ(heard("pku_hlth"), 0u) << "no kit was used in this battle";
  EXPECT_EQ(heard("pku_weap"), 0u) << "no weapon was switched in this battle";
  snapshot({{101, eye() + Vec3{10, 0, 0}}});
  frame(0.016f);
  EXPECT_EQ(heard("rockexp"), 1u) << "this battle's explosion 101 is heard";
}

// --- Against our real game server ----------------------------------------------

// Our game server on 127.0.0.1 and a connection joined to it, stepped by the test
// on one fake clock; the server answers each command a tick late, so every
// snapshot replays the newest command on top of the server's state.
struct Battle {
  sim::State start = groundState(200.0f, -300.0f);
  server::Tickets tickets;
  std::unique_ptr<server::GameServer> srv;
  double clock = 5000.0;
  AppState app;
  SoundState snd;
  std::vector<GameNet::Remote> remotes;

  explicit Battle(const std::string& name = "listener") {
    server::TicketInfo info;
    info.ticket = 0x50D0000001ull;
    info.accountId = 9;
    info.playerId = 9;
    info.name = name;
    info.faction = 1;
    info.spawnX = start.pos.x;
    info.spawnY = start.pos.y;
    info.spawnZ = start.pos.z;
    tickets.issue(info);
    srv = std::make_unique<server::GameServer>(tickets);
    std::string err;
    EXPECT_TRUE(srv->open(0, kLoopback, &err)) << err;
    app.game = std::make_unique<GameNet>();
    app.game->setClock([this] { return clock; });
    JoinInfo join;
    join.ticket = info.ticket;
    join.playerId = info.playerId;
    join.udpPort = srv->port();
    join.spawn = start.pos;
    EXPECT_TRUE(app.game->start("127.0.0.1", join));
    app.screen = Screen::Playing;
  }
  void exchange(const sim::Cmd& c) {
    GameNet& net = *app.game;
    const uint32_t before = net.snapshots();
    srv->tick(clock);
    net.tick(c);
    clock += 0.032;
    const double end = nowSeconds() + 0.5;
    while (net.snapshots() == before && nowSeconds() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      net.poll();
    }
  }
  // One frame of cues at the eye, the trigger held or not, dt seconds after the
  // previous frame, at the fake clock or at the time given.
  void hear(bool fireHeld, float dt, double at) {
    const Vec3 eye = app.game->predicted().pos + Vec3{0, 1.7f, 0};
    soundFrame(app, snd, eye, 0.0f, dt, remotes, fireHeld, at);
  }
  void hear(bool fireHeld = false) { hear(fireHeld, 0.032f, clock); }
};

// Each case against the server starts with the mixer held and silent.
class CuesServer : public ::testing::Test {
 protected:
  void SetUp() override { holdMixer(); }
  void TearDown() override { g_audio.pause(false); }
};

TEST_F(CuesServer, DiscFiredIsHeardOnceThoughItsCommandIsReplayed) {
  Battle b;
  size_t fireFrames = 0;
  for (int i = 0; i < 60; ++i) {
    sim::Cmd c;
    c.weapon = combat::Disc;
    c.pitch = 0.3f;
    const bool fire = i >= 20 && i < 24;  // held for four ticks, long before a reload
    if (fire) c.buttons = sim::BtnFire1;
    b.exchange(c);
    b.hear(fire);
    fireFrames += fire;
  }
  EXPECT_EQ(fireFrames, 4u);
  std::vector<Audio::Voice> shots = voicesOf("rocket2");
  ASSERT_EQ(shots.size(), 1u) << "the own shot once, not again when the server's disc appears";
  EXPECT_FALSE(shots[0].world);
  EXPECT_GT(b.snd.fireStart, 0.0) << "the weapon clocks saw the shot";
}

// The shots of the player's own weapons are heard once, when the firing rule fires
// them, and never again as someone else's when the server's projectile appears:
// a chaingun bullet or a blaster bolt is first seen well out from the eye.
TEST_F(CuesServer, OwnShotsAreNotHeardAgainAsSomeoneElses) {
  struct Case {
    uint8_t weapon;
    const char* clip;  // the shot as heard from others
    int fireTicks;
  } cases[] = {{combat::Chaingun, "machinegun", 60}, {combat::Blaster, "rifle1", 60}};
  for (const Case& t : cases) {
    holdMixer();
    Battle b;
    for (int i = 0; i < 30 + t.fireTicks; ++i) {
      sim::Cmd c;
      c.weapon = t.weapon;
      c.pitch = 0.1f;
      const bool fire = i >= 20 && i < 20 + t.fireTicks;
      if (fire) c.buttons = sim::BtnFire1;
      b.exchange(c);
      b.hear(fire);
    }
    size_t asOthers = 0;
    for (const Audio::Voice& v : voicesOf(t.clip)) asOthers += v.world;
    EXPECT_EQ(asOthers, 0u) << t.clip << ": own shots heard again where the server's appeared";
  }
}

// The player's own grenade throw is heard once, where the predicted grenade
// leaves the hand, and not again when the server's grenade appears.
TEST_F(CuesServer, OwnThrowIsHeardOnce) {
  Battle b;
  for (int i = 0; i < 60; ++i) {
    sim::Cmd c;
    c.pitch = 0.3f;
    if (i >= 20 && i < 26) c.buttons = sim::BtnGrenade;  // primed for six ticks, then thrown
    b.exchange(c);
    b.hear();
  }
  EXPECT_EQ(heard("throwitem"), 1u);
}

// A shot sound for every shot the shared firing rule fires, on its tick: as many
// blaster sounds as bolts the client predicted, drawn at two frames a tick.
TEST_F(CuesServer, ShotSoundsAreTheFiringRulesShots) {
  Battle b;
  std::vector<uint32_t> bolts;  // ids of the predicted bolts (bit 31: the client's)
  for (int i = 0; i < 180; ++i) {
    sim::Cmd c;
    c.weapon = combat::Blaster;
    c.pitch = 0.1f;
    const bool fire = i >= 10 && i < 170;
    if (fire) c.buttons = sim::BtnFire1;
    b.exchange(c);
    for (const GameNet::Proj& p : b.app.game->projectiles())
      if ((p.id & 0x80000000u) && std::find(bolts.begin(), bolts.end(), p.id) == bolts.end())
        bolts.push_back(p.id);
    b.hear(fire, 0.016f, b.clock - 0.016);
    b.hear(fire, 0.016f, b.clock);
  }
  ASSERT_GT(bolts.size(), 10u);
  size_t own = 0;
  for (const Audio::Voice& v : voicesOf("rifle1")) own += !v.world;
  EXPECT_EQ(own, bolts.size()) << "one sound per bolt the rule fired";
}

// The chaingun's cues follow the firing rule's wind-up: released for six ticks it
// has lost its wind-up, so pressed again it must not sound, animate or open the
// reticle as firing until the rule has wound up and fires again.
TEST_F(CuesServer, ChaingunCuesFollowTheRulesWindUp) {
  Battle b;
  const SoundState& snd = b.snd;
  std::vector<uint32_t> seen;
  size_t earlyFiring = 0, earlyOpen = 0, releasedOpen = 0, framesBeforeShot = 0;
  bool shotAgain = false;
  for (int i = 0; i < 120 && !shotAgain; ++i) {
    sim::Cmd c;
    c.weapon = combat::Chaingun;
    c.pitch = 0.1f;
    const bool released = i >= 60 && i < 66;
    const bool fire = i >= 10 && !released;
    if (fire) c.buttons = sim::BtnFire1;
    b.exchange(c);
    bool newShot = false;
    for (const GameNet::Proj& p : b.app.game->projectiles())
      if ((p.id & 0x80000000u) && std::find(seen.begin(), seen.end(), p.id) == seen.end()) {
        seen.push_back(p.id);
        newShot = true;
      }
    b.hear(fire);
    if (i >= 61 && released) releasedOpen += snd.chainSpin > 0.0f;
    if (i >= 66) {
      if (newShot) {
        shotAgain = true;
      } else {
        ++framesBeforeShot;
        earlyFiring += snd.chainFiring;
        earlyOpen += snd.chainSpin >= 1.0f;
      }
    }
  }
  ASSERT_GT(seen.size(), 5u) << "the chaingun fired before the release";
  ASSERT_TRUE(shotAgain) << "and again after it";
  EXPECT_GT(framesBeforeShot, 10u) << "the wind-up starts again from nothing";
  EXPECT_EQ(releasedOpen, 0u) << "released, the wind-up is gone at once";
  EXPECT_EQ(earlyFiring, 0u) << "frames that fired (loop, animation) before the first bullet";
  EXPECT_EQ(earlyOpen, 0u) << "frames with the reticle open before the first bullet";
}

TEST_F(CuesServer, OwnVoiceLineComesBackAndIsHeard) {
  // A player heard with the first male pack, whose hello this test's sounds hold.
  std::string name;
  for (int i = 0; name.empty(); ++i)
    if (voice::packFor("pilot" + std::to_string(i)) == 0) name = "pilot" + std::to_string(i);
  Battle b(name);
  b.app.game->say("~whello", true);
  for (int i = 0; i < 30; ++i) {
    b.exchange(sim::Cmd{});
    playVoiceLines(b.app.game->chatLog(), b.clock);
  }
  ASSERT_FALSE(b.app.game->chatLog().empty());
  EXPECT_EQ(b.app.game->chatLog().back().voice, "whello");
  EXPECT_TRUE(b.app.game->chatLog().back().heard);
  EXPECT_EQ(heard("male1.whello"), 1u);
}

// --- The real client in a battle ------------------------------------------------

// The client joins our real server by itself, downloads sounds (copies of a real
// file under the names of the cues that play at once: the launcher's idle hum,
// jets, the drop pod) and plays; SDL's disk driver writes what it heard.
TEST(CuesGui, ClientInBattleIsHeardOnTheDiskDriver) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  test::TempDir tmp("vrel_heard");
  const fs::path published = tmp.path / "published", play = tmp.path / "play";
  fs::create_directories(published / "sounds");
  fs::create_directories(tmp.path / "data");
  fs::create_directories(play);
  for (const char* name : {"discloop", "thrust", "heavy_thrust", "teleport2", "activatetele"})
    fs::copy_file(kSample, published / "sounds" / (std::string(name) + ".ogg"));
  const test::ServerPorts ports;
  ASSERT_TRUE(ports.ok());
  test::Child server(VREL_BUILD_DIR "/vrel_server",
                     ports.serverArgs(tmp.path / "data", published), tmp.path);
  ASSERT_TRUE(server.readUntil("[server] running", 30000)) << server.output();

  ASSERT_TRUE(test::writeFile(
      play / "client.cfg",
      "width = 320\nheight = 200\nvsync = false\nanisotropy = 1\nasset_port = " + std::to_string(ports.asset) +
          "\nasset_dir = " + (play / "gamefiles").string() + "\n"));
  const fs::path raw = play / "heard.raw";
  test::Child client(
      VREL_BUILD_DIR "/vrel_client",
      {(play / "client.cfg").string(), "--server", "127.0.0.1:" + std::to_string(ports.lobby),
       "--auto", "listener", "listener password", "be", "--frames", "30"},
      play, {"SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + raw.string()});
  const int status = client.wait(180000);
  const std::string out = client.output();
  server.signal(SIGTERM);
  server.wait(20000);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[client] 5 sounds loaded\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[client] exit: pos "), std::string::npos) << "the battle was joined\n" << out;

  const std::string bytes = test::readFile(raw);
  ASSERT_GE(bytes.size(), 44100u) << "the disk driver wrote the mixed output";
  float peak = 0;
  size_t loud = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float v;
    std::memcpy(&v, &bytes[i], 4);
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
    loud += std::fabs(v) > 0.001f;
  }
  EXPECT_GT(peak, 0.005f) << "the battle was heard";
  EXPECT_GT(loud, 1000u);
  EXPECT_LE(peak, 1.0f);
}

}  // namespace
}  // namespace vrel
