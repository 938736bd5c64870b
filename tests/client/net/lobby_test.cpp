// The lobby client against our real lobby server on 127.0.0.1: every event kind
// and every message the client produces.
#include "net/lobby.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lobbyserver.h"
#include "testutil.h"
#include "tickets.h"

namespace {

using vrel::LobbyClient;
using vrel::LobbyEvent;
using vrel::world::Faction;
namespace srv = vrel::server;

// Upper bound on how long nextEvent waits for one event; every test that expects an answer goes
// through it, so a silent client fails the test instead of hanging the run.
constexpr auto kEventTimeout = std::chrono::seconds(15);

// The next event, or a failed event with kind -1 after the timeout (never hangs).
LobbyEvent nextEvent(LobbyClient& client) {
  auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  // Polls the client's queue every 2 ms; poll gives an empty optional while nothing is ready, so
  // the loop ends on the first event or at the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ev = client.poll()) return *ev;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // ADD_FAILURE is non-fatal because gtest's fatal ASSERT macros only work in functions returning
  // void, and this one must still return an event.
  ADD_FAILURE() << "no lobby event within the timeout";
  LobbyEvent none;
  // A kind none of the tests expect, so a caller's EXPECT_EQ on kind fails too, and the
  // "(timeout)" message shows up in any printed message.
  none.kind = static_cast<LobbyEvent::Kind>(-1);
  none.message = "(timeout)";
  return none;
}

// Each test gets a fresh temp directory, ticket store, status and config; the server starts only
// when a test calls startServer, so a test can change config_ first, as
// IncompatibleServerStaysConnected and RepeatedFailedLoginsAnswerBusy do.
class LobbyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path.string();
    // These status values come back in the Connected event's server info (online 3, maxPlayers 16,
    // the checksum), and gamePort comes back as join.udpPort.
    status_.maxPlayers = 16;
    status_.onlinePlayers = 3;
    status_.propsChecksum = 0x1234abcd5678ef00ull;
    status_.gamePort = 40123;
    // Port 0 lets the server pick a free port; startServer reads the real one back through port().
    config_.port = 0;
    config_.name = "Test Lobby";
    // The database lives in the test's temp directory, so each test starts with no accounts and
    // AccountsSurviveAServerRestart can reopen the same file.
    config_.databasePath = dir_ + "/accounts.db";
    config_.hashCost = srv::kHashMinimum;  // keep account creation fast in tests
    // Spawn x is 10 times the faction number: a faction sent as 2 spawns at x 20, which
    // FactionLockAndJoin checks together with the ticket's faction 2.
    config_.spawnFor = [](uint8_t f) { return srv::SpawnPoint{10.0f * f, 20.0f, -30.0f, 1.5f}; };
  }
  // The server was built with tickets_ and status_ and reads status_ live
  // (FullServerAndBannedAccount changes it mid-test), so it is stopped explicitly here.
  void TearDown() override { server_.reset(); }

  void startServer() {
    server_ = std::make_unique<srv::LobbyServer>(tickets_, status_);
    std::string error;
    // start fills error on failure, and the message prints it.
    ASSERT_TRUE(server_->start(config_, error)) << error;
    port_ = server_->port();
  }

  // Connects and checks the Connected event.
  void connect(LobbyClient& c) {
    // connect only starts the work; its result arrives later as a Connected event.
    c.connect("127.0.0.1", port_);
    LobbyEvent ev = nextEvent(c);
    ASSERT_EQ(ev.kind, LobbyEvent::Connected);
    ASSERT_TRUE(ev.ok) << ev.message;
  }

  // Calls any signup- or login-shaped member through the pointer and waits for one event; since
  // events come in call order, that event is this call's answer.
  LobbyEvent run(LobbyClient& c, void (LobbyClient::*op)(const std::string&, const std::string&),
                 const std::string& a, const std::string& b) {
    (c.*op)(a, b);
    return nextEvent(c);
  }

  void signupAndLogin(LobbyClient& c, const std::string& user, const std::string& pass) {
    connect(c);
    LobbyEvent s = run(c, &LobbyClient::signup, user, pass);
    ASSERT_TRUE(s.ok) << s.message;
    LobbyEvent l = run(c, &LobbyClient::login, user, pass);
    ASSERT_TRUE(l.ok) << l.message;
  }

  vrel::test::TempDir tmp_{"vrel_lobby_test"};
  std::string dir_;
  srv::Tickets tickets_;
  srv::ServerStatus status_;
  srv::LobbyConfig config_;
  std::unique_ptr<srv::LobbyServer> server_;
  uint16_t port_ = 0;
};

