#include "net/gamenet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "colliders.h"
#include "combat.h"
#include "datablocks.h"
#include "gameserver.h"
#include "protocol.h"
#include "sim.h"
#include "structures.h"
#include "tickets.h"
#include "world.h"

namespace {

using namespace vrel;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kPlayer = 5;

// A ClientFrame as the server reads it.
struct Sent {
  uint64_t ticket = 0;
  uint32_t lastServerTick = 0;
  std::vector<sim::Cmd> cmds;
  uint32_t chatSeq = 0;
  std::string chatText;
  bool chatTeam = false;
  uint32_t chatRecv = 0;
};

std::vector<uint32_t> seqsOf(const Sent& s) {
  std::vector<uint32_t> out;
  for (const sim::Cmd& c : s.cmds) out.push_back(c.seq);
  return out;
}

// One ServerFrame under construction. Starts with "no capture" and "no station".
struct Snapshot {
  capnp::MallocMessageBuilder msg;
  wire::ServerFrame::Builder f;
  Snapshot(uint32_t tick, uint32_t ack) : f(msg.initRoot<wire::ServerFrame>()) {
    f.setServerTick(tick);
    f.setAckSeq(ack);
    f.setCapBase(0xFFFF);
    f.setStationId(0xFFFF);
  }
  wire::PlayerState::Builder self(const sim::State& s, uint16_t health = 100,
                                  const loadout::Gear* gear = nullptr) {
    auto p = f.initSelf();
    p.setId(kPlayer);
    p.setFaction(wire::Faction::VORED_IZIVA);
    fillState(p, s);
    p.setHealth(health);
    p.setWeapons(0x31);
    if (gear) fillGear(p, *gear);
    return p;
  }
  std::vector<uint8_t> bytes() {
    auto words = encodeDatagram(msg);
    auto b = words.asBytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
};

// The game server's side of the socket, driven frame by frame by the test.
struct Peer {
  UdpSocket sock;
  Endpoint client;

  void open() { ASSERT_TRUE(sock.open(0, kLoopback)); }
  uint16_t port() const { return sock.localPort(); }

  // Every ClientFrame that has arrived (waits up to a second for `atLeast`).
  std::vector<Sent> drain(size_t atLeast = 0) {
    std::vector<Sent> out;
    const double end = nowSeconds() + 1.0;
    alignas(8) uint8_t buf[4096];
    for (;;) {
      Endpoint from;
      long n = sock.recvFrom(buf, sizeof buf, from);
      if (n < 0) {
        if (out.size() >= atLeast || nowSeconds() > end) return out;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      client = from;
      Sent s;
      bool ok = readDatagram<wire::ClientFrame>(buf, size_t(n), [&](wire::ClientFrame::Reader r) {
        s.ticket = r.getTicket();
        s.lastServerTick = r.getLastServerTick();
        for (auto c : r.getCmds()) s.cmds.push_back(cmdFrom(c));
        s.chatSeq = r.getChatSeq();
        s.chatText = r.getChatText();
        s.chatTeam = r.getChatTeam();
        s.chatRecv = r.getChatRecv();
      });
      EXPECT_TRUE(ok) << "the client sent a frame the server cannot read";
      out.push_back(std::move(s));
    }
  }
  void send(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(client.valid) << "the client has not sent anything yet";
    ASSERT_EQ(sock.sendTo(client, bytes.data(), bytes.size()), long(bytes.size()));
  }
};

sim::State groundState(float x, float z) {
  sim::State s;
  s.pos = Vec3{x, world::terrainHeight(x, z), z};
  s.grounded = true;
  s.hadContact = true;
  s.traction = 0.801f;
  return s;
}

class GameNetTest : public ::testing::Test {
 protected:
  Peer peer;
  std::unique_ptr<GameNet> net;
  double clock = 1000.0;
  JoinInfo join;
  uint32_t seq = 0;  // commands sent so far
  uint8_t weaponMask = 0x31;

  void SetUp() override {
    g_interpDelay = 0.1;
    g_interpAuto = true;
    peer.open();
    join.ticket = 0xABCDEF12345ull;
    join.playerId = kPlayer;
    join.udpPort = peer.port();
    join.spawn = groundState(200.0f, -300.0f).pos;
    join.spawnYaw = 0.5f;
    net = std::make_unique<GameNet>();
    net->setClock([this] { return clock; });
    ASSERT_TRUE(net->start("127.0.0.1", join));
    seq = 0;
  }

  // One tick with the given input; returns the ClientFrame it produced.
  Sent tick(sim::Cmd c = {}) {
    net->tick(c);
    ++seq;
    clock += 0.032;
    auto got = peer.drain(1);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Sent{} : got.back();
  }

