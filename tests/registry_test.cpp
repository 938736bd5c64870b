// The game server registry and tickets in the shared database, against a real
// PostgreSQL server; and a game server's ticket cache on its own.
#include "registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "pgcluster.h"
#include "tickets.h"

namespace {

namespace srv = vrel::server;
using Clock = std::chrono::steady_clock;

// Checks `cond` at least once, then every 20 ms until it holds or `ms` have passed, returning
// false only once the deadline is behind it with `cond` still false. The registry link works on
// its own thread, so its effects appear in the database or the cache only after a delay, and the
// tests wait for them with this.
bool eventually(const std::function<bool()>& cond, int ms = 5000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Every field but the ticket number is derived from `account`, so a looked-up ticket can be
// checked by rebuilding the expected one from its own ticket and account id. The spawn values
// carry many significant digits, a negative fraction and the largest finite float, so the exact
// comparisons show they survive the round trip unchanged.
srv::TicketInfo ticketFor(uint64_t ticket, int64_t account) {
  srv::TicketInfo t;
  t.ticket = ticket;
  t.accountId = account;
  t.playerId = static_cast<uint32_t>(account);
  t.name = "player" + std::to_string(account);
  t.faction = 2;
  t.spawnX = 1234.5678f;
  t.spawnY = -0.1f;
  t.spawnZ = 3.4028235e38f;
  t.spawnYaw = 2.0943951f;
  return t;
}

// Every entry has the same address, so two entries conflict exactly when their ports match.
srv::GameServerEntry server(uint16_t port, uint32_t capacity) {
  srv::GameServerEntry e;
  e.address = "192.0.2.7";
  e.port = port;
  e.capacity = capacity;
  return e;
}

// Each test gets a new cluster and database, with accounts player0 to player5 created and their
// row ids kept in `ids_` in that order, since a stored ticket names an account.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pg_.start(error)) << error;
    url_ = pg_.createDatabase("registry", error);
    ASSERT_FALSE(url_.empty()) << error;
    ASSERT_TRUE(accounts_.open(url_, srv::kHashMinimum, error)) << error;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "player" + std::to_string(i);
      ASSERT_EQ(accounts_.create(name, "password1"), vrel::wire::AuthStatus::OK);
      srv::AccountRow row;
      ASSERT_EQ(accounts_.verify(name, "password1", row), vrel::wire::AuthStatus::OK);
      ids_.push_back(row.id);
    }
    ASSERT_TRUE(registry_.open(url_, "test", error)) << error;
  }

  vrel::test::PgCluster pg_;
  std::string url_;
  srv::Accounts accounts_;
  srv::Registry registry_;
  std::vector<int64_t> ids_;
};

TEST_F(RegistryTest, JoinsGoToLiveServersWithRoomAndTicketsStayWithTheirServer) {
  int64_t a = 0, b = 0, other = 0;
  bool conflict = false;
  // A heartbeat registers the instance and fills in its server id (`a`, then `b`).
  ASSERT_TRUE(registry_.heartbeat("instance-a", server(5001, 2), a, conflict));
  ASSERT_TRUE(registry_.heartbeat("instance-b", server(5002, 2), b, conflict));
  // A different instance name on an address and port that already has a live server is refused,
  // and `conflict` reports why.
  EXPECT_FALSE(registry_.heartbeat("intruder", server(5001, 2), other, conflict))
      << "a second live process on the same address and port";
  EXPECT_TRUE(conflict);

  // Each join goes to the emptier server, counting tickets just handed out.
  const uint16_t expectPorts[] = {5001, 5002, 5001, 5002};
  // Both servers hold 2. Because a stored ticket counts as load before its player arrives, the
  // joins alternate: 5001 at 0 of 2, 5002 at 0 of 2, 5001 at 1 of 2, 5002 at 1 of 2, and a fifth
  // join finds both at 2 of 2.
  for (int i = 0; i < 4; ++i) {
    srv::GameServerEntry got;
    ASSERT_EQ(registry_.assign(got), srv::Assignment::Ok) << i;
    EXPECT_EQ(got.port, expectPorts[i]) << i;
    EXPECT_EQ(got.address, "192.0.2.7");
    ASSERT_TRUE(registry_.storeTicket(ticketFor(100 + i, ids_[i]), got.id));
  }
  srv::GameServerEntry none;
  // Full means live servers exist but none has room; NoServer, at the end of the test, means none
  // is live.
  EXPECT_EQ(registry_.assign(none), srv::Assignment::Full);
  uint32_t players = 0, capacity = 0;
  ASSERT_TRUE(registry_.liveTotals(players, capacity));
  EXPECT_EQ(capacity, 4u);

  // A ticket is admitted only by its own server, with every field intact; the
  // top bit of a ticket survives the signed column.
  const uint64_t highTicket = 0xF000000000000001ull;
  ASSERT_TRUE(registry_.storeTicket(ticketFor(highTicket, ids_[4]), a));
  // Tickets 100 and 102 went to `a` (5001), 101 to `b`, and 999 was never stored, so of these four
  // only 100 and the high ticket belong to `a`.
  auto found = registry_.lookup({100, 101, highTicket, 999}, a);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  for (const srv::TicketInfo& t : *found) {
    const srv::TicketInfo want = ticketFor(t.ticket, t.accountId);
    EXPECT_TRUE(t.ticket == 100 || t.ticket == highTicket);
    EXPECT_EQ(t.playerId, want.playerId);
    EXPECT_EQ(t.name, want.name);
    EXPECT_EQ(t.faction, want.faction);
    EXPECT_EQ(t.spawnX, want.spawnX);
    EXPECT_EQ(t.spawnY, want.spawnY);
    EXPECT_EQ(t.spawnZ, want.spawnZ);
    EXPECT_EQ(t.spawnYaw, want.spawnYaw);
  }

  // Joining again replaces the account's ticket; a revoked ticket is gone.
  ASSERT_TRUE(registry_.storeTicket(ticketFor(200, ids_[0]), b));
  ASSERT_TRUE(registry_.revoke({102}));
  // 100 is gone because its account's new ticket 200 replaced it, and 102 was revoked, leaving
  // only the high ticket on `a`.
  auto alive = registry_.confirm({100, 102, highTicket}, a);
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(*alive, std::vector<uint64_t>{highTicket});

  // A server that has left gets no more joins.
  registry_.unregister(a, "instance-a");
  registry_.unregister(b, "instance-b");
  // Both servers are unregistered, so no server is live at all.
  EXPECT_EQ(registry_.assign(none), srv::Assignment::NoServer);
}