// With no connection, every operation is answered locally, and busy() is true only between the
// call and its queued event.
TEST_F(LobbyTest, SignupAndLoginBeforeConnectReportNotConnected) {
  LobbyClient c;
  EXPECT_FALSE(c.busy()) << "fresh client";
  c.login("alice", "password1");
  EXPECT_TRUE(c.busy()) << "right after an operation call";
  LobbyEvent ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Login);
  EXPECT_FALSE(ev.ok);
  EXPECT_TRUE(ev.notConnected);
  EXPECT_EQ(ev.message, "Not connected to the server.");
  EXPECT_FALSE(c.busy()) << "after the event was queued";

  ev = run(c, &LobbyClient::signup, "alice", "password1");
  EXPECT_EQ(ev.kind, LobbyEvent::Signup);
  EXPECT_TRUE(ev.notConnected);
  EXPECT_EQ(ev.message, "Not connected to the server.");

  // Before a login, choose and join answer "Log in first." and leave notConnected false, unlike
  // signup and login.
  c.chooseFaction(Faction::VoredIziva);
  ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Choose);
  EXPECT_FALSE(ev.notConnected) << "only signup/login set notConnected";
  EXPECT_EQ(ev.message, "Log in first.");
  c.join();
  ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Join);
  EXPECT_EQ(ev.message, "Log in first.");
  // Four calls gave exactly four events, so nothing is left in the queue.
  EXPECT_FALSE(c.poll().has_value());
}

TEST_F(LobbyTest, ConnectReportsServerInfo) {
  startServer();
  LobbyClient c;
  c.connect("127.0.0.1", port_);
  LobbyEvent ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Connected);
  EXPECT_TRUE(ev.ok);
  EXPECT_EQ(ev.message, "Connected to Test Lobby");
  EXPECT_EQ(ev.server.name, "Test Lobby");
  EXPECT_TRUE(ev.server.compatible);
  EXPECT_EQ(ev.server.online, 3u);
  EXPECT_EQ(ev.server.maxPlayers, 16u);
  EXPECT_EQ(ev.server.propsChecksum, 0x1234abcd5678ef00ull);
}

TEST_F(LobbyTest, IncompatibleServerStaysConnected) {
  // A protocol number the client does not share; the hello still arrives, so the client reports
  // the server as incompatible but stays connected.
  config_.protocol = 15;
  startServer();
  LobbyClient c;
  c.connect("127.0.0.1", port_);
  LobbyEvent ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Connected);
  EXPECT_FALSE(ev.ok);
  EXPECT_FALSE(ev.server.compatible);
  EXPECT_EQ(ev.server.name, "Test Lobby");
  EXPECT_EQ(ev.message, "This client and server run different protocol versions.");
  // Still connected: the server itself refuses the sign-up.
  ev = run(c, &LobbyClient::signup, "alice", "password1");
  EXPECT_FALSE(ev.notConnected);
  // rfind with position 0 equals 0 only when the message starts with the prefix; the refusal comes
  // from the server, so notConnected stays false.
  EXPECT_EQ(ev.message.rfind("Connection problem: ", 0), 0u) << ev.message;
}

// Runs one SQL statement on the server's database behind its back.
void sqlOnDatabase(const std::string& path, const char* sql) {
  // Opens the server's database file on a second connection while the server still has it open.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A trigger aborts every insert into accounts, and deleting nina under her live session breaks her
// join; both storage failures reach the client as the same generic "Server error.".
TEST_F(LobbyTest, StorageFailuresAreServerErrors) {
  startServer();
  LobbyClient c;
  signupAndLogin(c, "nina", "password1");
  c.chooseFaction(Faction::VoredIziva);
  ASSERT_TRUE(nextEvent(c).ok);

  sqlOnDatabase(
      config_.databasePath,
      "CREATE TRIGGER refuse BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, 'no'); END");
  LobbyEvent ev = run(c, &LobbyClient::signup, "olga", "password1");
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message, "Server error.");

  sqlOnDatabase(config_.databasePath, "DELETE FROM accounts WHERE name = 'nina'");
  c.join();
  ev = nextEvent(c);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message, "Server error.");
}

