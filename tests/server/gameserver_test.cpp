// The game server against clients on 127.0.0.1, driven tick by tick.
#include "gameserver.h"

#include <arpa/inet.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "classes.h"
#include "datablocks.h"
#include "faction.h"
#include "net/gamenet.h"
#include "hexmap.h"
#include "protocol.h"
#include "structures.h"
#include "world.h"

namespace vrel::server {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A minimal game client built on the protocol header: sends ClientFrames, keeps
// the newest ServerFrame's fields it is asked about.
struct Frame {
  uint32_t serverTick = 0, ackSeq = 0, chatAck = 0, loadoutAck = 0;
  uint8_t station = 0, loadoutResult = 0, capProgress = 0, capFaction = 0;
  uint16_t capBase = 0, stationId = 0, health = 0;
  sim::State self;
  loadout::Gear gear;
  uint8_t weapons = 0;
  size_t others = 0, projectiles = 0, sensed = 0, bytes = 0;
  std::vector<uint32_t> otherIds;
  std::vector<uint32_t> eventIds;
  std::vector<std::pair<uint32_t, std::string>> chat;  // seq, text
  std::vector<uint8_t> chatKinds;
  std::vector<std::pair<uint16_t, uint8_t>> structures;  // id, state
  std::vector<uint8_t> owners;
};

struct TestClient {
  UdpSocket sock;
  Endpoint server;
  uint64_t ticket = 0;
  uint32_t chatRecv = 0;

  TestClient(uint16_t port, uint64_t t) : ticket(t) {
    EXPECT_TRUE(sock.open(0, kLoopback));
    server = makeEndpoint(kLoopback, port);
  }

  void send(const std::vector<sim::Cmd>& cmds, uint32_t chatSeq = 0, const std::string& chat = "",
            bool team = false) {
    capnp::MallocMessageBuilder msg(kClientFirstSegmentWords);
    auto f = msg.initRoot<wire::ClientFrame>();
    f.setTicket(ticket);
    f.setChatRecv(chatRecv);
    auto l = f.initCmds(static_cast<unsigned>(cmds.size()));
    for (size_t i = 0; i < cmds.size(); ++i) fillCmd(l[static_cast<unsigned>(i)], cmds[i]);
    if (chatSeq != 0) {
      f.setChatSeq(chatSeq);
      f.setChatText(chat);
      f.setChatTeam(team);
    }
    auto words = encodeDatagram(msg);
    sock.sendTo(server, words.begin(), words.size() * 8);
  }

  // Reads every waiting frame (waiting briefly for the first); returns the newest.
  std::vector<Frame> drain(int waitMs = 50) {
    std::vector<Frame> out;
    uint8_t buf[2048];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      Endpoint from;
      long n = sock.recvFrom(buf, sizeof buf, from);
      if (n < 0) {
        if (!out.empty() || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      Frame fr;
      fr.bytes = static_cast<size_t>(n);
      bool ok = readDatagram<wire::ServerFrame>(
          buf, static_cast<size_t>(n), [&](wire::ServerFrame::Reader r) {
            fr.serverTick = r.getServerTick();
            fr.ackSeq = r.getAckSeq();
            fr.chatAck = r.getChatAck();
            fr.loadoutAck = r.getLoadoutAck();
            fr.station = r.getStation();
            fr.stationId = r.getStationId();
            fr.loadoutResult = r.getLoadoutResult();
            fr.capBase = r.getCapBase();
            fr.capProgress = r.getCapProgress();
            fr.capFaction = r.getCapFaction();
            fr.self = stateFrom(r.getSelf());
            fr.gear = gearFrom(r.getSelf());
            fr.health = r.getSelf().getHealth();
            fr.weapons = r.getSelf().getWeapons();
            fr.others = r.getOthers().size();
            for (auto o : r.getOthers()) fr.otherIds.push_back(o.getId());
            fr.projectiles = r.getProjectiles().size();
            fr.sensed = r.getSensed().size();
            for (auto e : r.getEvents()) fr.eventIds.push_back(e.getId());
            for (auto s : r.getStructures()) fr.structures.emplace_back(s.getId(), s.getState());
            for (auto b : r.getOwners()) fr.owners.push_back(b);
            for (auto c : r.getChat()) {
              if (c.getSeq() == chatRecv + 1) {
                chatRecv = c.getSeq();
                fr.chat.emplace_back(c.getSeq(), c.getText().cStr());
                fr.chatKinds.push_back(c.getKind());
              }
            }
          });
      EXPECT_TRUE(ok) << "server sent a frame that does not parse";
      EXPECT_LE(n, static_cast<long>(kMaxDatagram)) << "frame larger than a datagram";
      out.push_back(fr);
    }
    return out;
  }
};

// Ground spot near a base, with the point standing on the terrain.
Vec3 groundAt(float x, float z) {
  return Vec3{x, world::terrainHeight(x, z), z};
}

// A spot on open ground 40 m out from the Nexus, clear of its equipment.
Vec3 openGround() {
  const world::Base& b = world::WorldMap::get().bases()[0];
  float x, z;
  world::baseLocalToWorld(b, world::baseYaw(b), -40.0f, -40.0f, x, z);
  return groundAt(x, z);
}

struct GameServerLoopback : ::testing::Test {
  Tickets tickets;
  ServerStatus status;
  GameServer server{tickets, &status};
  uint16_t port = 0;
  double now = 100.0;

  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server.open(0, kLoopback, &err)) << err;
    port = server.port();
  }

  uint64_t issue(uint32_t playerId, uint8_t faction, Vec3 spawn, float yaw = 0.0f,
                 const std::string& name = "") {
    TicketInfo t;
    t.ticket = 0x1000 + playerId * 7919ull;
    t.accountId = playerId;
    t.playerId = playerId;
    t.name = name.empty() ? "player" + std::to_string(playerId) : name;
    t.faction = faction;
    t.spawnX = spawn.x;
    t.spawnY = spawn.y;
    t.spawnZ = spawn.z;
    t.spawnYaw = yaw;
    tickets.issue(t);
    return t.ticket;
  }

  void tick() {
    // Give loopback datagrams a moment to arrive before the server reads.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    server.tick(now);
    now += 0.032;
  }

  sim::State serverState(uint32_t id) {
    sim::State s;
    server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
      if (Player* p = w.find(id)) s = p->st;
    });
    return s;
  }
};

sim::Cmd cmdOf(uint32_t seq, int8_t mx, int8_t mz, float yaw, uint32_t buttons = 0) {
  sim::Cmd c;
  c.seq = seq;
  c.moveX = mx;
  c.moveZ = mz;
  c.yaw = yaw;
  c.buttons = buttons;
  return c;
}

bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(GameServerLoopback, UnknownTicketGetsNoAnswerAndValidTicketJoins) {
  TestClient stranger(port, 0xBADBADull);
  stranger.send({cmdOf(1, 0, 0, 0)});
  tick();
  EXPECT_TRUE(stranger.drain(30).empty()) << "a ticket the lobby never issued must get no answer";
  EXPECT_EQ(server.clientCount(), 0u);

  const Vec3 spawn = openGround();
  TestClient c(port, issue(7, 1, spawn, 0.5f));
  c.send({cmdOf(1, 0, 0, 0.5f)});
  tick();
  auto frames = c.drain();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().ackSeq, 1u);
  EXPECT_EQ(frames.back().health, kMaxHealth);
  EXPECT_EQ(status.onlinePlayers.load(), 1u);

  // The same ticket from another port is ignored; the bound client still gets frames.
  TestClient thief(port, c.ticket);
  thief.send({cmdOf(2, 0, 127, 0.5f)});
  tick();
  EXPECT_TRUE(thief.drain(30).empty());
  EXPECT_EQ(c.drain().back().ackSeq, 1u) << "commands from another address must not be applied";
}