  // Sends a frame and polls until the client has accepted a snapshot or a second
  // has passed; returns whether a snapshot was accepted.
  bool deliver(Snapshot& s) { return deliverBytes(s.bytes()); }
  bool deliverBytes(const std::vector<uint8_t>& bytes) {
    const uint32_t before = net->snapshots();
    peer.send(bytes);
    const double end = nowSeconds() + 0.3;
    while (nowSeconds() < end) {
      net->poll();
      if (net->snapshots() != before) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  loadout::Gear fullGear() const {
    loadout::Gear g;
    g.cls = 1;
    g.grenades = 3;
    g.kits = 1;
    for (auto& a : g.ammo) a = 20;
    return g;
  }
};

TEST_F(GameNetTest, StartPrimesThePredictedState) {
  EXPECT_EQ(net->predicted().pos, join.spawn);
  EXPECT_EQ(net->predicted().yaw, 0.5f);
  EXPECT_TRUE(net->predicted().grounded);
  EXPECT_FLOAT_EQ(net->predicted().traction, 0.801f);
  EXPECT_EQ(net->health(), 100);
  EXPECT_EQ(net->weapons(), 49);
  EXPECT_EQ(net->carry().cls, 1);
  EXPECT_EQ(net->captureBase(), 0xFFFF);
  EXPECT_EQ(net->stationId(), 0xFFFF);
  EXPECT_EQ(net->secondsSinceSnapshot(), 1e9);
  EXPECT_LT(net->primeCharge(), 0.0f);

  GameNet other;
  JoinInfo bad = join;
  EXPECT_FALSE(other.start("no-such-host.invalid", bad));
}

TEST_F(GameNetTest, FramesCarryTheNewestFourCommandsInOrder) {
  Sent first = tick();
  EXPECT_EQ(first.ticket, join.ticket);
  EXPECT_EQ(seqsOf(first), (std::vector<uint32_t>{1}));
  EXPECT_EQ(seqsOf(tick()), (std::vector<uint32_t>{1, 2}));
  Sent last;
  for (int i = 3; i <= 130; ++i) last = tick();
  EXPECT_EQ(net->pendingCount(), GameNet::kMaxPending);
  EXPECT_EQ(seqsOf(last), (std::vector<uint32_t>{127, 128, 129, 130}));
  EXPECT_EQ(last.lastServerTick, 0u);
}

TEST_F(GameNetTest, WrongSizedForeignEmptyAndMalformedDatagramsAreIgnored) {
  tick();
  Snapshot good(7, 1);
  good.self(groundState(200.0f, -300.0f));
  Snapshot foreign(99, 1);
  foreign.self(groundState(200.0f, -300.0f));

  peer.send(std::vector<uint8_t>(20, 0));  // not a multiple of 8
  peer.send(std::vector<uint8_t>());       // empty
  std::vector<uint8_t> junk(64, 0xFF);     // a segment table that does not fit
  peer.send(junk);
  std::vector<uint8_t> cut = good.bytes();  // a frame that ends too early
  cut.resize(16);
  peer.send(cut);
  UdpSocket stranger;  // same host, another port
  ASSERT_TRUE(stranger.open(0, kLoopback));
  auto fb = foreign.bytes();
  stranger.sendTo(peer.client, fb.data(), fb.size());

  ASSERT_TRUE(deliver(good));
  EXPECT_EQ(net->snapshots(), 1u);
  EXPECT_EQ(net->lastServerTick(), 7u) << "only the good frame was taken";
}

TEST_F(GameNetTest, StaleFramesAreDroppedAndTicksWrapAround) {
  tick();
  const sim::State s = groundState(200.0f, -300.0f);
  struct Step {
    uint32_t tick;
    bool accepted;
  } steps[] = {
      {0xFFFFFFF0u, true},                         // the first snapshot is never stale
      {0xFFFFFFF0u, false},                        // duplicate
      {0xFFFFFF00u, false},                        // older
      {0xFFFFFFFFu, true},  {0u, true},            // wrapped: newer by signed difference
      {5u, true},           {0xFFFFFFFFu, false},  // now six behind
  };
  uint32_t count = 0;
  for (const Step& st : steps) {
    Snapshot f(st.tick, 1);
    f.self(s);
    if (st.accepted) {
      EXPECT_TRUE(deliver(f)) << "tick " << st.tick;
      ++count;
    } else {
      deliver(f);
    }
    EXPECT_EQ(net->snapshots(), count) << "tick " << st.tick;
  }
  EXPECT_EQ(net->lastServerTick(), 5u);
  EXPECT_EQ(tick().lastServerTick, 5u);
}

TEST_F(GameNetTest, ChatLinesAreTakenStrictlyInOrder) {
  tick();
  auto chatFrame = [&](uint32_t tickNo, std::vector<uint32_t> seqs) {
    Snapshot f(tickNo, 1);
    f.self(groundState(200.0f, -300.0f));
    auto list = f.f.initChat(unsigned(seqs.size()));
    for (unsigned i = 0; i < seqs.size(); ++i) {
      list[i].setSeq(seqs[i]);
      list[i].setName("ann");
      list[i].setText("line " + std::to_string(seqs[i]));
    }
    return f.bytes();
  };
  ASSERT_TRUE(deliverBytes(chatFrame(1, {1, 2, 3, 4})));
  ASSERT_EQ(net->chatLog().size(), 4u);
  ASSERT_TRUE(deliverBytes(chatFrame(2, {5, 6, 7})));
  ASSERT_EQ(net->chatLog().size(), 7u);
  EXPECT_EQ(net->chatLog().back().text, "line 7");
  EXPECT_EQ(tick().chatRecv, 7u) << "the frame acknowledges every line taken";

  ASSERT_TRUE(deliverBytes(chatFrame(3, {9, 8})));
  EXPECT_EQ(net->chatLog().back().seq, 8u) << "[9, 8] takes only 8";
  EXPECT_EQ(net->chatLog().size(), 8u);
  EXPECT_FALSE(net->chatLog().back().heard);
}

TEST_F(GameNetTest, VoiceLinesAreSplitOffNonNoticeLines) {
  tick();
  struct Case {
    uint8_t kind;
    const char* text;
    const char* voice;
    const char* shown;
  } cases[] = {
      {0, "~Hello|Hi all", "Hello", "Hi all"},
      {1, "~Hello|Hi all", "Hello", "Hi all"},
      {2, "~Hello|Hi all", "", "~Hello|Hi all"},  // server notices are never voice lines
      {0, "~|", "", "~|"},                        // too short
      {0, "~|x", "", "x"},
      {0, "~Hello", "", "~Hello"},            // no bar
      {0, "Hello|there", "", "Hello|there"},  // no tilde
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    Snapshot f(++seq, 1);
    f.self(groundState(200.0f, -300.0f));
    auto line = f.f.initChat(1)[0];
    line.setSeq(seq);
    line.setKind(c.kind);
    line.setText(c.text);
    ASSERT_TRUE(deliver(f));
    ASSERT_EQ(net->chatLog().size(), seq);
    EXPECT_EQ(net->chatLog().back().voice, c.voice) << c.text << " kind " << int(c.kind);
    EXPECT_EQ(net->chatLog().back().text, c.shown) << c.text << " kind " << int(c.kind);
  }
}

TEST_F(GameNetTest, OutgoingChatOneLineInFlightEightQueued) {
  net->say("", false);
  for (int i = 1; i <= 9; ++i) net->say("line " + std::to_string(i), i == 2);
  Sent s = tick();
  ASSERT_NE(s.chatSeq, 0u);
  EXPECT_EQ(s.chatText, "line 1");
  const uint32_t first = s.chatSeq;

  // Repeated, unchanged, until acknowledged, even across lost snapshots.
  for (int i = 0; i < 3; ++i) {
    Sent again = tick();
    EXPECT_EQ(again.chatSeq, first);
    EXPECT_EQ(again.chatText, "line 1");
  }
  Snapshot ack(1, 1);
  ack.self(groundState(200.0f, -300.0f));
  ack.f.setChatAck(first);
  ASSERT_TRUE(deliver(ack));
  s = tick();
  EXPECT_EQ(s.chatSeq, first + 1);
  EXPECT_EQ(s.chatText, "line 2");
  EXPECT_TRUE(s.chatTeam);

  uint32_t seq = s.chatSeq;
  std::vector<std::string> texts{"line 2"};
  for (uint32_t t = 2; t < 20; ++t) {
    Snapshot a(t, 1);
    a.self(groundState(200.0f, -300.0f));
    a.f.setChatAck(seq);
    ASSERT_TRUE(deliver(a));
    Sent next = tick();
    if (next.chatSeq == 0) break;
    seq = next.chatSeq;
    texts.push_back(next.chatText);
  }
  EXPECT_EQ(texts.size(), 7u)
      << "lines 2-8 follow line 1; the ninth and the empty one were dropped";
  EXPECT_EQ(texts.back(), "line 8");

  // The sequence is the process's, not the connection's.
  GameNet second;
  second.setClock([this] { return clock; });
  ASSERT_TRUE(second.start("127.0.0.1", join));
  second.say("again", false);
  second.tick({});
  auto got = peer.drain(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().chatSeq, seq + 1);
}

TEST_F(GameNetTest, LoadoutRequestsRideOnSixCommands) {
  net->requestLoadout(6, 0xFB, 9);
  std::vector<uint32_t> words;
  for (int i = 0; i < 8; ++i) words.push_back(tick().cmds.back().loadout);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(words[i], 0x80009FB6u) << "command " << i + 1;
  EXPECT_EQ(words[6], 0u);
  EXPECT_EQ(net->loadoutSeq(), 1u);
  EXPECT_FALSE(net->loadoutAnswered());

  Snapshot f(1, 3);
  f.self(groundState(200.0f, -300.0f));
  f.f.setLoadoutAck(1);
  f.f.setLoadoutResult(1);
  ASSERT_TRUE(deliver(f));
  EXPECT_TRUE(net->loadoutAnswered());
  EXPECT_EQ(net->loadoutResult(), 1);
}

TEST_F(GameNetTest, SpawnRequestsRepeatUntilAliveOutsideThePod) {
  tick();
  Snapshot dead(1, 1);
  dead.self(groundState(200.0f, -300.0f), 0);
  ASSERT_TRUE(deliver(dead));
  EXPECT_TRUE(net->dead());
  net->requestSpawn(0xFFFF);
  EXPECT_EQ(tick().cmds.back().spawn, 0xFFFF);

  sim::State pod = groundState(210.0f, -300.0f);
  pod.pod = true;
  Snapshot inPod(2, 2);
  inPod.self(pod, 100);
  ASSERT_TRUE(deliver(inPod));
  EXPECT_TRUE(net->inPod());
  const Vec3 podPos = net->predicted().pos;
  Sent s = tick();
  EXPECT_EQ(s.cmds.back().spawn, 0xFFFF) << "still in the pod";
  EXPECT_EQ(net->predicted().pos, podPos) << "no prediction in the pod";

  Snapshot alive(3, 3);
  alive.self(groundState(210.0f, -300.0f), 100);
  ASSERT_TRUE(deliver(alive));
  EXPECT_EQ(tick().cmds.back().spawn, 0);
}

TEST_F(GameNetTest, PingUsesKnownSendTimesOnly) {
  tick();
  tick();
  Snapshot unknown(1, 200);  // never sent: no send time recorded
  unknown.self(groundState(200.0f, -300.0f));
  ASSERT_TRUE(deliver(unknown));
  EXPECT_EQ(net->pingMs(), 0.0f);

  clock += 0.05;
  Snapshot known(2, 1);
  known.self(groundState(200.0f, -300.0f));
  ASSERT_TRUE(deliver(known));
  // Command 1 went out at 1000.000, and the clock now reads 1000.114.
  EXPECT_NEAR(net->pingMs(), 114.0f, 0.01f);
  EXPECT_NEAR(net->secondsSinceSnapshot(), 0.0, 1e-9);
}

TEST_F(GameNetTest, UnknownSendTimesTakeNoPhaseSamples) {
  tick();
  // Far more frames than a phase window: none acknowledges a command with a
  // recorded send time, so the search never moves.
  for (uint32_t t = 1; t <= 40; ++t) {
    Snapshot f(t, 100 + t);  // only command 1 (slot 1) was ever sent
    f.self(groundState(200.0f, -300.0f));
    ASSERT_TRUE(deliver(f));
  }
  EXPECT_EQ(net->takePhaseShift(), 0.0);
  EXPECT_EQ(net->pingMs(), 0.0f);
}

TEST_F(GameNetTest, AFrameWithoutSelfOrCaptureReadsZeros) {
  tick();
  Snapshot f(1, 1);
  f.f.setCapBase(0);  // as if the field were absent: zero, not "none"
  ASSERT_TRUE(deliver(f));
  EXPECT_TRUE(net->dead()) << "no self: health 0";
  EXPECT_EQ(net->weapons(), 0);
  EXPECT_EQ(net->carry().ammo[0], 0);
  EXPECT_EQ(net->captureBase(), 0);
  EXPECT_EQ(net->maxCorrection(), 0.0f);
  EXPECT_EQ(net->teleports(), 0u);

  loadout::Gear g;
  g.pack = 2;
  g.shield = true;
  Snapshot alive(2, 1);
  alive.self(groundState(200.0f, -300.0f), 100, &g);
  ASSERT_TRUE(deliver(alive));
  EXPECT_FALSE(net->dead());
  EXPECT_EQ(net->carry().pack, 2);
  EXPECT_TRUE(net->carry().shield);
}

TEST_F(GameNetTest, OwnersDecodeAndVersion) {
  tick();
  const size_t bases = net->owners().size();
  ASSERT_GE(bases, 13u);
  std::vector<world::Faction> before = net->owners();
  const uint32_t v0 = net->ownersVersion();
  auto frame = [&](uint32_t t, std::vector<uint8_t> owners) {
    Snapshot f(t, 1);
    f.self(groundState(200.0f, -300.0f));
    auto d = f.f.initOwners(unsigned(owners.size()));
    std::copy(owners.begin(), owners.end(), d.begin());
    return f.bytes();
  };
  // 3 bytes decode 12 bases; the 13th keeps its owner.
  ASSERT_TRUE(deliverBytes(frame(1, {0xFF, 0xFF, 0xFF})));
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(net->owners()[i], world::Zuruduv) << "base " << i;
  EXPECT_EQ(net->owners()[12], before[12]);
  const uint32_t v1 = net->ownersVersion();
  ASSERT_TRUE(deliverBytes(frame(2, {0xFF, 0xFF, 0xFF})));
  EXPECT_EQ(net->ownersVersion(), v1) << "no change, no new version";
  EXPECT_EQ(v1, v0 + 1);
  ASSERT_TRUE(deliverBytes(frame(3, {0xE4})));
  EXPECT_EQ(net->owners()[0], world::Unassigned);
  EXPECT_EQ(net->owners()[3], world::Zuruduv);
  EXPECT_EQ(net->ownersVersion(), v1 + 1);
}

TEST_F(GameNetTest, UntrustedIndicesStayInsideTheWorld) {
  tick();
  Snapshot f(1, 1);
  f.self(groundState(200.0f, -300.0f));
  auto st = f.f.initStructures(2);
  st[0].setId(3);
  st[0].setState(1);
  st[1].setId(60000);  // no such structure
  auto dep = f.f.initDeployed(2);
  dep[0].setId(1);
  dep[0].setKind(8);
  dep[0].setX(std::nanf(""));
  dep[1].setId(2);
  dep[1].setKind(200);  // no such kind
  f.f.setCapBase(60000);
  f.f.setStationId(60000);
  auto pr = f.f.initProjectiles(2);
  pr[0].setId(1);
  pr[0].setKind(99);
  pr[1].setId(2);
  pr[1].setKind(3);
  pr[1].setY(INFINITY);
  auto sensed = f.f.initSensed(2);
  sensed.set(0, 42);
  sensed.set(1, 43);
  ASSERT_TRUE(deliver(f));
  EXPECT_EQ(net->gear().size(), 1u);
  EXPECT_EQ(net->gear().at(3).state, 1);
  ASSERT_EQ(net->deployed().size(), 1u);
  EXPECT_EQ(net->deployed()[0].pos.x, 0.0f) << "NaN is replaced";
  EXPECT_EQ(net->captureBase(), 0xFFFF);
  EXPECT_EQ(net->stationId(), 0xFFFF);
  ASSERT_EQ(net->projectiles().size(), 1u);
  EXPECT_TRUE(std::isfinite(net->projectiles()[0].pos.y));
  EXPECT_TRUE(net->sensedEnemy(43));
  EXPECT_FALSE(net->sensedEnemy(44));
}

TEST_F(GameNetTest, TeleportsAndDeathAreNotPredictionErrors) {
  tick();
  Snapshot far(1, 1);
  far.self(groundState(225.0f, -300.0f));
  ASSERT_TRUE(deliver(far));
  EXPECT_EQ(net->teleports(), 1u);
  EXPECT_EQ(net->maxCorrection(), 0.0f);

  tick();
  Snapshot near(2, 2);
  near.self(groundState(226.0f, -300.0f));
  ASSERT_TRUE(deliver(near));
  EXPECT_NEAR(net->maxCorrection(), 1.0f, 0.05f) << "a 1 m correction is an error";

  Snapshot dead(3, 2);
  dead.self(groundState(240.0f, -300.0f), 0);
  ASSERT_TRUE(deliver(dead));
  EXPECT_NEAR(net->maxCorrection(), 1.0f, 0.05f) << "dying records no correction";
  EXPECT_EQ(net->teleports(), 1u);
}

// The central promise of prediction: a server that runs the same step on the same
// commands never causes a correction, whatever the delay and whatever datagrams
// are lost (up to three in a row each way).
TEST_F(GameNetTest, MatchingServerMeansZeroCorrection) {
  struct Pattern {
    const char* name;
    int delay;          // ticks between the server's step and its frame's arrival
    uint32_t lostUp;    // bit i%32 set: ClientFrame of tick i lost
    uint32_t lostDown;  // bit i%32 set: ServerFrame of tick i lost
  } patterns[] = {
      {"prompt", 0, 0, 0},
      {"delayed", 3, 0, 0},
      {"slow", 9, 0, 0},
      {"lossy up", 2, 0x70707070u, 0},
      {"lossy down", 2, 0, 0x0E0E0E0Eu},
      {"lossy both", 5, 0x08C0E007u, 0x700E0381u},
  };
  for (const Pattern& p : patterns) {
    SetUp();
    const sim::State start = net->predicted();
    sim::State server = start;
    sim::State reference = start;
    uint32_t applied = 0;
    uint32_t serverTick = 100;
    std::deque<std::vector<uint8_t>> inFlight;
    for (int i = 0; i < 200; ++i) {
      sim::Cmd c;
      c.moveZ = int8_t(i % 50 < 35 ? 127 : -60);
      c.moveX = int8_t((i / 20) % 2 ? 90 : -40);
      c.yaw = 0.5f + 0.01f * float(i);
      c.pitch = 0.1f;
      if (i % 60 > 40) c.buttons |= sim::BtnJet;
      if (i % 45 == 10) c.buttons |= sim::BtnJump;
      net->tick(c);
      c.seq = uint32_t(i + 1);
      sim::step(reference, c);
      ASSERT_EQ(net->predicted().pos, reference.pos) << p.name << " tick " << i;
      clock += 0.032;

      auto frames = peer.drain(1);
      ASSERT_EQ(frames.size(), 1u);
      if (!(p.lostUp >> (i % 32) & 1)) {
        for (const sim::Cmd& cmd : frames[0].cmds) {
          if (cmd.seq != applied + 1) continue;  // already applied, or a gap
          sim::step(server, cmd);
          applied = cmd.seq;
        }
      }
      Snapshot f(++serverTick, applied);
      f.self(server);
      inFlight.push_back(f.bytes());
      if (int(inFlight.size()) > p.delay) {
        std::vector<uint8_t> bytes = std::move(inFlight.front());
        inFlight.pop_front();
        if (!(p.lostDown >> (i % 32) & 1)) {
          ASSERT_TRUE(deliverBytes(bytes)) << p.name;
        }
      }
      ASSERT_EQ(net->predicted().pos, reference.pos) << p.name << " after poll " << i;
      ASSERT_EQ(net->predicted().vel, reference.vel) << p.name << " after poll " << i;
    }
    EXPECT_EQ(net->maxCorrection(), 0.0f) << p.name;
    EXPECT_EQ(net->teleports(), 0u) << p.name;
    EXPECT_GT(length(reference.pos - start.pos), 20.0f) << p.name << ": the player went somewhere";
    EXPECT_LE(net->pendingCount(), size_t(p.delay + 8)) << p.name;
  }
}

// Reconciliation's statistics: a correction near an explosion of the last second
// is its knock-back, which we could not predict; anywhere else it is an error.
TEST_F(GameNetTest, ACorrectionNearAnExplosionIsExplainedByIt) {
  struct Case {
    float eventAway;  // m from the corrected position to the explosion
    bool explained;
  } cases[] = {{5.0f, true}, {7.5f + 5.9f, true}, {7.5f + 6.1f, false}, {40.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventAway);
    SetUp();
    tick();
    Snapshot f(1, 1);
    const sim::State moved = groundState(201.0f, -300.0f);  // 1 m off the prediction
    f.self(moved);
    auto e = f.f.initEvents(1)[0];
    e.setId(1);
    e.setKind(combat::Disc);
    e.setX(moved.pos.x + c.eventAway);
    e.setY(moved.pos.y);
    e.setZ(moved.pos.z);
    e.setRadius(7.5f);
    ASSERT_TRUE(deliver(f));
    ASSERT_EQ(net->predicted().pos, moved.pos);
    if (c.explained) {
      EXPECT_EQ(net->maxCorrection(), 0.0f);
    } else {
      EXPECT_NEAR(net->maxCorrection(), 1.0f, 0.05f);
    }
  }
}

// A self shorter than the health field (not an absent one) reads as dead, with
// no weapons and empty gear, and records no correction.
TEST_F(GameNetTest, AShortSelfReadsAsDeadWithNoGear) {
  tick();
  Snapshot f(1, 1);
  loadout::Gear g = fullGear();
  f.self(groundState(230.0f, -300.0f), 100, &g);
  std::vector<uint8_t> bytes = f.bytes();
  // Segment table (8 bytes), root pointer, the frame's 4 data words, then its
  // first pointer, `self`: a struct pointer whose bits 32-47 hold the data words.
  const size_t selfPtr = 8 + 8 + 4 * 8;
  uint16_t words = 0;
  std::memcpy(&words, &bytes[selfPtr + 4], 2);
  ASSERT_EQ(words, 10u) << "the self pointer is not where the layout puts it";
  words = 1;  // id, faction and flags only
  std::memcpy(&bytes[selfPtr + 4], &words, 2);
  ASSERT_TRUE(deliverBytes(bytes));
  EXPECT_TRUE(net->dead());
  EXPECT_EQ(net->health(), 0);
  EXPECT_EQ(net->weapons(), 0);
  EXPECT_EQ(net->carry().grenades, 0);
  EXPECT_EQ(net->carry().ammo[0], 0);
  EXPECT_EQ(net->faction(), world::VoredIziva) << "what the short struct holds is read";
  EXPECT_EQ(net->maxCorrection(), 0.0f);
  EXPECT_EQ(net->teleports(), 0u);
}

// Factions on the wire beyond the three of the game read as unassigned, for the
// player and for the others.
TEST_F(GameNetTest, WireFactionsBeyondThreeReadAsUnassigned) {
  const uint16_t wireValues[] = {0, 1, 3, 4, 7, 0xFFFF};
  uint32_t tickNo = 0;
  for (uint16_t v : wireValues) {
    SCOPED_TRACE(v);
    tick();
    Snapshot f(++tickNo, seq);
    f.self(net->predicted()).setFaction(static_cast<wire::Faction>(v));
    auto o = f.f.initOthers(1)[0];
    o.setId(40 + tickNo);  // a new player each time: his history is his own
    o.setFaction(static_cast<wire::Faction>(v));
    fillState(o, groundState(210.0f, -300.0f));
    ASSERT_TRUE(deliver(f));
    const world::Faction want = v >= 1 && v <= 3 ? world::Faction(v) : world::Unassigned;
    EXPECT_EQ(net->faction(), want);
    std::vector<GameNet::Remote> r;
    net->remotes(r);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].faction, want);
  }
}

// --- Weapons, ghosts and explosions -----------------------------------------

class GhostTest : public GameNetTest {
 protected:
  uint32_t serverTick = 0;
  void SetUp() override {
    GameNetTest::SetUp();
    tick();
    // Arm the player: gear with ammunition, every weapon.
    ASSERT_TRUE(deliver(frame(1, {})));
  }
  // Fires one shot of `weapon` along yaw 0.5 and `pitch`, then lets go; returns the
  // ghost as drawn.
  GameNet::Proj fire(uint8_t weapon, float pitch) {
    sim::Cmd c;
    c.buttons = sim::BtnFire1;
    c.weapon = weapon;
    c.yaw = 0.5f;
    c.pitch = pitch;
    tick(c);
    c.buttons = 0;
    tick(c);
    GameNet::Proj last;
    for (const GameNet::Proj& p : net->projectiles())
      if (p.id & 0x80000000u) last = p;
    return last;
  }
  void idle(int ticks) {
    for (int i = 0; i < ticks; ++i) tick();
  }
  // A snapshot acknowledging `ack`, carrying the given server projectiles.
  Snapshot& frame(uint32_t ack, std::vector<GameNet::Proj> projs) {
    snap = std::make_unique<Snapshot>(++serverTick, ack);
    loadout::Gear g = fullGear();
    snap->self(net->predicted(), 100, &g).setWeapons(0xFF);
    auto list = snap->f.initProjectiles(unsigned(projs.size()));
    for (unsigned i = 0; i < projs.size(); ++i) {
      list[i].setId(projs[i].id);
      list[i].setKind(projs[i].kind);
      list[i].setX(projs[i].pos.x);
      list[i].setY(projs[i].pos.y);
      list[i].setZ(projs[i].pos.z);
      list[i].setVx(projs[i].vel.x);
      list[i].setVy(projs[i].vel.y);
      list[i].setVz(projs[i].vel.z);
    }
    return *snap;
  }
  const GameNet::Proj* drawn(uint32_t id) {
    for (const GameNet::Proj& p : net->projectiles())
      if (p.id == id) return &p;
    return nullptr;
  }
  bool shown(uint32_t boomId) {
    for (const GameNet::Boom& b : net->explosions())
      if (b.id == boomId) return true;
    return false;
  }
  std::unique_ptr<Snapshot> snap;
};

TEST_F(GhostTest, AGhostWaitsForItsCommandThenLinks) {
  const GameNet::Proj ghost = fire(combat::Blaster, 0.2f);  // fired by command 2
  ASSERT_TRUE(ghost.id & 0x80000000u);
  EXPECT_EQ(ghost.kind, combat::Blaster);

  ASSERT_TRUE(deliver(frame(1, {})));
  ASSERT_EQ(net->ghostCount(), 1u) << "ack 1 < 2: the shot is not processed yet";

  const GameNet::Proj g = *drawn(ghost.id);
  GameNet::Proj server{77, combat::Blaster, g.pos + Vec3{1.0f, 0.0f, 0.0f}, g.vel, 0.0};
  ASSERT_TRUE(deliver(frame(2, {server})));
  EXPECT_EQ(net->ghostCount(), 0u);
  const GameNet::Proj* shown = drawn(ghost.id);
  ASSERT_NE(shown, nullptr) << "the server projectile is drawn under the ghost's id";
  EXPECT_EQ(drawn(77), nullptr);
  // It starts where the ghost would be by now and slides to the server's position.
  const Vec3 ghostNow = g.pos + g.vel * float(clock - g.t);
  EXPECT_LT(length(shown->pos - ghostNow), 1e-3f);

  clock += 0.4;  // past the slide
  net->finishPoll();
  EXPECT_EQ(drawn(ghost.id)->pos, server.pos);
}

TEST_F(GhostTest, ProjectilesOfThePreviousSnapshotAreNeverLinked) {
  const GameNet::Proj ghost = fire(combat::Blaster, 0.2f);
  ASSERT_TRUE(deliver(frame(1, {GameNet::Proj{50, combat::Blaster, Vec3{}, Vec3{}, 0.0}})));
  const GameNet::Proj g = *drawn(ghost.id);
  GameNet::Proj old{50, combat::Blaster, g.pos, g.vel, 0.0};  // nearest, but not new
  GameNet::Proj other{51, combat::Disc, g.pos, g.vel, 0.0};   // wrong kind
  GameNet::Proj fresh{52, combat::Blaster, g.pos + Vec3{0, 5, 0}, g.vel, 0.0};
  ASSERT_TRUE(deliver(frame(2, {old, other, fresh})));
  EXPECT_NE(drawn(ghost.id), nullptr);
  EXPECT_NE(drawn(50), nullptr);
  EXPECT_NE(drawn(51), nullptr);
  EXPECT_EQ(drawn(52), nullptr) << "52 is drawn under the ghost's id";
}

TEST_F(GhostTest, TwoGhostsTakeTwoDifferentProjectiles) {
  const GameNet::Proj a = fire(combat::Grenade, 0.5f);  // command 2
  idle(15);                                             // the launcher's cooldown
  const GameNet::Proj b = fire(combat::Grenade, 0.5f);  // command 19
  ASSERT_NE(a.id, b.id);
  const GameNet::Proj ga = *drawn(a.id), gb = *drawn(b.id);
  const Vec3 mid = (ga.pos + gb.pos) * 0.5f;
  ASSERT_LT(length(ga.pos - mid), 19.0f);
  // s1 is nearer to both ghosts than s2 is to b; a takes s1 first, so b, which
  // would also prefer s1, gets s2.
  const Vec3 away = normalize(gb.pos - ga.pos);
  GameNet::Proj s1{61, combat::Grenade, mid, ga.vel, 0.0};
  GameNet::Proj s2{62, combat::Grenade, gb.pos + away * 17.0f, gb.vel, 0.0};
  ASSERT_GT(length(s2.pos - gb.pos), length(s1.pos - gb.pos));
  ASSERT_TRUE(deliver(frame(seq, {s1, s2})));
  EXPECT_EQ(net->ghostCount(), 0u);
  EXPECT_NE(drawn(a.id), nullptr);
  EXPECT_NE(drawn(b.id), nullptr);
  EXPECT_EQ(drawn(61), nullptr);
  EXPECT_EQ(drawn(62), nullptr);
}

TEST_F(GhostTest, AHugeLinkOffsetIsStoredAsZero) {
  struct Case {
    double late;  // s since the ghost's last step when the snapshot arrives
    bool zero;
  } cases[] = {{1.2, true}, {0.9, false}};
  uint32_t id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late);
    const GameNet::Proj g = fire(combat::Disc, 0.3f);
    ASSERT_TRUE(g.id & 0x80000000u);
    // The ghost carried on for `late` seconds at 65 m/s; the server's shot is 8 m
    // ahead of where the ghost was: an offset of about 70 m or 50 m.
    GameNet::Proj s{++id, combat::Disc, g.pos + normalize(g.vel) * 8.0f, g.vel, 0.0};
    clock = g.t + c.late;
    ASSERT_TRUE(deliver(frame(seq, {s})));
    const GameNet::Proj* shown = drawn(g.id);
    ASSERT_NE(shown, nullptr);
    if (c.zero) {
      EXPECT_EQ(shown->pos, s.pos);
    } else {
      EXPECT_GT(length(shown->pos - s.pos), 40.0f);
    }
    idle(45);  // the disc's cooldown
  }
}

TEST_F(GhostTest, PredictedExplosionsAreMatchedWithin15mAnd3s) {
  auto withEvent = [&](uint32_t id, Vec3 pos) -> Snapshot& {
    Snapshot& f = frame(seq, {});
    auto e = f.f.initEvents(1)[0];
    e.setId(id);
    e.setKind(combat::Disc);
    e.setX(pos.x);
    e.setY(pos.y);
    e.setZ(pos.z);
    e.setRadius(7.5f);
    return f;
  };
  struct Case {
    double after;  // s between the predicted explosion and the server's event
    float away;    // m between them
    bool shownAgain;
  } cases[] = {{2.0, 10.0f, false}, {4.0, 0.0f, true}, {0.5, 20.0f, true}};
  uint32_t id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    // A disc straight down explodes at the player's feet at once.
    fire(combat::Disc, -1.5f);
    ASSERT_EQ(net->ghostCount(), 0u);
    ASSERT_FALSE(net->explosions().empty());
    const GameNet::Boom predicted = net->explosions().back();
    EXPECT_TRUE(predicted.id & 0x80000000u);
    EXPECT_FLOAT_EQ(predicted.radius, 7.5f);
    clock = predicted.t + c.after;
    ASSERT_TRUE(deliver(withEvent(++id, predicted.pos + Vec3{c.away, 0.0f, 0.0f})));
    EXPECT_EQ(shown(id), c.shownAgain);
    clock += 2.0;
    idle(45);
  }
}