TEST_F(LobbyTest, RefusedConnectionIsAConnectionProblem) {
  LobbyClient c;
  // freePort gives a port nothing listens on, so the connect is refused.
  c.connect("127.0.0.1", vrel::test::freePort());
  LobbyEvent ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Connected);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message.rfind("Connection problem: ", 0), 0u) << ev.message;
  // The message must carry some detail after the prefix, not just the prefix.
  EXPECT_GT(ev.message.size(), std::string("Connection problem: ").size());
  // The failed attempt leaves the client disconnected.
  ev = run(c, &LobbyClient::login, "alice", "password1");
  EXPECT_TRUE(ev.notConnected);
  EXPECT_EQ(ev.message, "Not connected to the server.");
}

TEST_F(LobbyTest, SignupStatusMessages) {
  startServer();
  LobbyClient c;
  connect(c);
  struct Case {
    std::string user, pass;
    bool ok;
    const char* message;
  };
  // Order matters: the first row creates alice, and the next two fail as duplicates, the second
  // showing names compare regardless of case. The length rows sit just outside the bounds ("ab"
  // has 2 characters, the u-name 21, "short" 5, 73 x's), and the last row passes at the limits
  // with every allowed character class.
  const std::vector<Case> cases = {
      {"alice", "password1", true, "Account created. You can log in now."},
      {"alice", "password2", false, "That username is already taken."},
      {"ALICE", "password2", false, "That username is already taken."},
      {"ab", "password1", false, "Username must be 3-20 letters, digits, '_' or '-'."},
      {"abcdefghijklmnopqrstu", "password1", false,
       "Username must be 3-20 letters, digits, '_' or '-'."},
      {"bad name", "password1", false, "Username must be 3-20 letters, digits, '_' or '-'."},
      {"bob", "short", false, "Password must be 8-72 characters."},
      {"bob", std::string(73, 'x'), false, "Password must be 8-72 characters."},
      {"b_o-b9", std::string(72, 'x'), true, "Account created. You can log in now."},
  };
  for (const auto& k : cases) {
    LobbyEvent ev = run(c, &LobbyClient::signup, k.user, k.pass);
    EXPECT_EQ(ev.kind, LobbyEvent::Signup);
    EXPECT_EQ(ev.ok, k.ok) << k.user;
    EXPECT_FALSE(ev.notConnected);
    EXPECT_EQ(ev.message, k.message) << k.user;
  }
}

TEST_F(LobbyTest, LoginStatusMessagesAndProfile) {
  startServer();
  LobbyClient c;
  connect(c);
  // The account is stored as "Alice"; the rows below show a wrong password, an unknown name and
  // even a name too short to be valid all give the same answer.
  ASSERT_TRUE(run(c, &LobbyClient::signup, "Alice", "password1").ok);

  struct Case {
    std::string user, pass;
    bool ok;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"Alice", "password2", false, "Wrong username or password."},
      {"nobody", "password1", false, "Wrong username or password."},
      {"x", "password1", false, "Wrong username or password."},
      {"alice", "password1", true, "Logged in as Alice"},  // names match regardless of case
  };
  for (const auto& k : cases) {
    LobbyEvent ev = run(c, &LobbyClient::login, k.user, k.pass);
    EXPECT_EQ(ev.kind, LobbyEvent::Login);
    EXPECT_EQ(ev.ok, k.ok) << k.user;
    EXPECT_EQ(ev.message, k.message) << k.user;
    if (k.ok) {
      // The profile carries the stored spelling "Alice", not the "alice" typed at login.
      EXPECT_EQ(ev.profile.username, "Alice");
      EXPECT_EQ(ev.profile.faction, Faction::Unassigned);
      EXPECT_FALSE(ev.profile.locked);
    }
  }
}

TEST_F(LobbyTest, JoinBeforeLoginOnFreshConnectionSaysLogInFirst) {
  startServer();
  LobbyClient c;
  connect(c);
  // A failed login leaves the session without an account, so join is refused the same way as on a
  // fresh connection.
  EXPECT_FALSE(run(c, &LobbyClient::login, "ghost", "password1").ok);
  c.join();
  LobbyEvent ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Join);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message, "Log in first.");
}