TEST_F(GameServerLoopback, AiPlayersFillTheBattleAndOneStepsAsideForAPerson) {
  server.setAi(3, 3, 1);
  for (int i = 0; i < 5; ++i) tick();
  auto aiCount = [&] {
    size_t n = 0;
    server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
      for (const auto& [id, p] : w.players()) n += AiPlayers::isAi(id) ? 1 : 0;
    });
    return n;
  };
  EXPECT_EQ(aiCount(), 3u) << "one a faction";
  EXPECT_EQ(status.onlinePlayers.load(), 0u) << "AI players take no seat a person needs";
  // A person joins a faction that holds its share: its AI player leaves, and
  // the person's frames show the other two.
  TestClient c(port, issue(9, 2, openGround()));
  std::vector<Frame> frames;
  for (uint32_t seq = 1; seq <= 40; ++seq) {
    c.send({cmdOf(seq, 0, 0, 0.0f)});
    tick();
    for (const Frame& f : c.drain(5)) frames.push_back(f);
  }
  EXPECT_EQ(aiCount(), 2u);
  ASSERT_FALSE(frames.empty());
  const Frame& last = frames.back();
  EXPECT_EQ(last.others, 2u);
  for (uint32_t id : last.otherIds) EXPECT_TRUE(AiPlayers::isAi(id)) << id;
  server.setAi(0, 3, 1);
  tick();
  EXPECT_EQ(aiCount(), 0u);
}

TEST_F(GameServerLoopback, MovementMatchesTheSharedStepBitForBit) {
  const Vec3 spawn = openGround();
  TestClient c(port, issue(3, 2, spawn, 1.0f));
  // The client's own prediction, started exactly like the connection starts it.
  sim::State mine;
  mine.pos = spawn;
  mine.yaw = 1.0f;
  mine.grounded = mine.hadContact = true;
  mine.ticksSinceContact = 0;
  mine.traction = 0.801f;
  std::vector<sim::Cmd> sent;
  for (uint32_t seq = 1; seq <= 120; ++seq) {
    uint32_t b = 0;
    if (seq == 20) b |= sim::BtnJump;
    if (seq > 40 && seq < 80) b |= sim::BtnJet;
    const sim::Cmd cmd =
        cmdOf(seq, seq > 90 ? 60 : 0, 127, 1.0f + 0.01f * static_cast<float>(seq), b);
    sim::step(mine, cmd);
    sent.push_back(cmd);
    std::vector<sim::Cmd> last(sent.end() - std::min<size_t>(4, sent.size()), sent.end());
    c.send(last);
    tick();
    c.drain(5);
  }
  auto frames = c.drain();
  const sim::State s = serverState(3);
  EXPECT_TRUE(sameBits(s.pos.x, mine.pos.x) && sameBits(s.pos.y, mine.pos.y) &&
              sameBits(s.pos.z, mine.pos.z))
      << "server " << s.pos.x << "," << s.pos.y << "," << s.pos.z << " client " << mine.pos.x << ","
      << mine.pos.y << "," << mine.pos.z;
  EXPECT_TRUE(sameBits(s.energy, mine.energy));
  EXPECT_GT(length(s.pos - spawn), 20.0f) << "the player should have moved";
}

TEST_F(GameServerLoopback, CommandsBeyondTheTickRateAreNotApplied) {
  TestClient c(port, issue(4, 1, openGround()));
  // A cheating client sends many fresh commands per frame: at most kMaxCmdsPerFrame
  // are taken per frame and at most kMaxCmdsPerTick applied per tick.
  uint32_t seq = 0;
  for (int t = 0; t < 62; ++t) {
    std::vector<sim::Cmd> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(cmdOf(++seq, 0, 127, 0));
    c.send(burst);
    tick();
  }
  auto frames = c.drain();
  ASSERT_FALSE(frames.empty());
  // Over 62 ticks (about 2 s) the bank of 32 plus one per tick bounds what is applied.
  EXPECT_LE(frames.back().ackSeq, 32u + 62u);
  EXPECT_GE(frames.back().ackSeq, 62u) << "an honest rate must still be served";
}

// The state a freshly joined player starts from, as the client primes it.
sim::State joinState(Vec3 spawn) {
  sim::State s;
  s.pos = spawn;
  s.grounded = true;
  s.hadContact = true;
  s.ticksSinceContact = 0;
  s.traction = data::kSurfaceFriction;
  return s;
}

TEST_F(GameServerLoopback, DuplicateLateAndAbsurdCommandsAreIgnored) {
  const Vec3 spawn = openGround();
  TestClient c(port, issue(5, 1, spawn));
  const sim::Cmd originals[] = {cmdOf(1, 0, 127, 0.3f), cmdOf(2, 40, 127, 0.3f),
                                cmdOf(3, 0, 127, 0.5f)};
  c.send({originals[0], originals[1]});
  tick();
  c.send({cmdOf(1, 127, 0, 2.0f), cmdOf(2, -127, 0, 2.0f)});  // duplicates, other input
  tick();
  c.send({cmdOf(100000, 0, 127, 0)});  // absurd jump
  c.send({originals[2]});
  tick();
  auto frames = c.drain();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().ackSeq, 3u);
  // Only the originals moved the player, each once.
  sim::State expect = joinState(spawn);
  for (const sim::Cmd& cmd : originals) sim::step(expect, cmd);
  const sim::State s = serverState(5);
  EXPECT_TRUE(sameBits(s.pos.x, expect.pos.x) && sameBits(s.pos.y, expect.pos.y) &&
              sameBits(s.pos.z, expect.pos.z))
      << "server at " << s.pos.x << ", " << s.pos.z << "; the originals lead to " << expect.pos.x
      << ", " << expect.pos.z;
  EXPECT_TRUE(sameBits(s.vel.x, expect.vel.x) && sameBits(s.vel.z, expect.vel.z));

  sim::Cmd nan = cmdOf(4, 0, 0, std::nanf(""));
  nan.pitch = INFINITY;
  c.send({nan});
  tick();
  const sim::State after = serverState(5);
  EXPECT_TRUE(std::isfinite(after.pos.x) && std::isfinite(after.yaw) && std::isfinite(after.pitch));
}

// A command whose every copy was lost (four datagrams in a row) is waited for a
// few ticks and then given up: the commands after it are applied.
TEST_F(GameServerLoopback, ACommandLostInEveryCopyIsSkippedAfterAShortWait) {
  const Vec3 spawn = openGround();
  TestClient c(port, issue(7, 1, spawn));
  std::vector<sim::Cmd> sent;
  for (uint32_t s = 1; s <= 20; ++s) sent.push_back(cmdOf(s, 0, 127, 0.2f));
  auto window = [&](uint32_t newest) {  // the newest four, as the client sends them
    std::vector<sim::Cmd> w;
    for (uint32_t s = newest > 3 ? newest - 3 : 1; s <= newest; ++s)
      if (s != 6) w.push_back(sent[s - 1]);  // command 6 never arrives
    return w;
  };
  std::vector<uint32_t> acks;
  for (uint32_t s = 1; s <= 20; ++s) {
    c.send(window(s));
    tick();
    auto frames = c.drain(5);
    acks.push_back(frames.empty() ? 0 : frames.back().ackSeq);
  }
  // Commands 1-5 go at once; 7 waits for 6 while frames keep coming for kGapWait
  // (four ticks here), then 6 is given up.
  const int waitTicks = static_cast<int>(std::ceil(kGapWait / 0.032));
  EXPECT_EQ(acks[5], 5u);
  for (int t = 6; t < 6 + waitTicks; ++t) EXPECT_EQ(acks[static_cast<size_t>(t)], 5u) << t;
  EXPECT_EQ(acks[static_cast<size_t>(6 + waitTicks)], static_cast<uint32_t>(7 + waitTicks))
      << "6 given up, all after it applied";
  EXPECT_EQ(acks.back(), 20u) << "the commands after the lost one are all applied";
  sim::State expect = joinState(spawn);
  for (const sim::Cmd& cmd : sent)
    if (cmd.seq != 6) sim::step(expect, cmd);
  const sim::State st = serverState(7);
  EXPECT_TRUE(sameBits(st.pos.x, expect.pos.x) && sameBits(st.pos.z, expect.pos.z))
      << "every command but the lost one applied once, in order";
}