TEST_F(GhostTest, BlastPredictionPushesThePlayerUnlessSwitchedOff) {
  // Switched off: the explosion shows, nobody is pushed.
  setenv("VREL_NO_BLAST_PREDICTION", "1", 1);
  const size_t booms = net->explosions().size();
  sim::State expect = net->predicted();
  sim::Cmd c;
  c.buttons = sim::BtnFire1;
  c.pitch = -1.5f;
  tick(c);
  sim::step(expect, c);
  c.buttons = 0;
  tick(c);
  sim::step(expect, c);
  unsetenv("VREL_NO_BLAST_PREDICTION");
  EXPECT_EQ(net->explosions().size(), booms + 1) << "the explosion still shows";
  EXPECT_EQ(net->predicted().vel, expect.vel) << "but nobody is pushed";

  // Switched on (the default): our own disc at our feet throws us up at once.
  idle(45);
  const Vec3 v0 = net->predicted().vel;
  fire(combat::Disc, -1.5f);
  EXPECT_GT(net->predicted().vel.y - v0.y, 10.0f);
}

// The server acknowledges the command whose disc blew up at our feet one frame
// before its explosion event arrives: its state has the command but not the
// push, so the push we predicted is applied again on top (and only once after
// the event has come).
TEST_F(GhostTest, AnAcknowledgedPushIsKeptUntilItsEventArrives) {
  sim::State server = net->predicted();
  sim::Cmd c;
  c.buttons = sim::BtnFire1;
  c.weapon = combat::Disc;
  c.yaw = 0.5f;
  c.pitch = -1.5f;
  for (int i = 0; i < 2; ++i) {  // fire, let go: the disc hits the ground
    tick(c);
    c.seq = seq;
    sim::step(server, c);
    c.buttons = 0;
  }
  const sim::State predicted = net->predicted();
  ASSERT_GT(predicted.vel.y - server.vel.y, 10.0f) << "our own disc at our feet pushes us";
  ASSERT_FALSE(net->explosions().empty());
  const GameNet::Boom boom = net->explosions().back();
  loadout::Gear g = fullGear();

  Snapshot& before = frame(seq, {});
  before.self(server, 100, &g).setWeapons(0xFF);
  ASSERT_TRUE(deliver(before));
  EXPECT_EQ(net->predicted().pos, predicted.pos);
  EXPECT_EQ(net->predicted().vel, predicted.vel) << "the acknowledged push must be re-applied";

  // The event comes with a state that has the push: nothing is added any more.
  sim::State pushed = server;
  pushed.vel = predicted.vel;
  Snapshot& with = frame(seq, {});
  with.self(pushed, 100, &g).setWeapons(0xFF);
  auto e = with.f.initEvents(1)[0];
  e.setId(900);
  e.setKind(combat::Disc);
  e.setX(boom.pos.x);
  e.setY(boom.pos.y);
  e.setZ(boom.pos.z);
  e.setRadius(boom.radius);
  ASSERT_TRUE(deliver(with));
  EXPECT_EQ(net->predicted().vel, predicted.vel) << "the push counted once";
  EXPECT_EQ(net->maxCorrection(), 0.0f);
}