// The whole join path: join needs a faction, choosing locks it, the same choice again is accepted,
// another is refused, then join issues a ticket in the shared store with the spawn from spawnFor.
TEST_F(LobbyTest, FactionLockAndJoin) {
  startServer();
  LobbyClient c;
  signupAndLogin(c, "carol", "password1");

  c.join();
  LobbyEvent ev = nextEvent(c);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message, "Choose a faction first.");

  c.chooseFaction(Faction::RoderudEzaru);
  ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Choose);
  EXPECT_TRUE(ev.ok);
  EXPECT_EQ(ev.message, "Faction set.");
  EXPECT_EQ(ev.profile.faction, Faction::RoderudEzaru);
  EXPECT_TRUE(ev.profile.locked);

  // The server answers ok = false for a second choice; the same faction still counts.
  c.chooseFaction(Faction::RoderudEzaru);
  ev = nextEvent(c);
  EXPECT_TRUE(ev.ok);
  EXPECT_EQ(ev.message, "Faction set.");

  // A different faction after the lock is refused, yet the answer still carries the current
  // profile.
  c.chooseFaction(Faction::Zuruduv);
  ev = nextEvent(c);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message, "Your account is already committed to another faction.");
  EXPECT_EQ(ev.profile.faction, Faction::RoderudEzaru) << "profile filled on every answer";

  c.join();
  ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Join);
  ASSERT_TRUE(ev.ok) << ev.message;
  EXPECT_EQ(ev.message, "Joined the battle.");
  // A zero ticket would mean no ticket was issued.
  EXPECT_NE(ev.join.ticket, 0u);
  EXPECT_EQ(ev.join.udpPort, 40123);
  EXPECT_EQ(ev.join.spawn.x, 20.0f);
  EXPECT_EQ(ev.join.spawn.y, 20.0f);
  EXPECT_EQ(ev.join.spawn.z, -30.0f);
  EXPECT_EQ(ev.join.spawnYaw, 1.5f);

  // The game server sees the ticket, bound to this account and player.
  auto t = tickets_.find(ev.join.ticket);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->name, "carol");
  // The ticket stores the faction as a number; 2 here is the f that spawnFor turned into spawn x
  // 20.
  EXPECT_EQ(t->faction, 2);
  EXPECT_EQ(t->playerId, ev.join.playerId);

  // Joining again replaces the ticket and keeps the player id.
  c.join();
  LobbyEvent again = nextEvent(c);
  ASSERT_TRUE(again.ok);
  EXPECT_NE(again.join.ticket, ev.join.ticket);
  EXPECT_EQ(again.join.playerId, ev.join.playerId);
  // The replaced ticket is removed from the store, so only the newest ticket can be used.
  EXPECT_FALSE(tickets_.find(ev.join.ticket).has_value());
  EXPECT_TRUE(tickets_.find(again.join.ticket).has_value());
}

TEST_F(LobbyTest, ChoosingAnUnknownFactionFails) {
  startServer();
  LobbyClient c;
  signupAndLogin(c, "dave", "password1");
  c.chooseFaction(static_cast<Faction>(7));  // sent as unassigned
  LobbyEvent ev = nextEvent(c);
  EXPECT_FALSE(ev.ok);
  // The out-of-range value reaches the server as unassigned, which it answers as a refused change;
  // the profile stays unlocked and unassigned.
  EXPECT_EQ(ev.message, "Your account is already committed to another faction.");
  EXPECT_FALSE(ev.profile.locked);
  EXPECT_EQ(ev.profile.faction, Faction::Unassigned);
}

TEST_F(LobbyTest, FullServerAndBannedAccount) {
  startServer();
  LobbyClient c;
  signupAndLogin(c, "erin", "password1");
  c.chooseFaction(Faction::VoredIziva);
  ASSERT_TRUE(nextEvent(c).ok);

  // status_ is shared with the running server, so 16 online out of 16 makes the next join answer
  // full; it is reset to 0 so the ban check below is reached.
  status_.onlinePlayers = 16;
  c.join();
  EXPECT_EQ(nextEvent(c).message, "Server is full.");
  status_.onlinePlayers = 0;

  // The ban is set through the server's account store with the name in upper case, so the lookup
  // ignores case; it applies to the session already logged in.
  ASSERT_TRUE(server_->accounts().setBanned("ERIN", true));
  c.join();
  EXPECT_EQ(nextEvent(c).message, "This account is banned.");
  LobbyEvent ev = run(c, &LobbyClient::login, "erin", "password1");
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message, "This account is banned.");
  // A wrong password on a banned account reveals nothing.
  EXPECT_EQ(run(c, &LobbyClient::login, "erin", "password2").message,
            "Wrong username or password.");
}