// A server that stalls (a slow tick on a busy machine) skips the ticks it
// missed; the commands its clients sent meanwhile are still theirs to spend, so
// after the stall it catches up instead of lagging behind for good.
TEST_F(GameServerLoopback, CommandsSentWhileTheServerStalledAreCaughtUp) {
  TestClient c(port, issue(13, 1, openGround()));
  uint32_t seq = 0;
  auto sendOne = [&] {
    ++seq;
    std::vector<sim::Cmd> w;
    for (uint32_t s = seq > 3 ? seq - 3 : 1; s <= seq; ++s) w.push_back(cmdOf(s, 0, 127, 0.1f));
    c.send(w);
  };
  for (int t = 0; t < 40; ++t) {
    sendOne();
    tick();
  }
  // Five stalls of half a second each: the client goes on at one command a tick.
  for (int stall = 0; stall < 5; ++stall) {
    for (int i = 0; i < 16; ++i) sendOne();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now += 0.5 - 0.032;
    tick();
  }
  for (int t = 0; t < 30; ++t) {
    sendOne();
    tick();
  }
  auto frames = c.drain(5);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().ackSeq, seq) << "the server must have caught up with every command";
}

// A tick that stalls must not cost datagrams: the socket holds seconds of
// frames. (Only where the system lets a socket have a buffer that large.)
TEST_F(GameServerLoopback, AStalledTickLosesNoDatagrams) {
  long rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  if (rmemMax < 2l << 20) GTEST_SKIP() << "net.core.rmem_max is only " << rmemMax;
  TestClient c(port, issue(14, 1, openGround()));
  constexpr int kFrames = 3000;  // 64 clients' frames over 1.5 s
  for (int i = 1; i <= kFrames; ++i) c.send({cmdOf(static_cast<uint32_t>(i), 0, 0, 0)});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tick();
  server.inspect([&](GameWorld&, const auto&, const ServerStats& st) {
    EXPECT_EQ(st.datagramsIn, static_cast<uint64_t>(kFrames)) << "datagrams lost in the socket";
  });
}

TEST_F(GameServerLoopback, MalformedDatagramsNeverCrashOrAnswer) {
  TestClient c(port, issue(6, 1, openGround()));
  c.send({cmdOf(1, 0, 0, 0)});
  tick();
  c.drain();
  // Valid frame bytes as a base for mutation.
  capnp::MallocMessageBuilder msg;
  auto f = msg.initRoot<wire::ClientFrame>();
  f.setTicket(c.ticket);
  f.setChatSeq(9);
  f.setChatText("hello");
  fillCmd(f.initCmds(4)[0], cmdOf(2, 1, 1, 0));
  auto words = encodeDatagram(msg);
  std::vector<uint8_t> good(words.asBytes().begin(), words.asBytes().end());
  std::mt19937 rng(1234);
  UdpSocket junk;
  ASSERT_TRUE(junk.open(0, kLoopback));
  const Endpoint to = makeEndpoint(kLoopback, port);
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      std::vector<uint8_t> d = good;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips; ++k) d[rng() % d.size()] = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0) d.resize(rng() % (d.size() + 1));
      junk.sendTo(to, d.data(), d.size());
      c.sock.sendTo(to, d.data(), d.size());  // from the bound address too
    }
    std::vector<uint8_t> big(1400 * 4, 0xAB);
    junk.sendTo(to, big.data(), big.size());
    junk.sendTo(to, big.data(), 0);
    tick();
  }
  uint8_t buf[2048];
  Endpoint from;
  EXPECT_LT(junk.recvFrom(buf, sizeof buf, from), 0) << "junk must never be answered";
  c.send({cmdOf(2, 0, 0, 0)});
  tick();
  EXPECT_FALSE(c.drain().empty()) << "the server keeps serving its client";
}

// A datagram handed in directly goes the socket's way: counted, admitted, bound to
// its sender, who then gets frames on its real socket.
TEST_F(GameServerLoopback, DatagramHandedInDirectlyIsTakenLikeOneFromTheSocket) {
  TestClient c(port, issue(9, 1, openGround()));
  capnp::MallocMessageBuilder msg;
  auto f = msg.initRoot<wire::ClientFrame>();
  f.setTicket(c.ticket);
  fillCmd(f.initCmds(1)[0], cmdOf(1, 0, 0, 0));
  auto words = encodeDatagram(msg);
  const Endpoint from = makeEndpoint(kLoopback, c.sock.localPort());
  server.handleDatagram(words.asBytes().begin(), words.asBytes().size(), from, now);
  const std::vector<uint8_t> junk(9000, 0xAB);  // longer than any socket read
  server.handleDatagram(junk.data(), junk.size(), from, now);
  tick();
  auto frames = c.drain();
  ASSERT_FALSE(frames.empty()) << "the client admitted through handleDatagram gets frames";
  EXPECT_EQ(frames.back().ackSeq, 1u);
  server.inspect([&](GameWorld&, const auto&, const ServerStats& st) {
    EXPECT_EQ(st.datagramsIn, 2u);
    EXPECT_EQ(st.dropped, 1u);
    EXPECT_EQ(st.bytesIn, words.asBytes().size() + 8192u) << "bytes beyond a socket read are cut";
  });
}
TEST_F(GameServerLoopback, SilentClientIsRemovedAfterTenSeconds) {
  TestClient c(port, issue(8, 1, openGround()));
  c.send({cmdOf(1, 0, 0, 0)});
  tick();
  EXPECT_EQ(server.clientCount(), 1u);
  for (int i = 0; i < 300; ++i) server.tick(now += 0.032);  // 9.6 s
  EXPECT_EQ(server.clientCount(), 1u);
  for (int i = 0; i < 20; ++i) server.tick(now += 0.032);
  EXPECT_EQ(server.clientCount(), 0u);
  EXPECT_EQ(status.onlinePlayers.load(), 0u);
  // The seat is gone for good: the ticket no longer admits anyone, so the player
  // cannot come back healed at the spawn point by speaking up again.
  EXPECT_FALSE(tickets.find(c.ticket).has_value()) << "a timed-out ticket must be revoked";
  c.drain(1);
  c.send({cmdOf(2, 0, 0, 0)});
  tick();
  EXPECT_TRUE(c.drain(20).empty()) << "a revoked ticket gets no answer";
  EXPECT_EQ(server.clientCount(), 0u);
}