// Ghosts meet structures as boxes: a shot at one ends on its near face, where
// the nearest hit along the way lies.
TEST_F(GhostTest, AGhostEndsOnTheNearFaceOfAStructure) {
  const data::ProjectileData& d = combat::projData(combat::Disc);
  const auto& all = world::structures();
  const world::Structure* target = nullptr;
  Vec3 from;
  // A structure with open, level ground 10 m in front of one side (+z) and no
  // other structure in the corridor between.
  for (const world::Structure& st : all) {
    const float reach = st.halfWidth + d.collisionRadius;
    from = Vec3{st.pos.x, 0.0f, st.pos.z + reach + 10.0f};
    from.y = world::terrainHeight(from.x, from.z);
    if (std::fabs(from.y - st.pos.y) > 1.5f || st.height < 2.0f) continue;
    bool clear = true;
    for (const world::Structure& o : all) {
      if (&o == &st) continue;
      const float oReach = o.halfWidth + d.collisionRadius + 1.0f;
      if (std::fabs(o.pos.x - st.pos.x) < oReach + 1.0f && o.pos.z > st.pos.z - oReach &&
          o.pos.z < from.z + oReach + 2.0f)
        clear = false;
    }
    Vec3 n;
    if (clear && !world::pointInSolid(from + Vec3{0.0f, 1.0f, 0.0f}, 0.5f, n)) {
      target = &st;
      break;
    }
  }
  ASSERT_NE(target, nullptr) << "no lone structure on level ground";
  join.spawn = from;
  join.spawnYaw = 0.0f;
  net = std::make_unique<GameNet>();
  net->setClock([this] { return clock; });
  ASSERT_TRUE(net->start("127.0.0.1", join));
  seq = 0;
  tick();
  Snapshot& armed = frame(seq, {});
  loadout::Gear g = fullGear();
  armed.self(net->predicted(), 100, &g).setWeapons(0xFF);
  ASSERT_TRUE(deliver(armed));

  const Vec3 eye = net->predicted().pos + Vec3{0.0f, sim::kEyeHeight, 0.0f};
  const Vec3 aim{target->pos.x, target->pos.y + target->height * 0.5f, target->pos.z};
  sim::Cmd c;
  c.buttons = sim::BtnFire1;
  c.weapon = combat::Disc;
  c.yaw = 0.0f;  // facing -z, straight at the structure
  c.pitch = std::atan2(aim.y - eye.y, eye.z - aim.z);
  const size_t booms = net->explosions().size();
  tick(c);
  c.buttons = 0;
  for (int i = 0; i < 60 && net->explosions().size() == booms; ++i) tick(c);
  ASSERT_GT(net->explosions().size(), booms) << "the disc never hit anything";
  const GameNet::Boom b = net->explosions().back();
  const float face = target->pos.z + target->halfWidth + d.collisionRadius;
  EXPECT_NEAR(b.pos.z, face, 0.05f) << "the disc ends on the near face";
  EXPECT_NEAR(b.pos.x, target->pos.x, 0.5f);
  EXPECT_GT(b.pos.y, target->pos.y + 0.5f) << "it hit the structure, not the ground";
}