TEST_F(LobbyTest, RepeatedFailedLoginsAnswerBusy) {
  // After 3 wrong passwords the name is locked for 60 seconds.
  config_.failLimit = 3;
  config_.lockoutSeconds = 60;
  startServer();
  LobbyClient c;
  connect(c);
  ASSERT_TRUE(run(c, &LobbyClient::signup, "frank", "password1").ok);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run(c, &LobbyClient::login, "frank", "wrongpass").message,
              "Wrong username or password.");
  // The fourth attempt uses the right password and another spelling, "Frank", and is still refused
  // as busy, so the lockout counts per name regardless of case.
  LobbyEvent ev = run(c, &LobbyClient::login, "Frank", "password1");
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message, "Server is busy, try again in a moment.");
  // Other names are not affected.
  ASSERT_TRUE(run(c, &LobbyClient::signup, "grace", "password1").ok);
  EXPECT_TRUE(run(c, &LobbyClient::login, "grace", "password1").ok);
}

TEST_F(LobbyTest, ServerGoingAwayWhileLoggedIn) {
  startServer();
  LobbyClient c;
  signupAndLogin(c, "heidi", "password1");
  // The server stops under a logged-in client; the next join fails as a connection problem and the
  // client drops the connection and its login state.
  server_->stop();

  c.join();
  LobbyEvent ev = nextEvent(c);
  EXPECT_EQ(ev.kind, LobbyEvent::Join);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.message.rfind("Connection problem: ", 0), 0u) << ev.message;

  // The connection was dropped with it.
  ev = run(c, &LobbyClient::login, "heidi", "password1");
  EXPECT_TRUE(ev.notConnected);
  EXPECT_EQ(ev.message, "Not connected to the server.");
  c.chooseFaction(Faction::VoredIziva);
  EXPECT_EQ(nextEvent(c).message, "Log in first.");
}

TEST_F(LobbyTest, SecondConnectDropsTheAccount) {
  startServer();
  LobbyClient c;
  signupAndLogin(c, "ivan", "password1");
  // Connecting again on a logged-in client leaves it with no account, so join asks for a login.
  connect(c);
  c.join();
  EXPECT_EQ(nextEvent(c).message, "Log in first.");
}

TEST_F(LobbyTest, EventsComeInCallOrder) {
  startServer();
  LobbyClient c;
  // All five calls are made without waiting; the client runs them in call order, so connect
  // finishes before signup is sent.
  c.connect("127.0.0.1", port_);
  c.signup("judy", "password1");
  c.login("judy", "password1");
  c.chooseFaction(Faction::Zuruduv);
  c.join();
  // busy() stays true while any call is still unanswered and turns false once the last event is
  // queued.
  EXPECT_TRUE(c.busy());
  const LobbyEvent::Kind order[] = {LobbyEvent::Connected, LobbyEvent::Signup, LobbyEvent::Login,
                                    LobbyEvent::Choose, LobbyEvent::Join};
  for (LobbyEvent::Kind k : order) {
    LobbyEvent ev = nextEvent(c);
    EXPECT_EQ(ev.kind, k);
    EXPECT_TRUE(ev.ok) << ev.message;
  }
  EXPECT_FALSE(c.busy());
}

TEST_F(LobbyTest, DestroyingTheClientRunsQueuedOperations) {
  startServer();
  {
    LobbyClient c;
    c.connect("127.0.0.1", port_);
    c.signup("kim", "password1");
    c.signup("lee", "password1");
  }  // joins the worker after both sign-ups ran
  // Both sign-ups reached the server before the destructor returned.
  EXPECT_EQ(server_->accounts().count(), 2);
}

TEST_F(LobbyTest, AccountsSurviveAServerRestart) {
  startServer();
  {
    LobbyClient c;
    signupAndLogin(c, "mallory", "password1");
    c.chooseFaction(Faction::VoredIziva);
    ASSERT_TRUE(nextEvent(c).ok);
  }
  // The first server is destroyed before the second one opens the same database file; the new one
  // reads the account and its locked faction from disk.
  server_.reset();
  startServer();
  LobbyClient c;
  connect(c);
  LobbyEvent ev = run(c, &LobbyClient::login, "mallory", "password1");
  ASSERT_TRUE(ev.ok) << ev.message;
  EXPECT_EQ(ev.profile.faction, Faction::VoredIziva);
  EXPECT_TRUE(ev.profile.locked);
}

}  // namespace