TEST_F(GameServerLoopback, ChatIsRelayedOnceWithVoiceLinesAndTeamScope) {
  TestClient a(port, issue(10, 1, openGround(), 0, "alice"));
  TestClient b(port, issue(11, 1, openGround(), 0, "bob"));
  TestClient e(port, issue(12, 2, openGround(), 0, "eve"));
  uint32_t seq = 0;
  auto all = [&](uint32_t chatSeq, const std::string& text, bool team) {
    ++seq;
    a.send({cmdOf(seq, 0, 0, 0)}, chatSeq, text, team);
    b.send({cmdOf(seq, 0, 0, 0)});
    e.send({cmdOf(seq, 0, 0, 0)});
    tick();
  };
  std::vector<std::string> gotA, gotB, gotE;
  auto collect = [&] {
    for (auto& f : a.drain(5))
      for (auto& l : f.chat) gotA.push_back(l.second);
    for (auto& f : b.drain(5))
      for (auto& l : f.chat) gotB.push_back(l.second);
    for (auto& f : e.drain(5))
      for (auto& l : f.chat) gotE.push_back(l.second);
  };
  all(0, "", false);  // everyone joins first
  collect();
  // The same line in flight for several frames is relayed once.
  struct Line {
    uint32_t chatSeq;
    const char* text;
    bool team;
  };
  const Line lines[] = {{41, "hello all", false},
                        {42, "team only", true},
                        {43, "~wyes", true},
                        {44, "~whello", true},
                        {45, "~nosuchline", true},
                        {46, "~wyes|Spoofed words", false},
                        {47, "~~ plain tilde ~~", false}};
  for (const Line& l : lines) {
    // Five lines go at once; later ones wait for the pacing (one a second).
    for (int i = 0; i < (l.chatSeq > 45 ? 35 : 5); ++i) {
      all(l.chatSeq, l.text, l.team);
      collect();
    }
  }
  for (int i = 0; i < 10; ++i) {
    all(0, "", false);
    collect();
  }
  // A line that merely starts with "~" is plain text and relayed; one that would
  // be read as a voice line is refused, and the speaker is told so.
  EXPECT_EQ(gotA, (std::vector<std::string>{"hello all", "team only", "~wyes|Affirmative.",
                                            "~whello|Hello.", "~nosuchline", kChatRefused,
                                            "~~ plain tilde ~~"}));
  EXPECT_EQ(gotB, (std::vector<std::string>{"hello all", "team only", "~wyes|Affirmative.",
                                            "~whello|Hello.", "~nosuchline", "~~ plain tilde ~~"}));
  EXPECT_EQ(gotE, (std::vector<std::string>{"hello all", "~whello|Hello.", "~~ plain tilde ~~"}))
      << "team lines stay in the team; global voice lines reach everyone";
}

// An announcement (what a stopping server says) reaches every player once, as a notice.
TEST_F(GameServerLoopback, AnnouncementReachesEveryPlayerOnce) {
  TestClient a(port, issue(20, 1, openGround(), 0, "alice"));
  TestClient e(port, issue(21, 2, openGround(), 0, "eve"));
  std::vector<std::string> gotA, gotE;
  std::vector<uint8_t> kinds;
  for (uint32_t seq = 1; seq <= 12; ++seq) {
    a.send({cmdOf(seq, 0, 0, 0)});
    e.send({cmdOf(seq, 0, 0, 0)});
    if (seq == 3) server.announce("The server is shutting down in 3 seconds.");
    tick();
    for (auto& f : a.drain(5)) {
      for (auto& l : f.chat) gotA.push_back(l.second);
      kinds.insert(kinds.end(), f.chatKinds.begin(), f.chatKinds.end());
    }
    for (auto& f : e.drain(5))
      for (auto& l : f.chat) gotE.push_back(l.second);
  }
  EXPECT_EQ(kinds, std::vector<uint8_t>{kChatNotice}) << "shown as a notice, without a name";
  const std::vector<std::string> want = {"The server is shutting down in 3 seconds."};
  EXPECT_EQ(gotA, want);
  EXPECT_EQ(gotE, want);
}

// Loadout at a station of the player's own Nexus: walk there, ask, get it.
TEST_F(GameServerLoopback, LoadoutAtAPoweredStationIsAppliedAndValidated) {
  const world::Structure& st = world::structures()[1];  // a Nexus station
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  // Stand in front of the station, towards the base centre.
  const float dx = nexus.x - st.pos.x, dz = nexus.z - st.pos.z;
  const float len = std::sqrt(dx * dx + dz * dz);
  const Vec3 spot = groundAt(st.pos.x + dx / len * 1.2f, st.pos.z + dz / len * 1.2f);
  server.inspect(
      [&](GameWorld& w, const auto&, const ServerStats&) { w.setOwner(0, world::VoredIziva); });
  TestClient c(port, issue(20, 1, spot));
  uint32_t seq = 0;
  auto request = [&](uint32_t word) {
    Frame last;
    for (int i = 0; i < 8; ++i) {
      sim::Cmd cmd = cmdOf(++seq, 0, 0, 0);
      if (i < 6) cmd.loadout = word;
      c.send({cmd});
      tick();
      auto fr = c.drain(5);
      if (!fr.empty()) last = fr.back();
    }
    return last;
  };
  Frame f = request(loadout::encode(classes::Heavy, 0x3F, classes::PackEnergy));
  EXPECT_EQ(f.station, loadout::Ready);
  EXPECT_EQ(f.stationId, 1);
  EXPECT_EQ(f.loadoutResult, loadout::Applied);
  EXPECT_EQ(f.loadoutAck, seq - 7) << "acknowledged with the first command that carried it";
  EXPECT_EQ(f.gear.cls, classes::Heavy);
  EXPECT_EQ(f.weapons, 0x3F);
  EXPECT_EQ(f.self.armor, 2);
  EXPECT_EQ(f.gear.ammo[2], 10) << "ammunition refilled";

  f = request(loadout::encode(classes::Drag, 0x3F, classes::PackShield));
  EXPECT_EQ(f.loadoutResult, loadout::Invalid) << "the Drag cannot carry a shield pack";
  EXPECT_EQ(f.gear.cls, classes::Heavy);

  // A disabled generator unpowers the station.
  server.inspect(
      [&](GameWorld& w, const auto&, const ServerStats&) { w.setStructureDamage(3, 2.0f); });
  f = request(loadout::encode(classes::Light, 0x31, 0));
  EXPECT_EQ(f.station, loadout::StUnpowered);
  EXPECT_EQ(f.loadoutResult, loadout::Unpowered);
  EXPECT_FALSE(f.structures.empty()) << "the damaged generator is reported";
}

TEST_F(GameServerLoopback, DeadPlayerRespawnsInAPodOnTheNexus) {
  TestClient c(port, issue(30, 1, openGround()));
  uint32_t seq = 0;
  c.send({cmdOf(++seq, 0, 0, 0)});
  tick();
  server.inspect(
      [&](GameWorld& w, const auto&, const ServerStats&) { w.hurt(*w.find(30), 100.0f); });
  tick();
  auto fr = c.drain();
  ASSERT_FALSE(fr.empty());
  EXPECT_EQ(fr.back().health, 0);
  // Requests before 4 s are not granted; after it the pod comes.
  bool sawPod = false, landed = false;
  int ticks = 0;
  for (; ticks < 400 && !landed; ++ticks) {
    sim::Cmd cmd = cmdOf(++seq, 0, 0, 0);
    cmd.spawn = kSpawnRequest;
    c.send({cmd});
    tick();
    for (auto& f : c.drain(5)) {
      if (f.self.pod) {
        sawPod = true;
        EXPECT_GE(ticks, kRespawnRequestTicks - 2) << "respawn granted before 4 s";
      }
      if (sawPod && !f.self.pod && f.health > 0) landed = true;
    }
  }
  EXPECT_TRUE(sawPod);
  ASSERT_TRUE(landed);
  const sim::State s = serverState(30);
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  EXPECT_LT(std::hypot(s.pos.x - nexus.x, s.pos.z - nexus.z), 60.0f)
      << "the pod lands on the Nexus";
}