TEST_F(GhostTest, DeathDropsTheGhosts) {
  fire(combat::Blaster, 0.2f);
  ASSERT_EQ(net->ghostCount(), 1u);
  Snapshot dead(++serverTick, 1);
  dead.self(net->predicted(), 0);
  ASSERT_TRUE(deliver(dead));
  EXPECT_EQ(net->ghostCount(), 0u);
}

TEST_F(GhostTest, GrenadesArePrimedThrownAndFlown) {
  sim::Cmd c;
  c.buttons = sim::BtnGrenade;
  c.pitch = 0.3f;
  tick(c);  // press: priming starts
  for (int i = 0; i < 30; ++i) tick(c);
  EXPECT_NEAR(net->primeCharge(), 30 * 0.032f * 0.5f, 1e-4f);
  c.buttons = 0;
  tick(c);
  EXPECT_LT(net->primeCharge(), 0.0f);
  EXPECT_EQ(net->carry().grenades, 2);
  ASSERT_EQ(net->ghostCount(), 1u);
  EXPECT_EQ(net->projectiles().back().kind, combat::HandGrenade);
  // The fuse runs from the start of priming: 3 s minus the 0.96 s held.
  int ticks = 0;
  while (net->ghostCount() > 0 && ticks < 200) {
    tick();
    ++ticks;
  }
  EXPECT_NEAR(ticks, 64, 2);
  bool exploded = false;
  for (const GameNet::Boom& b : net->explosions()) exploded |= b.kind == combat::HandGrenade;
  EXPECT_TRUE(exploded) << "a hand grenade whose fuse runs out explodes";
}

