// The servers' PostgreSQL store against a real PostgreSQL server that restarts or
// hangs, and our servers over it. A hung database is the real server with its
// processes stopped (SIGSTOP): the kernel still accepts connections and nothing
// ever answers, as with a machine that froze.
#include "pgstore.h"

#include <capnp/ez-rpc.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "lobby.capnp.h"
#include "lobbyserver.h"
#include "pgcluster.h"
#include "registry.h"
#include "testutil.h"
#include "tickets.h"

namespace {

namespace srv = vrel::server;
namespace wire = vrel::wire;
using vrel::test::Child;

const std::string kServerExe = std::string(VREL_BUILD_DIR) + "/vrel_server";
constexpr auto kGenerous = std::chrono::seconds(60);  // far beyond any deadline of a call

// The parent process id of `pid`, from /proc; 0 when unknown.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// Stops a running PostgreSQL server (its postmaster and every backend) and lets
// it go on again when asked or when the object goes.
class Freezer {
 public:
  explicit Freezer(std::string url) : url_(std::move(url)) {}
  ~Freezer() { thaw(); }

  bool freeze(std::string& error) {
    PGconn* c = PQconnectdb(url_.c_str());
    PGresult* r = PQexec(c, "SELECT pg_backend_pid()");
    const pid_t backend = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : 0;
    if (!backend) error = PQerrorMessage(c);
    // Asked while the connection is open: once it closes, the backend exits and
    // its /proc entry with it.
    const pid_t postmaster = backend ? parentOf(backend) : 0;
    PQclear(r);
    PQfinish(c);
    if (postmaster <= 1) {
      if (error.empty()) error = "no postmaster found";
      return false;
    }
    stop(postmaster);  // first, so that it starts no new backend
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid > 0 && parentOf(pid) == postmaster) stop(pid);
    }
    return true;
  }
  void thaw() {
    for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
    stopped_.clear();
  }

 private:
  void stop(pid_t pid) {
    if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
  }
  std::string url_;
  std::vector<pid_t> stopped_;
};

const std::vector<srv::PgStatement> kStatements = {
    {"one", "SELECT 1"},
    {"nap", "SELECT pg_sleep($1::float8)"},
};
constexpr size_t kPoolSize = 4;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pg_.start(error)) << error;
    url_ = pg_.createDatabase("store", error);
    ASSERT_FALSE(url_.empty()) << error;
  }
  void openPool() {
    std::string error;
    ASSERT_TRUE(pool_.open(url_, kStatements, kPoolSize, "test", error)) << error;
  }
  // Every connection of the pool made and back in the pool, idle.
  void fillPool() {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kPoolSize; ++i)
      threads.emplace_back([this] { EXPECT_TRUE(pool_.exec("nap", {"0.5"}).ok); });
    for (auto& t : threads) t.join();
  }

  vrel::test::PgCluster pg_;
  std::string url_;
  srv::PgPool pool_;
};

TEST_F(PgStoreTest, RestartedDatabaseAnswersTheFirstCallsAfterIt) {
  openPool();
  fillPool();
  pg_.pause();
  std::string error;
  ASSERT_TRUE(pg_.resume(error)) << error;
  // Every idle connection is stale now; none of them may cost a caller its call.
  for (size_t i = 0; i < kPoolSize + 1; ++i) {
    srv::PgResult r = pool_.exec("one", {});
    EXPECT_TRUE(r.ok) << "call " << i << " after the restart: " << r.error;
  }
}