TEST_F(GameServerLoopback, StandingOnATerminalCapturesTheBase) {
  const world::WorldMap& map = world::WorldMap::get();
  // A forward base next to the Nexus, which faction 2 is given; its link makes it capturable.
  const int target = map.bases()[0].links.front();
  const world::Base& b = map.bases()[static_cast<size_t>(target)];
  server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
    w.setOwner(0, world::RoderudEzaru);
    w.setOwner(target, world::Unassigned);
  });
  // The pad marker is a solid box; stand on its top.
  const Vec3 spot{b.x + 0.3f, b.padY + 0.06f + 2.0f, b.z + 0.3f};
  TestClient c(port, issue(40, 2, spot));
  TestClient other(port, issue(41, 3, openGround()));
  uint32_t seq = 0;
  Frame last;
  bool sawNotice = false, otherSawOwner = false;
  const int need = static_cast<int>(std::ceil(world::kCaptureSeconds / sim::kTickDt)) + 5;
  for (int i = 0; i < need + 10; ++i) {
    c.send({cmdOf(++seq, 0, 0, 0)});
    other.send({cmdOf(seq, 0, 0, 0)});
    tick();
    for (auto& f : c.drain(5)) {
      if (i == 100) {
        EXPECT_EQ(f.capBase, target);
        EXPECT_EQ(f.capFaction, 2);
        EXPECT_GT(f.capProgress, 0);
      }
      last = f;
    }
    for (auto& f : other.drain(5)) {
      for (size_t k = 0; k < f.chat.size(); ++k)
        if (f.chatKinds[k] == kChatNotice) sawNotice = true;
      if (!f.owners.empty() &&
          ((f.owners[static_cast<size_t>(target) / 4] >> (2 * (target % 4))) & 3) == 2)
        otherSawOwner = true;
    }
  }
  EXPECT_TRUE(otherSawOwner) << "every client sees the new owner";
  EXPECT_TRUE(sawNotice) << "a server notice announces the capture";
  server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
    EXPECT_EQ(w.owners()[static_cast<size_t>(target)], world::RoderudEzaru);
  });
}

TEST_F(GameServerLoopback, FramesStayWithinADatagramWithManyPlayers) {
  std::vector<std::unique_ptr<TestClient>> cs;
  const Vec3 g = openGround();
  for (uint32_t i = 0; i < 40; ++i)
    cs.push_back(std::make_unique<TestClient>(
        port, issue(100 + i, static_cast<uint8_t>(1 + i % 3),
                    groundAt(g.x + static_cast<float>(i % 8) * 2.0f,
                             g.z + static_cast<float>(i / 8) * 2.0f))));
  // Everyone fires and talks in long lines while explosions go off all over the
  // map: the frame still fits, the nearest players are in every frame, and the
  // set of players sent stays the same from tick to tick.
  const std::string longLine(kMaxChatText, 'x');
  constexpr size_t kNearest = 8;
  std::vector<uint32_t> nearestIds;  // to player 100 (at the grid's corner), nearest first
  {
    std::vector<std::pair<float, uint32_t>> byDist;
    for (uint32_t i = 1; i < 40; ++i)
      byDist.emplace_back(std::hypot(static_cast<float>(i % 8), static_cast<float>(i / 8)),
                          100 + i);
    std::stable_sort(byDist.begin(), byDist.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Ties at the edge of the nearest few would make the choice arbitrary.
    ASSERT_LT(byDist[kNearest - 1].first, byDist[kNearest].first);
    for (size_t i = 0; i < kNearest; ++i) nearestIds.push_back(byDist[i].second);
  }
  size_t frames = 0, largest = 0, missing = 0, changes = 0;
  std::vector<uint32_t> prevSet;
  for (uint32_t seq = 1; seq <= 60; ++seq) {
    for (auto& c : cs) {
      sim::Cmd cmd = cmdOf(seq, 0, 0, static_cast<float>(seq), sim::BtnFire1);
      cmd.weapon = combat::Chaingun;
      c->send({cmd}, seq, longLine + std::to_string(seq));
    }
    server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
      for (float far : {120.0f, 250.0f, 900.0f})
        w.addEvent(combat::Mortar, groundAt(g.x + far, g.z + static_cast<float>(seq)), 20.0f);
    });
    tick();
    for (size_t k = 0; k < cs.size(); ++k)
      for (const Frame& f : cs[k]->drain(1)) {
        largest = std::max(largest, f.bytes);
        if (k != 0 || seq <= 2) continue;
        ++frames;
        for (uint32_t id : nearestIds)
          if (std::find(f.otherIds.begin(), f.otherIds.end(), id) == f.otherIds.end()) ++missing;
        std::vector<uint32_t> set = f.otherIds;
        std::sort(set.begin(), set.end());
        if (!prevSet.empty() && set != prevSet) ++changes;
        prevSet = set;
      }
  }
  EXPECT_GT(frames, 50u);
  EXPECT_GT(largest, 1300u) << "the frames should have been full";
  EXPECT_LE(largest, kMaxDatagram);
  EXPECT_EQ(missing, 0u) << "the " << kNearest << " nearest players belong in every frame";
  EXPECT_EQ(changes, 0u) << "players standing still must not blink in and out of the frame";
  server.inspect([&](GameWorld&, const auto&, const ServerStats& st) {
    EXPECT_EQ(st.oversize, 0u) << "the budget alone keeps frames inside a datagram";
  });
}

// The client takes an explosion event only when its id is newer than every one it
// has taken, so the events it is sent must come in id order: one left out and
// sent after a newer one is never shown (and a push it explains is re-applied).
TEST_F(GameServerLoopback, EventsReachTheClientInIdOrder) {
  const Vec3 g = openGround();
  TestClient c(port, issue(60, 1, g));
  std::vector<uint32_t> wanted;  // events the client should see, in range
  uint32_t taken = 0;            // the client's newest taken id
  std::vector<uint32_t> got, late;
  for (uint32_t seq = 1; seq <= 60; ++seq) {
    c.send({cmdOf(seq, 0, 0, 0)});
    if (seq > 1 && seq < 40) {
      // More than a frame can carry at once: explosions near and farther off,
      // nearer ones coming later, and one well out of range every tick.
      const float near = 40.0f - static_cast<float>(seq);
      server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
        wanted.push_back(w.addEvent(combat::Disc, groundAt(g.x + near, g.z), 7.5f));
        wanted.push_back(w.addEvent(combat::Mortar, groundAt(g.x, g.z + 200.0f), 20.0f));
        w.addEvent(combat::Mortar, groundAt(g.x + 2000.0f, g.z), 20.0f);
      });
    }
    tick();
    for (const Frame& f : c.drain(5))
      for (uint32_t id : f.eventIds) {
        if (static_cast<int32_t>(id - taken) > 0) {
          taken = id;
          got.push_back(id);
        } else if (std::find(got.begin(), got.end(), id) == got.end()) {
          late.push_back(id);
        }
      }
  }
  EXPECT_TRUE(late.empty()) << late.size() << " events arrived after a newer one, first "
                            << (late.empty() ? 0u : late.front());
  EXPECT_EQ(got, wanted) << "every explosion in range reaches the client, in id order";
}