TEST_F(GhostTest, AnExpiredDiscVanishesWithoutExplosion) {
  fire(combat::Disc, 0.6f);  // steeply up: 6.5 s of flight end in mid-air
  ASSERT_EQ(net->ghostCount(), 1u);
  const size_t booms = net->explosions().size();
  idle(210);
  EXPECT_EQ(net->ghostCount(), 0u);
  EXPECT_EQ(net->explosions().size(), booms);
}

TEST_F(GhostTest, ServerTimersAreReplayedOverPendingCommands) {
  // Command 2 fires a disc. The server has applied only command 1 and says the
  // weapon is cool with 20 discs: replaying command 2 takes one.
  fire(combat::Disc, 0.3f);
  ASSERT_TRUE(deliver(frame(1, {})));
  EXPECT_EQ(net->carry().ammo[0], 19);
  // Once the server has command 2 too, its own count stands.
  ASSERT_TRUE(deliver(frame(seq, {})));
  EXPECT_EQ(net->carry().ammo[0], 20);
}

// --- Other players and the clock phase ----------------------------------------

class RemoteTest : public GameNetTest {
 protected:
  uint32_t serverTick = 0;
  void SetUp() override {
    GameNetTest::SetUp();
    tick();
  }
  bool others(std::vector<std::pair<uint32_t, sim::State>> list, double at) {
    clock = at;
    Snapshot f(++serverTick, 1);
    f.self(net->predicted());
    auto l = f.f.initOthers(unsigned(list.size()));
    for (unsigned i = 0; i < list.size(); ++i) {
      l[i].setId(list[i].first);
      l[i].setFaction(wire::Faction::RODERUD_EZARU);
      l[i].setHealth(80);
      fillState(l[i], list[i].second);
    }
    return deliver(f);
  }
  static sim::State at(float x, float yaw) {
    sim::State s;
    s.pos = Vec3{x, 10.0f, 0.0f};
    s.yaw = yaw;
    return s;
  }
  std::vector<GameNet::Remote> now(double t) {
    clock = t;
    std::vector<GameNet::Remote> out;
    net->remotes(out);
    return out;
  }
};