TEST_F(PgStoreTest, HungDatabaseFailsCallsAndAStopDoesNotWaitForIt) {
  openPool();
  fillPool();
  srv::Accounts accounts;
  std::string error;
  ASSERT_TRUE(accounts.open(url_, srv::kHashMinimum, error)) << error;
  ASSERT_EQ(accounts.create("steady", "password1"), wire::AuthStatus::OK);

  Freezer freezer(url_);
  ASSERT_TRUE(freezer.freeze(error)) << error;
  // Calls on pooled connections and calls that must connect first both end.
  std::vector<std::future<srv::PgResult>> calls;
  for (size_t i = 0; i < kPoolSize + 2; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return pool_.exec("one", {}); }));
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].wait_for(kGenerous), std::future_status::ready)
        << "call " << i << " waits on a database that does not answer";
    srv::PgResult r = calls[i].get();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.unanswered) << r.error;
  }
  auto login = std::async(std::launch::async, [&] {
    srv::AccountRow row;
    return accounts.verify("steady", "password1", row);
  });
  ASSERT_EQ(login.wait_for(kGenerous), std::future_status::ready) << "login waits for ever";
  EXPECT_EQ(login.get(), wire::AuthStatus::SERVER_ERROR);
  bool failed = false;
  EXPECT_FALSE(accounts.byId(1, &failed).has_value());
  EXPECT_TRUE(failed) << "a silent database is a failure, not a missing account";

  // A stop ends a call at once, however long its own deadline.
  auto slow = std::async(std::launch::async, [this] { return pool_.exec("one", {}, 3600.0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pool_.abandon();
  ASSERT_EQ(slow.wait_for(kGenerous), std::future_status::ready) << "abandon left a call waiting";
  EXPECT_FALSE(slow.get().ok);
  EXPECT_FALSE(pool_.exec("one", {}).ok) << "abandoned: later calls end at once too";

  // Back to work once the database answers again.
  freezer.thaw();
  pool_.resume();
  srv::PgResult r = pool_.exec("one", {});
  EXPECT_TRUE(r.ok) << r.error;
  srv::AccountRow row;
  EXPECT_EQ(accounts.verify("steady", "password1", row), wire::AuthStatus::OK);
  EXPECT_TRUE(accounts.byId(row.id, &failed).has_value());
  EXPECT_FALSE(failed);
  EXPECT_FALSE(accounts.byId(row.id + 1000, &failed).has_value());
  EXPECT_FALSE(failed) << "an unknown account is not a failure";
}

// A bare RPC connection to the lobby, for the calls the test makes.
struct RawClient {
  explicit RawClient(uint16_t port)
      : rpc(("127.0.0.1:" + std::to_string(port)).c_str()), gateway(rpc.getMain<wire::Gateway>()) {}
  kj::WaitScope& ws() { return rpc.getWaitScope(); }
  uint64_t helloProps() {
    auto req = gateway.helloRequest();
    req.setClientProtocol(srv::kLobbyProtocol);
    return req.send().wait(ws()).getInfo().getPropsChecksum();
  }
  wire::AuthStatus signup(const std::string& user, const std::string& pass) {
    auto req = gateway.signupRequest();
    req.setUsername(user);
    req.setPassword(pass);
    return req.send().wait(ws()).getStatus();
  }
  wire::Account::Client login(const std::string& user, const std::string& pass,
                              wire::AuthStatus& status) {
    auto req = gateway.loginRequest();
    req.setUsername(user);
    req.setPassword(pass);
    auto reply = req.send().wait(ws());
    status = reply.getStatus();
    return reply.getAccount();
  }

  capnp::EzRpcClient rpc;
  wire::Gateway::Client gateway;
};

// The lobby tells a database that did not answer from an account that is gone:
// the first is a server error to try again, never "account not available".
TEST_F(PgStoreTest, LobbyAnswersAServerErrorWhenTheDatabaseFailsAProfileCall) {
  srv::Tickets tickets;
  srv::ServerStatus status;
  srv::LobbyServer lobby(tickets, status);
  srv::LobbyConfig config;
  config.port = 0;
  config.databasePath = url_;
  config.hashCost = srv::kHashMinimum;
  std::string error;
  ASSERT_TRUE(lobby.start(config, error)) << error;
  RawClient client(lobby.port());
  client.helloProps();
  ASSERT_EQ(client.signup("steady", "password1"), wire::AuthStatus::OK);
  wire::AuthStatus st{};
  wire::Account::Client account = client.login("steady", "password1", st);
  ASSERT_EQ(st, wire::AuthStatus::OK);
  ASSERT_NO_THROW(account.profileRequest().send().wait(client.ws()));

  pg_.pause();
  struct Call {
    const char* what;
    std::function<void()> run;
  };
  const Call calls[] = {
      {"profile", [&] { account.profileRequest().send().wait(client.ws()); }},
      {"chooseFaction",
       [&] {
         auto req = account.chooseFactionRequest();
         req.setFaction(static_cast<wire::Faction>(2));
         req.send().wait(client.ws());
       }},
  };
  for (const Call& c : calls) {
    std::string description;
    try {
      c.run();
    } catch (const kj::Exception& e) {
      description = e.getDescription().cStr();
    }
    EXPECT_NE(description.find("server error"), std::string::npos)
        << c.what << " answered: " << description;
    EXPECT_EQ(description.find("account not available"), std::string::npos) << c.what;
  }
  ASSERT_TRUE(pg_.resume(error)) << error;
  lobby.stop();
}

// In a split deployment the lobby announces the game servers' prop layout (the
// one the battle collides with), not whatever layout the lobby loaded itself.
TEST_F(PgStoreTest, LobbyAnnouncesTheGameServersPropLayout) {
  srv::Tickets tickets;
  srv::ServerStatus status;
  status.propsChecksum = 0;  // this lobby placed no props
  srv::LobbyServer lobby(tickets, status);
  srv::LobbyConfig config;
  config.port = 0;
  config.databasePath = url_;
  config.hashCost = srv::kHashMinimum;
  std::string error;
  ASSERT_TRUE(lobby.start(config, error)) << error;

  srv::Registry registry;
  ASSERT_TRUE(registry.open(url_, "test", error)) << error;
  srv::Tickets gameTickets;
  srv::ServerStatus gameStatus;
  gameStatus.propsChecksum = 0x8A5E00000000D1CEull;
  srv::RegistryLink link(registry, gameTickets, gameStatus);
  ASSERT_TRUE(link.start("127.0.0.1", vrel::test::freePort(SOCK_DGRAM), error)) << error;

  RawClient client(lobby.port());
  uint64_t announced = 0;
  for (int i = 0; i < 600 && announced != gameStatus.propsChecksum.load(); ++i) {
    announced = client.helloProps();
    if (announced != gameStatus.propsChecksum.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(announced, gameStatus.propsChecksum.load());
  link.stop();
  lobby.stop();
}

// Every role of vrel_server ends on SIGTERM while its database hangs.
TEST_F(PgStoreTest, EveryRoleStopsOnSigtermWhileTheDatabaseHangs) {
  vrel::test::TempDir tmp("vrel_pgstore_test");
  ASSERT_FALSE(tmp.path.empty());
  const char* const roles[] = {"game", "lobby", "lobby,game"};
  for (const char* role : roles) {
    SCOPED_TRACE(role);
    const vrel::test::ServerPorts ports;
    Child server(kServerExe,
                 {"--role", role, "--accounts", url_, "--bind", "127.0.0.1", "--lobby-port",
                  std::to_string(ports.lobby), "--game-port", std::to_string(ports.game), "--data",
                  (tmp.path / (std::string("data-") + role)).string()});
    ASSERT_TRUE(server.readUntil("[server] running", 60000)) << server.output();
    Freezer freezer(url_);
    std::string error;
    ASSERT_TRUE(freezer.freeze(error)) << error;
    // Long enough for the registry's heartbeat and the lobby's totals to be
    // waiting on the database.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(60000), 0) << "did not stop by itself: " << server.output();
    EXPECT_NE(server.output().find("[server] stopped"), std::string::npos) << server.output();
    freezer.thaw();
  }
}

// A service manager restarts a crashed game server at once: it starts, taking
// over its own registration that has not gone stale yet.
TEST_F(PgStoreTest, GameServerRestartedRightAfterACrashStarts) {
  vrel::test::TempDir tmp("vrel_pgstore_test");
  ASSERT_FALSE(tmp.path.empty());
  const vrel::test::ServerPorts ports;
  const std::vector<std::string> args = {"--role",      "game",
                                         "--accounts",  url_,
                                         "--bind",      "127.0.0.1",
                                         "--game-port", std::to_string(ports.game),
                                         "--data",      (tmp.path / "data").string()};
  {
    Child first(kServerExe, args);
    ASSERT_TRUE(first.readUntil("[server] running", 60000)) << first.output();
    first.signal(SIGKILL);
    first.wait(60000);
  }
  Child again(kServerExe, args);
  EXPECT_TRUE(again.readUntil(
      [](const std::string& s) {
        return s.find("[server] running") != std::string::npos ||
               s.find("vrel_server:") != std::string::npos;
      },
      60000));
  EXPECT_NE(again.output().find("[server] running"), std::string::npos) << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(60000), 0) << again.output();
}

}  // namespace