// A blast that reaches the player knocks him back: the client can explain (and
// stop predicting) that push only from its event, so such an event must reach
// him in the next frame however busy the battle is; one that comes a second
// later leaves the push unexplained all that while. Cases: many explosions in
// range but far off every tick (more than frames can carry), and a frame filled
// by players standing close by while far explosions keep coming.
struct BusyBattle {
  const char* name;
  int farPerTick;  // explosions 250 m off per tick, in range of the player
  uint32_t crowd;  // other players standing a few metres away
};
void PrintTo(const BusyBattle& b, std::ostream* os) {
  *os << b.name;
}

class KnockBackEvents : public GameServerLoopback,
                        public ::testing::WithParamInterface<BusyBattle> {};

TEST_P(KnockBackEvents, EveryBlastThatReachesThePlayerIsInTheFrameOfItsTick) {
  const BusyBattle& b = GetParam();
  const Vec3 g = openGround();
  TestClient c(port, issue(70, 1, g));
  std::vector<std::unique_ptr<TestClient>> crowd;
  for (uint32_t i = 0; i < b.crowd; ++i)
    crowd.push_back(std::make_unique<TestClient>(
        port, issue(200 + i, static_cast<uint8_t>(1 + i % 3),
                    groundAt(g.x + 3.0f + static_cast<float>(i % 6) * 2.0f,
                             g.z + static_cast<float>(i / 6) * 2.0f))));
  std::map<uint32_t, uint32_t> knocks;  // blast at the player's feet: id, tick it went off
  uint32_t taken = 0;                   // the client's newest taken id
  std::map<uint32_t, uint32_t> got;     // id, tick of the frame the client took it from
  for (uint32_t seq = 1; seq <= 90; ++seq) {
    c.send({cmdOf(seq, 0, 0, 0)});
    for (auto& o : crowd) o->send({cmdOf(seq, 0, 0, 0)});
    if (seq > 2 && seq <= 60) {
      server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
        for (int k = 0; k < b.farPerTick; ++k)
          w.addEvent(combat::Mortar, groundAt(g.x + 250.0f, g.z + static_cast<float>(k) * 3.0f),
                     20.0f);
        if (seq % 5 == 0) knocks[w.addEvent(combat::Disc, groundAt(g.x + 1.0f, g.z), 7.5f)] = seq;
      });
    }
    tick();
    for (const Frame& f : c.drain(5))
      for (uint32_t id : f.eventIds)
        if (static_cast<int32_t>(id - taken) > 0) {
          taken = id;
          got[id] = seq;
        }
    for (auto& o : crowd) o->drain(1);
  }
  ASSERT_EQ(knocks.size(), 12u);
  std::vector<uint32_t> late;  // ticks each late or missing knock-back event came after its blast
  for (const auto& [id, at] : knocks) {
    auto it = got.find(id);
    if (it == got.end())
      late.push_back(9999);
    else if (it->second != at)
      late.push_back(it->second - at);
  }
  EXPECT_TRUE(late.empty()) << late.size() << " of " << knocks.size()
                            << " blasts at the player came late, the latest by "
                            << (late.empty() ? 0u : *std::max_element(late.begin(), late.end()))
                            << " ticks (9999: never)";
}