TEST_F(RemoteTest, OneSnapshotIsDrawnAsIs) {
  g_interpAuto = false;
  ASSERT_TRUE(others({{9, at(5.0f, 1.0f)}}, 2000.0));
  auto r = now(2000.05);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].st.pos.x, 5.0f);
  EXPECT_EQ(r[0].health, 80);
  EXPECT_EQ(r[0].faction, world::RoderudEzaru);
}

TEST_F(RemoteTest, InterpolatesTheShortWayRoundAndNeverExtrapolates) {
  g_interpAuto = false;
  g_interpDelay = 0.1;
  ASSERT_TRUE(others({{9, at(0.0f, 3.1f)}}, 2000.0));
  ASSERT_TRUE(others({{9, at(10.0f, -3.1f)}}, 2000.032));
  auto r = now(2000.1 + 0.016);  // render time halfway
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0].st.pos.x, 5.0f, 1e-3f);
  EXPECT_GT(std::fabs(r[0].st.yaw), 3.13f) << "passes through ±π, not 0: " << r[0].st.yaw;
  r = now(2000.1 + 0.5);
  EXPECT_EQ(r[0].st.pos.x, 10.0f) << "later than every snapshot: the newest, unchanged";
  r = now(2000.0);
  EXPECT_EQ(r[0].st.pos.x, 0.0f) << "earlier than every snapshot: the oldest position";
}

TEST_F(RemoteTest, SameReceiveTimeGivesTheLaterSnapshotAndLeaversVanish) {
  g_interpAuto = false;
  ASSERT_TRUE(others({{9, at(0.0f, 0.0f)}, {10, at(1.0f, 0.0f)}}, 2000.0));
  ASSERT_TRUE(others({{9, at(4.0f, 0.0f)}, {10, at(1.0f, 0.0f)}}, 2000.0));
  auto r = now(2000.1);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& x : r) {
    if (x.id == 9) {
      EXPECT_EQ(x.st.pos.x, 4.0f);
    }
  }
  ASSERT_TRUE(others({{10, at(1.0f, 0.0f)}}, 2000.5));
  r = now(2000.6);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, 10u);
}

TEST_F(RemoteTest, AutomaticDelayStaysInRange) {
  struct Case {
    const char* name;
    double spacing[4];  // arrival gaps, cycled
    double lo, hi;      // where the delay ends up
  } cases[] = {
      {"steady", {0.032, 0.032, 0.032, 0.032}, 0.0635, 0.0665},
      {"jittery", {0.002, 0.090, 0.010, 0.026}, 0.10, 0.15},
      {"bursty", {0.0, 0.0, 0.0, 0.5}, 0.1499, 0.15},
  };
  for (const Case& c : cases) {
    g_interpDelay = 0.1;
    g_interpAuto = true;
    net = std::make_unique<GameNet>();
    net->setClock([this] { return clock; });
    ASSERT_TRUE(net->start("127.0.0.1", join));
    tick();
    double t = 3000.0;
    double lo = 1, hi = 0;
    for (int i = 0; i < 600; ++i) {
      t += c.spacing[i % 4];
      ASSERT_TRUE(others({}, t));
      if (i > 0) {
        lo = std::min(lo, g_interpDelay);
        hi = std::max(hi, g_interpDelay);
      }
    }
    EXPECT_GE(lo, 0.05) << c.name;
    EXPECT_LE(hi, 0.15) << c.name;
    EXPECT_GE(g_interpDelay, c.lo) << c.name;
    EXPECT_LE(g_interpDelay, c.hi) << c.name;
  }
  // A fixed delay never adapts.
  g_interpAuto = false;
  g_interpDelay = 0.04;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(others({}, 4000.0 + 0.3 * i));
  EXPECT_EQ(g_interpDelay, 0.04);
}

