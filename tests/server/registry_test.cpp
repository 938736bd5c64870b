// The game server registry and tickets in the shared database, against a real
// PostgreSQL server; and a game server's ticket cache on its own.
#include "registry.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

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

bool eventually(const std::function<bool()>& cond, int ms = 5000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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

srv::GameServerEntry server(uint16_t port, uint32_t capacity) {
  srv::GameServerEntry e;
  e.address = "192.0.2.7";
  e.port = port;
  e.capacity = capacity;
  return e;
}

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

  // One number read past the registry, straight from the database.
  int64_t scalar(const char* sql) {
    PGconn* c = PQconnectdb(url_.c_str());
    PGresult* r = PQexec(c, sql);
    const int64_t v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                          ? std::atoll(PQgetvalue(r, 0, 0))
                          : -1;
    PQclear(r);
    PQfinish(c);
    return v;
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
  ASSERT_TRUE(registry_.heartbeat("instance-a", server(5001, 2), a, conflict));
  ASSERT_TRUE(registry_.heartbeat("instance-b", server(5002, 2), b, conflict));
  EXPECT_FALSE(registry_.heartbeat("intruder", server(5001, 2), other, conflict))
      << "a second live process on the same address and port";
  EXPECT_TRUE(conflict);

  // Each join goes to the emptier server, counting tickets just handed out.
  const uint16_t expectPorts[] = {5001, 5002, 5001, 5002};
  for (int i = 0; i < 4; ++i) {
    srv::GameServerEntry got;
    ASSERT_EQ(registry_.assign(got), srv::Assignment::Ok) << i;
    EXPECT_EQ(got.port, expectPorts[i]) << i;
    EXPECT_EQ(got.address, "192.0.2.7");
    ASSERT_TRUE(registry_.storeTicket(ticketFor(100 + i, ids_[i]), got.id));
  }
  srv::GameServerEntry none;
  EXPECT_EQ(registry_.assign(none), srv::Assignment::Full);
  srv::LiveTotals totals;
  ASSERT_TRUE(registry_.liveTotals(totals));
  EXPECT_EQ(totals.capacity, 4u);

  // A ticket is admitted only by its own server, with every field intact; the
  // top bit of a ticket survives the signed column.
  const uint64_t highTicket = 0xF000000000000001ull;
  ASSERT_TRUE(registry_.storeTicket(ticketFor(highTicket, ids_[4]), a));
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
  auto alive = registry_.confirm({100, 102, highTicket}, a);
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(*alive, std::vector<uint64_t>{highTicket});

  // A server that has left gets no more joins.
  registry_.unregister(a, "instance-a");
  registry_.unregister(b, "instance-b");
  EXPECT_EQ(registry_.assign(none), srv::Assignment::NoServer);
}

TEST_F(RegistryTest, GameServerAdmitsLooksUpAndDropsTicketsOffItsOwnThread) {
  srv::Tickets tickets;
  srv::ServerStatus status;
  status.maxPlayers = 8;
  srv::RegistryLink link(registry_, tickets, status);
  std::string error;
  ASSERT_TRUE(link.start("192.0.2.9", 6001, error)) << error;
  srv::GameServerEntry self;
  ASSERT_EQ(registry_.assign(self), srv::Assignment::Ok);
  EXPECT_EQ(self.port, 6001);

  ASSERT_TRUE(registry_.storeTicket(ticketFor(7, ids_[0]), self.id));
  ASSERT_TRUE(registry_.storeTicket(ticketFor(8, ids_[1]), self.id));
  EXPECT_FALSE(tickets.find(7).has_value()) << "never waits for the database";
  EXPECT_TRUE(eventually([&] { return tickets.find(7).has_value(); })) << "looked up";
  EXPECT_TRUE(eventually([&] { return tickets.find(8).has_value(); }));
  EXPECT_FALSE(tickets.find(12345).has_value());

  // Revoked by the game server: gone from the database too.
  tickets.revoke(7);
  EXPECT_TRUE(eventually([&] {
    auto alive = registry_.confirm({7}, self.id);
    return alive && alive->empty();
  }));
  // Replaced in the database (the player joined again elsewhere): dropped here.
  ASSERT_TRUE(registry_.storeTicket(ticketFor(9, ids_[1]), self.id));
  EXPECT_TRUE(eventually([&] {
    auto held = tickets.all();
    return std::find(held.begin(), held.end(), 8) == held.end();
  }));

  // The heartbeat carries the player count.
  status.onlinePlayers = 3;
  srv::LiveTotals totals;
  EXPECT_TRUE(eventually(
      [&] { return registry_.liveTotals(totals) && totals.players == 3 && totals.capacity == 8; }));
  link.stop();
  EXPECT_EQ(registry_.assign(self), srv::Assignment::NoServer) << "left on stop";
}

// A player who joined counts once towards the server's capacity: in its player
// count or as a fresh ticket, never both.
TEST_F(RegistryTest, AJoinCountsOnceTowardsCapacity) {
  srv::Tickets tickets;
  srv::ServerStatus status;
  status.maxPlayers = 4;
  srv::RegistryLink link(registry_, tickets, status);
  std::string error;
  ASSERT_TRUE(link.start("192.0.2.9", 6001, error)) << error;
  for (int i = 0; i < 2; ++i) {
    srv::GameServerEntry gs;
    ASSERT_EQ(registry_.assign(gs), srv::Assignment::Ok) << i;
    ASSERT_TRUE(registry_.storeTicket(ticketFor(50 + i, ids_[i]), gs.id));
  }
  // Both players arrive, are admitted and show in the server's count.
  for (uint64_t t : {50, 51}) {
    tickets.find(t);
    EXPECT_TRUE(eventually([&] { return tickets.find(t).has_value(); })) << t;
  }
  status.onlinePlayers = 2;
  srv::LiveTotals totals;
  ASSERT_TRUE(eventually(
      [&] { return registry_.liveTotals(totals) && totals.players == 2; }, 60000));
  // As soon as the count shows them, two seats are left (well within the time
  // fresh tickets count).
  for (int i = 2; i < 4; ++i) {
    srv::GameServerEntry gs;
    ASSERT_EQ(registry_.assign(gs), srv::Assignment::Ok) << "join " << i << " of 4 refused";
    ASSERT_TRUE(registry_.storeTicket(ticketFor(50 + i, ids_[i]), gs.id));
  }
  srv::GameServerEntry gs;
  EXPECT_EQ(registry_.assign(gs), srv::Assignment::Full) << "a fifth join on four seats";
  link.stop();
}

// Clients reach a game server at the lobby's host and its port alone: two live
// servers on one port at different addresses would split its players between
// them, so the later one is refused and never handed players.
TEST_F(RegistryTest, OneLiveGameServerPerPort) {
  int64_t first = 0, second = 0;
  bool conflict = false;
  srv::GameServerEntry a = server(5001, 8), b = server(5001, 8);
  b.address = "198.51.100.3";
  ASSERT_TRUE(registry_.heartbeat("first", a, first, conflict));
  EXPECT_FALSE(registry_.heartbeat("second", b, second, conflict)) << "same port, other address";
  EXPECT_TRUE(conflict);
  // Even a row that got in (two registering at the same moment) gets no players.
  ASSERT_EQ(scalar("INSERT INTO game_servers (address, port, instance, capacity, heartbeat) "
                   "VALUES ('203.0.113.4', 5001, 'racer', 8, clock_timestamp()) RETURNING 1"),
            1);
  for (int i = 0; i < 4; ++i) {
    srv::GameServerEntry got;
    ASSERT_EQ(registry_.assign(got), srv::Assignment::Ok);
    EXPECT_EQ(got.address, a.address) << "join " << i << " handed to a server it cannot reach";
    ASSERT_TRUE(registry_.storeTicket(ticketFor(300 + i, ids_[i]), got.id));
  }
  // Once the first has left, the port is free for another.
  registry_.unregister(first, "first");
  EXPECT_TRUE(eventually(
      [&] {
        srv::GameServerEntry c = b;
        c.address = "198.51.100.9";
        return registry_.heartbeat("third", c, second, conflict);
      },
      60000));
}

// A game server that crashed and is started again at once (its registration
// still fresh) takes its own registration over instead of refusing to start; a
// live server elsewhere on the port still keeps it.
TEST_F(RegistryTest, RestartRightAfterACrashTakesOverTheRegistration) {
  int64_t crashed = 0;
  bool conflict = false;
  ASSERT_TRUE(registry_.heartbeat("crashed", server(6002, 8), crashed, conflict));
  srv::Tickets tickets;
  srv::ServerStatus status;
  srv::RegistryLink link(registry_, tickets, status);
  std::string error;
  ASSERT_TRUE(link.start("192.0.2.7", 6002, error)) << error;
  srv::GameServerEntry gs;
  ASSERT_EQ(registry_.assign(gs), srv::Assignment::Ok);
  EXPECT_EQ(gs.id, crashed) << "the same row, taken over";
  link.stop();

  int64_t live = 0;
  srv::GameServerEntry other = server(6003, 8);
  other.address = "198.51.100.3";
  ASSERT_TRUE(registry_.heartbeat("elsewhere", other, live, conflict));
  srv::RegistryLink second(registry_, tickets, status);
  EXPECT_FALSE(second.start("192.0.2.7", 6003, error)) << "another live server holds the port";
}

// The lobby announces the prop layout of the game servers, and notices when
// they disagree.
TEST_F(RegistryTest, LiveTotalsCarryTheGameServersPropLayout) {
  struct Step {
    const char* instance;
    uint16_t port;
    uint64_t props;
    uint32_t servers;
    bool agree;
  };
  const Step steps[] = {
      {"a", 7001, 0xF00D00000000CAFEull, 1, true},
      {"b", 7002, 0xF00D00000000CAFEull, 2, true},
      {"c", 7003, 0x0000000000000123ull, 3, false},
  };
  for (const Step& s : steps) {
    int64_t id = 0;
    bool conflict = false;
    srv::GameServerEntry e = server(s.port, 8);
    e.propsChecksum = s.props;
    ASSERT_TRUE(registry_.heartbeat(s.instance, e, id, conflict)) << s.instance;
    srv::LiveTotals totals;
    ASSERT_TRUE(registry_.liveTotals(totals));
    EXPECT_EQ(totals.servers, s.servers) << s.instance;
    EXPECT_EQ(totals.propsAgree, s.agree) << s.instance;
    if (s.agree) {
      EXPECT_EQ(totals.propsChecksum, s.props) << s.instance;
    }
  }
}

// A revocation made while the database is away is carried out once it is back,
// and the ticket is never readmitted meanwhile.
TEST_F(RegistryTest, RevocationsWaitForTheDatabase) {
  srv::Tickets tickets;
  srv::ServerStatus status;
  srv::RegistryLink link(registry_, tickets, status);
  std::string error;
  ASSERT_TRUE(link.start("192.0.2.9", 6004, error)) << error;
  srv::GameServerEntry gs;
  ASSERT_EQ(registry_.assign(gs), srv::Assignment::Ok);
  ASSERT_TRUE(registry_.storeTicket(ticketFor(77, ids_[0]), gs.id));
  tickets.find(77);
  ASSERT_TRUE(eventually([&] { return tickets.find(77).has_value(); }));
  pg_.pause();
  tickets.revoke(77);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the link tries and fails meanwhile
  EXPECT_FALSE(tickets.find(77).has_value());
  ASSERT_TRUE(pg_.resume(error)) << error;
  EXPECT_TRUE(eventually(
      [&] {
        auto alive = registry_.confirm({77}, gs.id);
        return alive && alive->empty();
      },
      60000))
      << "the revoked ticket is still in the database";
  EXPECT_FALSE(tickets.find(77).has_value());
  link.stop();
}

// Made-up tickets cost a bounded queue and are not asked about again at once.
TEST(BackedTickets, LookupsAreBoundedAndMissesRemembered) {
  srv::Tickets t;
  EXPECT_FALSE(t.find(5).has_value());
  EXPECT_TRUE(t.takeLookups().empty()) << "not backed: nothing to look up";
  t.setBacked(true);
  for (uint64_t i = 1; i <= 10000; ++i) t.find(i);
  t.find(1);
  std::vector<uint64_t> asked = t.takeLookups();
  EXPECT_EQ(asked.size(), srv::kMaxTicketLookups);
  t.noteUnknown(asked);
  t.find(1);
  t.find(0);
  EXPECT_TRUE(t.takeLookups().empty()) << "a fresh miss and ticket 0 are not asked about";
  t.issue(ticketFor(1, 1));
  EXPECT_TRUE(t.find(1).has_value());
  t.revoke(1);
  t.revokeAccount(99);
  EXPECT_EQ(t.takeRevoked(), std::vector<uint64_t>{1});
  EXPECT_FALSE(t.find(1).has_value());
}

// Revoked tickets are barred until the database confirms their deletion, however
// many there are and however full the table of misses is.
TEST(BackedTickets, RevokedTicketsAreKeptUntilDeleted) {
  srv::Tickets t;
  t.setBacked(true);
  constexpr uint64_t kMany = 5000;  // more than the table of misses holds
  std::vector<uint64_t> misses;
  for (uint64_t i = 0; i < srv::kMaxUnknownTickets; ++i) misses.push_back(1000000 + i);
  t.noteUnknown(misses, 600.0);
  for (uint64_t i = 1; i <= kMany; ++i) t.issue(ticketFor(i, static_cast<int64_t>(i)));
  for (uint64_t i = 1; i <= kMany; ++i) t.revoke(i);
  t.revoke(987654321);  // never held here: not remembered
  std::vector<uint64_t> revoked = t.takeRevoked();
  ASSERT_EQ(revoked.size(), kMany) << "every revocation waits for the database";
  EXPECT_EQ(t.takeRevoked().size(), kMany) << "kept until the deletion is confirmed";
  for (uint64_t i = 1; i <= kMany; ++i) EXPECT_FALSE(t.find(i).has_value());
  EXPECT_TRUE(t.takeLookups().empty()) << "a revoked ticket is never looked up again";
  t.revokedDeleted(revoked);
  EXPECT_TRUE(t.takeRevoked().empty());
}

}  // namespace