INSTANTIATE_TEST_SUITE_P(Busy, KnockBackEvents,
                         ::testing::Values(BusyBattle{"ManyFarExplosions", 6, 0},
                                           BusyBattle{"FrameFullOfPlayers", 1, 30}),
                         [](const ::testing::TestParamInfo<BusyBattle>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(GameServerLoopback, LoadLineReportsTickTimesAndTraffic) {
  TestClient c(port, issue(50, 1, openGround()));
  server.setStatsInterval(1.0);
  testing::internal::CaptureStdout();
  for (uint32_t seq = 1; seq <= 70; ++seq) {
    c.send({cmdOf(seq, 0, 0, 0)});
    tick();
    c.drain(1);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[server] stats: clients 1, tick median "), std::string::npos) << out;
  EXPECT_NE(out.find(" B/s per client, in "), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// The real client connection against the real server, tick by tick on one
// simulated clock, directly or through a lossy relay.

// Forwards datagrams between one client and the server on loopback, losing about
// 5 % in bursts of at most 3, delaying each by 40-80 ms and duplicating some.
struct LossyRelay {
  UdpSocket clientSide;  // the client sends here
  UdpSocket serverSide;  // and we send on to the server from here
  Endpoint server, client;
  std::mt19937 rng{777};
  struct Held {
    double due;
    bool toServer;
    std::vector<uint8_t> bytes;
  };
  std::vector<Held> held;
  int burstLeft = 0;
  int dropped = 0, forwarded = 0, duplicated = 0;

  explicit LossyRelay(uint16_t serverPort) {
    EXPECT_TRUE(clientSide.open(0, kLoopback));
    EXPECT_TRUE(serverSide.open(0, kLoopback));
    server = makeEndpoint(kLoopback, serverPort);
  }
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
  bool cut = false;  // an outage: everything is lost both ways
  // A scripted link instead of the random one: the delay of the n-th datagram to
  // the server (negative: lost) and of every datagram to the client.
  std::function<double(int)> scriptUp;
  double scriptDown = 0.040;
  int sentUp = 0;
  void hold(double now, bool toServer, const uint8_t* d, size_t n) {
    if (cut) {
      ++dropped;
      return;
    }
    if (scriptUp) {
      const double delay = toServer ? scriptUp(sentUp++) : scriptDown;
      if (delay < 0.0) {
        ++dropped;
        return;
      }
      held.push_back(Held{now + delay, toServer, std::vector<uint8_t>(d, d + n)});
      return;
    }
    if (burstLeft > 0) {
      --burstLeft;
      ++dropped;
      return;
    }
    if (uniform() < 0.025) {  // a burst of 1-3 losses starts here
      burstLeft = static_cast<int>(rng() % 3);
      ++dropped;
      return;
    }
    const int copies = uniform() < 0.03 ? 2 : 1;
    duplicated += copies - 1;
    for (int i = 0; i < copies; ++i)
      held.push_back(
          Held{now + 0.040 + 0.040 * uniform(), toServer, std::vector<uint8_t>(d, d + n)});
  }
  void pump(double now) {
    uint8_t buf[2048];
    Endpoint from;
    long n;
    while ((n = clientSide.recvFrom(buf, sizeof buf, from)) >= 0) {
      client = from;
      hold(now, true, buf, static_cast<size_t>(n));
    }
    while ((n = serverSide.recvFrom(buf, sizeof buf, from)) >= 0)
      hold(now, false, buf, static_cast<size_t>(n));
    for (size_t i = 0; i < held.size();) {
      if (held[i].due > now) {
        ++i;
        continue;
      }
      if (held[i].toServer)
        serverSide.sendTo(server, held[i].bytes.data(), held[i].bytes.size());
      else if (client.valid)
        clientSide.sendTo(client, held[i].bytes.data(), held[i].bytes.size());
      ++forwarded;
      held.erase(held.begin() + static_cast<long>(i));
    }
  }
};

struct Session {
  Tickets tickets;
  GameServer server{tickets};
  std::unique_ptr<LossyRelay> relay;
  GameNet net;
  double now = 50.0;
  uint32_t playerId = 77;
  // What the client showed: linked projectiles and explosions by origin.
  bool linkedSeen = false;
  std::vector<GameNet::Boom> booms;  // every explosion shown, once each

  Session(bool lossy, Vec3 spawn, float yaw, uint8_t faction) {
    std::string err;
    EXPECT_TRUE(server.open(0, kLoopback, &err)) << err;
    TicketInfo t;
    t.ticket = 0xC0FFEE;
    t.playerId = playerId;
    t.accountId = 1;
    t.name = "tester";
    t.faction = faction;
    t.spawnX = spawn.x;
    t.spawnY = spawn.y;
    t.spawnZ = spawn.z;
    t.spawnYaw = yaw;
    tickets.issue(t);
    if (lossy) relay = std::make_unique<LossyRelay>(server.port());
    JoinInfo j;
    j.ticket = t.ticket;
    j.playerId = t.playerId;
    j.udpPort = lossy ? relay->clientSide.localPort() : server.port();
    j.spawn = spawn;
    j.spawnYaw = yaw;
    net.setClock([this] { return now; });
    EXPECT_TRUE(net.start("127.0.0.1", j));
  }

  void step(const sim::Cmd& cmd) {
    net.tick(cmd);
    if (relay) relay->pump(now);
    server.tick(now);
    if (relay) relay->pump(now);
    net.poll();
    size_t local = 0;
    for (const GameNet::Proj& p : net.projectiles())
      if (p.id & 0x80000000u) ++local;
    if (local > net.ghostCount()) linkedSeen = true;  // a server projectile drawn as its ghost
    for (const GameNet::Boom& b : net.explosions())
      if (std::none_of(booms.begin(), booms.end(),
                       [&](const GameNet::Boom& o) { return o.id == b.id; }))
        booms.push_back(b);
    now += 0.032;
  }
  void idle(int ticks, float yaw) {
    for (int i = 0; i < ticks; ++i) step(cmdOf(0, 0, 0, yaw));
  }
  template <typename Pred>
  bool idleUntil(int maxTicks, float yaw, Pred done) {
    for (int i = 0; i < maxTicks; ++i) {
      if (done()) return true;
      step(cmdOf(0, 0, 0, yaw));
    }
    return done();
  }
};

// Yaw that looks from a towards b on the ground.
float yawTowards(Vec3 a, Vec3 b) {
  return std::atan2(-(b.x - a.x), -(b.z - a.z));
}

class GameServerWithGameNet : public ::testing::TestWithParam<bool> {};

TEST_P(GameServerWithGameNet, ScriptedBattleKeepsPredictionExact) {
  const bool lossy = GetParam();
  const world::WorldMap& map = world::WorldMap::get();
  // A station of a Vored Iziva base; we spawn in front of it, facing the base.
  const world::Structure* station = nullptr;
  for (const world::Structure& s : world::structures())
    if (s.kind == world::Station &&
        map.bases()[static_cast<size_t>(s.base)].owner == world::VoredIziva) {
      station = &s;
      break;
    }
  ASSERT_NE(station, nullptr);
  const world::Base& home = map.bases()[static_cast<size_t>(station->base)];
  const float dx = home.x - station->pos.x, dz = home.z - station->pos.z;
  const float len = std::sqrt(dx * dx + dz * dz);
  const Vec3 spawn = groundAt(station->pos.x + dx / len * 1.2f, station->pos.z + dz / len * 1.2f);
  const float face = yawTowards(spawn, Vec3{home.x, 0.0f, home.z});
  Session s(lossy, spawn, face, 1);
  // The Nexus is left to be taken: a forward base of ours links to it.
  s.server.inspect([&](GameWorld& w, const auto&, const ServerStats&) {
    w.setOwner(map.bases()[0].links.front(), world::VoredIziva);
  });

  // Loadout at the station, standing still.
  s.idle(10, face);
  EXPECT_EQ(s.net.station(), loadout::Ready);
  s.net.requestLoadout(classes::Medium, 0x3B, classes::PackEnergy);
  ASSERT_TRUE(s.idleUntil(60, face, [&] { return s.net.loadoutAnswered(); }));
  EXPECT_EQ(s.net.loadoutResult(), loadout::Applied);
  s.idle(10, face);
  EXPECT_EQ(s.net.carry().cls, classes::Medium);
  EXPECT_EQ(s.net.weapons(), 0x3B);

  // Chat: a team line and a voice line.
  s.net.say("hello team", true);
  s.net.say("~wyes", true);
  ASSERT_TRUE(s.idleUntil(60, face, [&] { return s.net.chatLog().size() >= 2; }));
  EXPECT_EQ(s.net.chatLog()[0].text, "hello team");
  EXPECT_EQ(s.net.chatLog()[0].name, "tester");
  EXPECT_EQ(s.net.chatLog()[1].voice, "wyes");
  EXPECT_EQ(s.net.chatLog()[1].text, "Affirmative.");

  // Run away from the base, jump, jet, land.
  const float out = face + 3.14159f;
  for (int i = 0; i < 200; ++i) {
    uint32_t b = 0;
    if (i == 20 || i == 21) b |= sim::BtnJump;
    if (i >= 70 && i < 110) b |= sim::BtnJet;
    s.step(cmdOf(0, static_cast<int8_t>(i > 140 ? 50 : 0), i < 160 ? 127 : 0,
                 out + 0.002f * static_cast<float>(i), b));
  }
  s.idle(40, out);
  EXPECT_GT(length(s.net.predicted().pos - spawn), 15.0f) << "the player should have travelled";

  // Discs at the ground ahead and a thrown grenade.
  for (int shot = 0; shot < 3; ++shot) {
    sim::Cmd fire = cmdOf(0, 0, 0, out + 0.6f * static_cast<float>(shot - 1));
    // The first at our feet (a blast, a push, a little damage), the others far ahead.
    fire.pitch = shot == 0 ? -0.7f : -0.12f;
    fire.weapon = combat::Disc;
    fire.buttons = sim::BtnFire1;
    s.step(fire);
    s.idle(45, out);
  }
  for (int i = 0; i < 16; ++i) {
    sim::Cmd prime = cmdOf(0, 0, 0, out);
    prime.pitch = 0.3f;
    prime.buttons = sim::BtnGrenade;
    s.step(prime);
  }
  s.idle(110, out);
  // Three discs and a grenade, each shown once: predicted ones that the server's
  // events matched, or server ones after the ghost handed over.
  EXPECT_EQ(s.net.carry().grenades, 5);
  ASSERT_EQ(s.booms.size(), 4u);
  for (const GameNet::Boom& a : s.booms)
    for (const GameNet::Boom& b : s.booms)
      if (&a != &b && a.kind == b.kind) {
        EXPECT_GT(length(a.pos - b.pos), 5.0f) << "an explosion shown twice";
      }
  if (!lossy) {
    EXPECT_TRUE(s.linkedSeen) << "server projectiles must take over from the ghosts";
  }
  if (lossy) {
    size_t predicted = 0;
    for (const GameNet::Boom& b : s.booms) predicted += (b.id & 0x80000000u) != 0;
    EXPECT_GE(predicted, 1u) << "with latency the near ghost explodes first and is matched";
  }

  // Death, then the pod to the Nexus.
  s.server.inspect(
      [&](GameWorld& w, const auto&, const ServerStats&) { w.hurt(*w.find(s.playerId), 100.0f); });
  ASSERT_TRUE(s.idleUntil(20, out, [&] { return s.net.dead(); }));
  s.net.requestSpawn(kSpawnRequest);
  bool sawPod = false;
  ASSERT_TRUE(s.idleUntil(800, out, [&] {
    sawPod = sawPod || s.net.inPod();
    return sawPod && !s.net.inPod() && !s.net.dead();
  })) << "the pod never landed";

  // Walk onto the Nexus terminal and hold it.
  const world::Base& nexus = map.bases()[0];
  const Vec3 centre{nexus.x, nexus.padY, nexus.z};
  for (int i = 0; i < 400; ++i) {
    const Vec3 p = s.net.predicted().pos;
    if (std::hypot(p.x - centre.x, p.z - centre.z) < 4.0f) break;
    s.step(cmdOf(0, 0, 127, yawTowards(p, centre)));
  }
  const Vec3 p = s.net.predicted().pos;
  EXPECT_LT(std::hypot(p.x - centre.x, p.z - centre.z), 5.0f);
  ASSERT_TRUE(s.idleUntil(500, 0.0f, [&] { return s.net.owners()[0] == world::VoredIziva; }))
      << "the Nexus should have been captured, progress " << s.net.captureProgress();
  s.idle(20, 0.0f);
  bool notice = false;
  for (const auto& m : s.net.chatLog()) notice = notice || m.kind == kChatNotice;
  EXPECT_TRUE(notice) << "the capture is announced";

  EXPECT_EQ(s.net.maxCorrection(), 0.0f) << "prediction must match the server exactly";
  EXPECT_EQ(s.net.chatLog()[0].seq, 1u);
  int hello = 0;
  for (const auto& m : s.net.chatLog()) hello += m.text == "hello team";
  EXPECT_EQ(hello, 1) << "every chat line arrives exactly once";
  if (lossy) {
    EXPECT_GT(s.relay->dropped, 0);
    EXPECT_GT(s.relay->duplicated, 0);
  }
}

// An outage of 9 s is longer than the server's command window (256 ticks) but
// shorter than its time-out: the player must come back and move again.
TEST(GameServerOutage, PlayerResumesAfterNineSecondsWithoutContact) {
  const Vec3 spawn = openGround();
  Session s(true, spawn, 0.0f, 1);
  s.idle(40, 0.0f);
  ASSERT_GT(s.net.snapshots(), 10u);
  s.relay->cut = true;
  s.idle(static_cast<int>(9.0 / 0.032), 0.0f);
  EXPECT_EQ(s.net.pendingCount(), GameNet::kMaxPending) << "nothing acknowledged in the outage";
  s.relay->cut = false;
  EXPECT_EQ(s.server.clientCount(), 1u) << "9 s is inside the time-out";
  for (int i = 0; i < 60; ++i) s.step(cmdOf(0, 0, 127, 0.0f));
  s.idle(40, 0.0f);
  EXPECT_LT(s.net.pendingCount(), 10u) << "the server acknowledges commands again";
  const sim::State at = [&] {
    sim::State st;
    s.server.inspect(
        [&](GameWorld& w, const auto&, const ServerStats&) { st = w.find(s.playerId)->st; });
    return st;
  }();
  EXPECT_GT(length(at.pos - spawn), 5.0f) << "the server moved the player after the outage";
  EXPECT_LT(length(at.pos - s.net.predicted().pos), 0.001f)
      << "the client's prediction agrees with the server again";
}

// Beyond the time-out the seat is given up and the ticket revoked; the client,
// hearing nothing more, says plainly that the player has to join again.
TEST(GameServerOutage, TimedOutPlayerIsToldToJoinAgain) {
  Session s(true, openGround(), 0.0f, 1);
  s.idle(40, 0.0f);
  ASSERT_GT(s.net.snapshots(), 10u);
  s.relay->cut = true;
  testing::internal::CaptureStdout();
  s.idle(static_cast<int>(10.5 / 0.032), 0.0f);
  s.relay->cut = false;
  s.idle(40, 0.0f);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.server.clientCount(), 0u);
  EXPECT_FALSE(s.tickets.find(0xC0FFEE).has_value()) << "the timed-out ticket is revoked";
  EXPECT_TRUE(s.net.serverGone());
  EXPECT_TRUE(s.net.takeServerGone());
  EXPECT_FALSE(s.net.takeServerGone()) << "reported once";
  EXPECT_NE(out.find("[client] connection lost: no server data for 10 s; join again from the "
                     "lobby"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("timed out, ticket revoked"), std::string::npos) << out;
}

// A command that arrives late, behind later ones, must not be given up while it
// can still come: the client predicted it, so giving it up is a correction. Two
// ways a busy machine squeezes many ticks, or a long silence, into the wait, and
// the one case where every copy really was lost. Client frames go every 32 ms and carry
// the newest four commands; frames 60-62 are lost, so command 60 travels only in
// frame 63, which arrives after frame 64 (commands 61-64).
TEST(GameServerLateCommand, IsWaitedForByTimeOnTheLinkNotByTicks) {
  struct Case {
    const char* name;
    int lost;         // frames lost from 60 on: 3, or 4 when command 60 is gone for good
    int lateMs;       // delay of frame 63 (the others take 40 ms)
    int stallMs;      // the server does not tick from its tick at 1968 ms until then
    int pauseFromMs;  // the link delivers nothing to the server from here ...
    int pauseToMs;    // ... to here, then all it held at once
    uint64_t skipped;
  };
  const Case cases[] = {
      // The server stalls and then runs the four ticks it missed and the next
      // one back to back within 8 ms, while frame 63 is 18 ms behind frame 64.
      {"server catching up", 3, 90, 2090, 0, 0, 0},
      // The client's link stalls for 250 ms with frame 63 in it: a quarter of a
      // second in which the server hears nothing from this client.
      {"link stalled", 3, 90, 0, 2100, 2350, 0},
      // Frame 63 is lost too: command 60 can never come and is given up.
      {"lost in every copy", 4, 40, 2090, 0, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Vec3 spawn = openGround();
    Session s(true, spawn, 0.0f, 1);
    const double t0 = s.now;
    s.relay->scriptUp = [&](int n) {  // n-th frame sent carries command n + 1
      const int frame = n + 1;
      if (frame >= 60 && frame < 60 + k.lost) return -1.0;
      double due = 32.0 * frame + (frame == 63 ? k.lateMs : 40);
      if (due >= k.pauseFromMs && due < k.pauseToMs) due = k.pauseToMs;
      return (due - 32.0 * frame) / 1000.0;
    };
    // Millisecond steps: the client ticks every 32 ms, the server as its own
    // thread would, at 32 ms + 16 and each tick taking 2 ms, running late ticks
    // back to back after a stall.
    int serverNext = 16, serverFree = 0;
    for (int ms = 0; ms <= 3500; ++ms) {
      s.now = t0 + ms / 1000.0;
      if (ms > 0 && ms % 32 == 0) {
        const float yaw = 0.4f * std::sin(static_cast<float>(ms) / 900.0f);
        s.net.tick(cmdOf(0, 0, 127, yaw, ms / 32 == 30 ? sim::BtnJump : 0u));
      }
      s.relay->pump(s.now);
      const bool stalled = ms >= 1968 && ms < k.stallMs;
      if (!stalled && ms >= serverNext && ms >= serverFree) {
        s.server.tick(s.now);
        serverNext += 32;
        serverFree = ms + 2;
        s.relay->pump(s.now);
      }
      s.net.poll();
    }
    uint64_t skipped = 0;
    sim::State server;
    s.server.inspect([&](GameWorld& w, const auto&, const ServerStats& st) {
      skipped = st.cmdsSkipped;
      server = w.find(s.playerId)->st;
    });
    EXPECT_EQ(skipped, k.skipped);
    EXPECT_GT(length(server.pos - spawn), 20.0f) << "the player should have run";
    if (k.skipped == 0) {
      EXPECT_EQ(s.net.maxCorrection(), 0.0f) << "every command applied: the prediction holds";
    } else {
      EXPECT_GT(s.net.maxCorrection(), 0.0f) << "a command the server never saw is corrected";
    }
    EXPECT_LT(s.net.pendingCount(), 10u) << "the server acknowledges the commands after it";
  }
}

INSTANTIATE_TEST_SUITE_P(Link, GameServerWithGameNet, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? std::string("Lossy") : std::string("Direct");
                         });

}  // namespace
}  // namespace vrel::server