TEST_F(RegistryTest, GameServerAdmitsLooksUpAndDropsTicketsOffItsOwnThread) {
  srv::Tickets tickets;
  srv::ServerStatus status;
  status.maxPlayers = 8;
  srv::RegistryLink link(registry_, tickets, status);
  std::string error;
  // Starting the link registers this game server with `status.maxPlayers` as its capacity, so
  // `assign` can pick it.
  ASSERT_TRUE(link.start("192.0.2.9", 6001, error)) << error;
  srv::GameServerEntry self;
  ASSERT_EQ(registry_.assign(self), srv::Assignment::Ok);
  EXPECT_EQ(self.port, 6001);

  ASSERT_TRUE(registry_.storeTicket(ticketFor(7, ids_[0]), self.id));
  ASSERT_TRUE(registry_.storeTicket(ticketFor(8, ids_[1]), self.id));
  // Checked right after storing: `find` only queues the lookup, and the background thread fills
  // the cache later.
  EXPECT_FALSE(tickets.find(7).has_value()) << "never waits for the database";
  EXPECT_TRUE(eventually([&] { return tickets.find(7).has_value(); })) << "looked up";
  EXPECT_TRUE(eventually([&] { return tickets.find(8).has_value(); }));
  EXPECT_FALSE(tickets.find(12345).has_value());

  // Revoked by the game server: gone from the database too.
  tickets.revoke(7);
  // Revoking in the cache reaches the database through the link's thread, so the test waits until
  // `confirm` returns an empty list.
  EXPECT_TRUE(eventually([&] {
    auto alive = registry_.confirm({7}, self.id);
    return alive && alive->empty();
  }));
  // Replaced in the database (the player joined again elsewhere): dropped here.
  ASSERT_TRUE(registry_.storeTicket(ticketFor(9, ids_[1]), self.id));
  // Storing ticket 9 for the same account replaces ticket 8 in the database, and the link then
  // drops 8 from the cache.
  EXPECT_TRUE(eventually([&] {
    auto held = tickets.all();
    return std::find(held.begin(), held.end(), 8) == held.end();
  }));

  // The heartbeat carries the player count.
  status.onlinePlayers = 3;
  uint32_t players = 0, capacity = 0;
  // Waits for a heartbeat that carries the new `onlinePlayers` value.
  EXPECT_TRUE(eventually(
      [&] { return registry_.liveTotals(players, capacity) && players == 3 && capacity == 8; }));
  link.stop();
  // `stop` unregisters the server, so no live server is left.
  EXPECT_EQ(registry_.assign(self), srv::Assignment::NoServer) << "left on stop";
}

// Made-up tickets cost a bounded queue and are not asked about again at once.
TEST(BackedTickets, LookupsAreBoundedAndMissesRemembered) {
  srv::Tickets t;
  EXPECT_FALSE(t.find(5).has_value());
  // An unbacked cache treats a miss as final and queues nothing.
  EXPECT_TRUE(t.takeLookups().empty()) << "not backed: nothing to look up";
  t.setBacked(true);
  // Ten thousand distinct misses still leave at most `kMaxTicketLookups` queued.
  for (uint64_t i = 1; i <= 10000; ++i) t.find(i);
  t.find(1);
  std::vector<uint64_t> asked = t.takeLookups();
  EXPECT_EQ(asked.size(), srv::kMaxTicketLookups);
  // Misses recorded as unknown are not queued again at once, and ticket 0 is never queued.
  t.noteUnknown(asked);
  t.find(1);
  t.find(0);
  EXPECT_TRUE(t.takeLookups().empty()) << "a fresh miss and ticket 0 are not asked about";
  t.issue(ticketFor(1, 1));
  EXPECT_TRUE(t.find(1).has_value());
  t.revoke(1);
  // No ticket belongs to account 99, so only the explicit revoke of ticket 1 is reported.
  t.revokeAccount(99);
  EXPECT_EQ(t.takeRevoked(), std::vector<uint64_t>{1});
  EXPECT_FALSE(t.find(1).has_value());
}

}  // namespace
