// The game server's datagram intake: budgets per source on real loopback
// sockets, and an honest player's battle while another address floods the game
// port (127.0.0.2 is loopback too, a second machine for the server).
#include "intake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/gamenet.h"
#include "gameserver.h"
#include "sim.h"
#include "world.h"

namespace vrel::server {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1: the honest players
constexpr uint32_t kAttacker = 0x7F000002;  // 127.0.0.2

Endpoint to(uint16_t port) {
  Endpoint e;
  e.addr.sin_family = AF_INET;
  e.addr.sin_addr.s_addr = htonl(kLoopback);
  e.addr.sin_port = htons(port);
  e.valid = true;
  return e;
}

Endpoint localOf(const UdpSocket& s, uint32_t addr) {
  Endpoint e = to(s.localPort());
  e.addr.sin_addr.s_addr = htonl(addr);
  return e;
}

void sendMany(UdpSocket& from, uint16_t port, int count, uint8_t tag) {
  std::vector<uint8_t> junk(48, tag);
  for (int i = 0; i < count; ++i) {
    junk[1] = static_cast<uint8_t>(i);
    from.sendTo(to(port), junk.data(), junk.size());
  }
}

// Every datagram is read; each source is handled up to its budget only, and a
// player's own endpoint never competes with strangers.
TEST(Intake, EachSourceIsHandledWithinItsBudget) {
  UdpSocket server, player, joiner, attacker;
  ASSERT_TRUE(server.open(0, kLoopback));
  ASSERT_TRUE(player.open(0, kLoopback));
  ASSERT_TRUE(joiner.open(0, kLoopback));
  ASSERT_TRUE(attacker.open(0, kAttacker));
  const int want = 4 << 20;
  ::setsockopt(server.handle(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);

  struct Source {
    UdpSocket* sock;
    uint32_t addr;
    uint8_t tag;
    int sent;
    int handled;  // expected
  };
  const Source sources[] = {
      {&attacker, kAttacker, 'A', 2000, int(kStrangerDatagramsPerTick)},
      {&player, kLoopback, 'P', 5, 5},
      {&joiner, kLoopback, 'J', 3, 3},
  };
  for (const Source& s : sources) sendMany(*s.sock, server.localPort(), s.sent, s.tag);

  Intake intake(8192);
  const std::vector<uint64_t> players = {endpointKey(localOf(player, kLoopback))};
  std::map<int, int> handled;  // datagrams handled by their first byte
  auto count = [&](const uint8_t* data, size_t size, const Endpoint&) {
    EXPECT_EQ(size, 48u);
    ++handled[data[0]];
    return data[0] == 'P';
  };
  double now = 10.0;
  intake.drain(server.handle(), players, now, count);
  for (const Source& s : sources) EXPECT_EQ(handled[s.tag], s.handled) << "source " << char(s.tag);
  EXPECT_EQ(intake.read(), 2008u) << "every datagram read, the flood too";
  EXPECT_EQ(intake.overBudget(), 2000u - kStrangerDatagramsPerTick);

  // Later ticks: strangers start afresh each tick; a player spends what it saved
  // (a stalled tick finds all its frames) and then earns a few a tick.
  struct Tick {
    double seconds;  // since the previous drain
    int attacker, player;
    int attackerHandled, playerHandled;
  };
  const Tick ticks[] = {
      {0.032, 10, 0, 10, 0},
      {0.032, 0, 5000, 0, int(kPlayerBurst)},  // saved up to the burst
      {0.032, 0, 10, 0, int(kPlayerDatagramsPerTick)},
      {0.032 * 4, 0, 100, 0, 4 * int(kPlayerDatagramsPerTick)},
  };
  for (const Tick& t : ticks) {
    sendMany(attacker, server.localPort(), t.attacker, 'A');
    sendMany(player, server.localPort(), t.player, 'P');
    handled['A'] = handled['P'] = 0;
    now += t.seconds;
    intake.drain(server.handle(), players, now, count);
    EXPECT_EQ(handled['A'], t.attackerHandled) << "at " << now;
    EXPECT_EQ(handled['P'], t.playerHandled) << "at " << now;
  }
}

// While the server runs, a thread of the intake reads the socket and the tick
// takes what it admitted: the player's frames all, the flood cut to its budget.
TEST(Intake, ReadsOnItsOwnThreadAndTheTickTakesWhatItAdmitted) {
  UdpSocket server, player, attacker;
  ASSERT_TRUE(server.open(0, kLoopback));
  ASSERT_TRUE(player.open(0, kLoopback));
  ASSERT_TRUE(attacker.open(0, kAttacker));
  const int want = 4 << 20;
  ::setsockopt(server.handle(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  Intake intake(8192);
  intake.start(server.handle());
  ASSERT_TRUE(intake.running());
  const std::vector<uint64_t> players = {endpointKey(localOf(player, kLoopback))};
  std::map<int, int> handled;  // datagrams handled by their first byte
  auto count = [&](const uint8_t* data, size_t, const Endpoint&) {
    ++handled[data[0]];
    return false;
  };
  intake.take(players, count);  // tells the thread who plays
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  constexpr int kFlood = 5000;
  sendMany(attacker, server.localPort(), kFlood, 'A');
  sendMany(player, server.localPort(), 5, 'P');
  for (int i = 0; i < 3000 && (handled['P'] < 5 || intake.read() < uint64_t(kFlood) + 5); ++i) {
    intake.take(players, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  intake.take(players, count);
  EXPECT_EQ(handled['P'], 5) << "every frame of the player";
  EXPECT_EQ(intake.read(), uint64_t(kFlood) + 5) << "everything read";
  EXPECT_LT(handled['A'], kFlood) << "the flood is cut to its budget";
  EXPECT_EQ(intake.overBudget(), uint64_t(kFlood - handled['A']));
  intake.stop();
  EXPECT_FALSE(intake.running());
}

// A player runs while another address floods the game port with more junk each
// tick than the server used to read in one: every command of the player still
// arrives in time, so its prediction is never corrected.
TEST(Intake, AFloodFromAnotherAddressCostsAPlayerNothing) {
  Tickets tickets;
  GameServer server(tickets);
  std::string err;
  ASSERT_TRUE(server.open(0, kLoopback, &err)) << err;
  const world::Base& b = world::WorldMap::get().bases()[0];
  float x = 0.0f, z = 0.0f;
  world::baseLocalToWorld(b, world::baseYaw(b), -40.0f, -40.0f, x, z);
  const Vec3 spawn{x, world::terrainHeight(x, z), z};
  TicketInfo t;
  t.ticket = 0xC0FFEE;
  t.playerId = 5;
  t.accountId = 1;
  t.name = "honest";
  t.faction = 1;
  t.spawnX = spawn.x;
  t.spawnY = spawn.y;
  t.spawnZ = spawn.z;
  tickets.issue(t);
  GameNet net;
  double now = 100.0;
  net.setClock([&] { return now; });
  JoinInfo j;
  j.ticket = t.ticket;
  j.playerId = t.playerId;
  j.udpPort = server.port();
  j.spawn = spawn;
  ASSERT_TRUE(net.start("127.0.0.1", j));

  UdpSocket attacker;
  ASSERT_TRUE(attacker.open(0, kAttacker));
  constexpr int kFloodPerTick = 6000;  // well beyond a tick's worth of reads before
  for (int tick = 0; tick < 150; ++tick) {
    sim::Cmd c;
    c.moveZ = 127;
    c.yaw = 0.3f * std::sin(static_cast<float>(tick) / 20.0f);
    sendMany(attacker, server.port(), kFloodPerTick, 'A');
    net.tick(c);
    server.tick(now);
    net.poll();
    now += 0.032;
  }
  uint64_t skipped = 0, overBudget = 0;
  Vec3 pos{};
  server.inspect([&](GameWorld& w, const auto&, const ServerStats& st) {
    skipped = st.cmdsSkipped;
    overBudget = st.overBudget;
    if (const Player* p = w.find(t.playerId)) pos = p->st.pos;
  });
  EXPECT_GT(length(pos - spawn), 20.0f) << "the player should have run";
  EXPECT_EQ(skipped, 0u) << "commands of the player were lost";
  EXPECT_EQ(net.maxCorrection(), 0.0f) << "the player's prediction was corrected";
  EXPECT_GT(overBudget, 0u) << "the flood was read and dropped";
}

}  // namespace
}  // namespace vrel::server