// The "interp_ms" setting fixes the delay, clamped to 40-300 ms, and the delay
// then never adapts; 0 or less leaves it automatic.
TEST_F(RemoteTest, ConfiguredDelayIsClampedAndNeverAdapts) {
  struct Case {
    float ms;
    double delay;
    bool automatic;
  } cases[] = {{20.0f, 0.04, false},
               {500.0f, 0.3, false},
               {120.0f, 0.12, false},
               {0.0f, 0.1, true},
               {-5.0f, 0.1, true}};
  double t = 5000.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    g_interpDelay = 0.1;
    g_interpAuto = true;
    configureInterp(c.ms);
    EXPECT_DOUBLE_EQ(g_interpDelay, c.delay);
    EXPECT_EQ(g_interpAuto, c.automatic);
    if (c.automatic) continue;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(others({}, t += (i % 2 ? 0.002 : 0.2)));
    EXPECT_DOUBLE_EQ(g_interpDelay, c.delay) << "a fixed delay never adapts";
  }
  g_interpAuto = true;
  g_interpDelay = 0.1;
}

TEST(GameNetPhase, StepsBacksOffHoldsAndSettles) {
  GameNet net;
  double t = 10.0;
  auto window = [&](float rtt, int samples = 10) {
    for (int i = 0; i < samples; ++i) net.phaseSample(rtt, t += 0.032);
  };
  window(50.0f, 6);  // skipped at the start
  EXPECT_EQ(net.takePhaseShift(), 0.0);
  window(50.0f);
  EXPECT_NEAR(net.takePhaseShift(), 0.002, 1e-12) << "one window: 2 ms later";
  EXPECT_EQ(net.takePhaseShift(), 0.0) << "taken once";
  window(50.0f, 6);
  window(55.0f);  // within 10 ms of the best
  EXPECT_NEAR(net.takePhaseShift(), 0.002, 1e-12);
  window(50.0f, 6);
  window(61.0f);  // more than 10 ms above the best: crossed the server's tick
  EXPECT_NEAR(net.takePhaseShift(), -0.006, 1e-12);
  EXPECT_NEAR(net.phaseTotal(), -0.002, 1e-12);

  // The hold: a second of samples counts for nothing.
  window(500.0f, 30);
  EXPECT_EQ(net.takePhaseShift(), 0.0);
  t += 1.0;
  window(500.0f, 6);  // skipped
  window(40.0f);      // the first window after the hold: settled at 40 ms
  EXPECT_EQ(net.takePhaseShift(), 0.0);
  window(0.0f, 6);
  window(46.0f);  // within the 6 ms tolerance: stays
  EXPECT_EQ(net.takePhaseShift(), 0.0);
  window(0.0f, 6);
  window(47.0f);  // slower: searching again, starting from this window
  EXPECT_NEAR(net.takePhaseShift(), 0.002, 1e-12);
}

}  // namespace

// --- Against our real game server -------------------------------------------

namespace real {

// Our game server on 127.0.0.1 and a connection joined to it, both stepped by the
// test on one fake clock.
struct Battle {
  sim::State start = groundState(200.0f, -300.0f);
  server::Tickets tickets;
  std::unique_ptr<server::GameServer> srv;
  double clock = 5000.0;
  GameNet net;

  explicit Battle(uint32_t playerId) {
    server::TicketInfo info;
    info.ticket = 0x5EC0DE000000ull + playerId;
    info.accountId = playerId;
    info.playerId = playerId;
    info.name = "player" + std::to_string(playerId);
    info.faction = 1;
    info.spawnX = start.pos.x;
    info.spawnY = start.pos.y;
    info.spawnZ = start.pos.z;
    info.spawnYaw = 0.5f;
    tickets.issue(info);
    srv = std::make_unique<server::GameServer>(tickets);
    std::string err;
    EXPECT_TRUE(srv->open(0, kLoopback, &err)) << err;
    net.setClock([this] { return clock; });
    JoinInfo join;
    join.ticket = info.ticket;
    join.playerId = playerId;
    join.udpPort = srv->port();
    join.spawn = start.pos;
    join.spawnYaw = 0.5f;
    EXPECT_TRUE(net.start("127.0.0.1", join));
  }

  // One tick on both sides. With `late` the server ticks before the client's
  // command of this tick is sent, so it answers each command one tick later, as
  // over a short real link. Then waits for the server's frame.
  void exchange(const sim::Cmd& c, bool late) {
    const uint32_t before = net.snapshots();
    if (late) srv->tick(clock);
    net.tick(c);
    clock += 0.032;
    if (!late) srv->tick(clock);
    const double end = nowSeconds() + 0.5;
    while (net.snapshots() == before && nowSeconds() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      net.poll();
    }
  }
};

TEST(GameNetServer, PredictionAgreesWithTheRealServer) {
  Battle b(7);
  bool linkedSeen = false;
  for (int i = 0; i < 300; ++i) {
    sim::Cmd c;
    c.moveZ = int8_t(i % 80 < 60 ? 127 : 0);
    c.moveX = int8_t((i / 25) % 2 ? 100 : -100);
    c.yaw = 0.5f + 0.004f * float(i);
    c.pitch = 0.25f;
    c.weapon = 4;  // blaster: a shot every 0.3 s
    if (i % 50 > 30) c.buttons |= sim::BtnJet;
    if (i % 70 == 5) c.buttons |= sim::BtnJump;
    if (i % 40 < 20) c.buttons |= sim::BtnFire1;
    b.exchange(c, false);
    for (const GameNet::Proj& p : b.net.projectiles()) {
      // A server projectile drawn under a local id: handed over from its ghost.
      if ((p.id & 0x80000000u) && b.net.ghostCount() == 0) linkedSeen = true;
    }
  }
  EXPECT_GE(b.net.snapshots(), 290u);
  EXPECT_EQ(b.net.teleports(), 0u);
  EXPECT_EQ(b.net.maxCorrection(), 0.0f) << "the server ran the same steps on the same commands";
  EXPECT_LE(b.net.pendingCount(), 3u);
  EXPECT_TRUE(linkedSeen) << "shots were handed over from ghosts to the server's projectiles";
  EXPECT_GT(length(b.net.predicted().pos - b.start.pos), 20.0f);
}

TEST(GameNetServer, OwnDiscAtTheFeetIsPredictedExactlyAndShownOnce) {
  Battle b(8);
  std::set<uint32_t> serverBooms, localBooms;
  for (int i = 0; i < 100; ++i) {
    sim::Cmd c;
    c.pitch = -1.5f;
    if (i == 20) c.buttons = sim::BtnFire1;
    b.exchange(c, true);  // the ghost flies one step before the server answers
    for (const GameNet::Boom& boom : b.net.explosions()) {
      if (boom.id & 0x80000000u)
        localBooms.insert(boom.id);
      else
        serverBooms.insert(boom.id);
    }
    if (i == 21) {
      EXPECT_GT(b.net.predicted().vel.y, 10.0f) << "thrown up by our own disc at once";
    }
  }
  EXPECT_EQ(localBooms.size(), 1u) << "the disc exploded on screen at once";
  EXPECT_TRUE(serverBooms.empty()) << "the server's event matched our prediction";
  EXPECT_EQ(b.net.maxCorrection(), 0.0f) << "the predicted knockback was the server's";
  EXPECT_EQ(b.net.teleports(), 0u);
}

}  // namespace real
