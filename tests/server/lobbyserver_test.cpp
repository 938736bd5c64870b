// The lobby server on its own: hostile and out-of-order calls over raw RPC, the
// account store, the ticket registry, and the vrel_server program itself.
#include "lobbyserver.h"

#include <capnp/ez-rpc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/gamenet.h"
#include "lobby.capnp.h"
#include "net/lobby.h"
#include "metrics.h"
#include "testutil.h"
#include "tickets.h"

namespace {

namespace srv = vrel::server;
namespace wire = vrel::wire;

// A socket closed with its owner.
struct OwnedFd {
  // -1 means no descriptor. The destructor closes only a non-negative one, so the default OwnedFd
  // held by a client connected by address string closes nothing itself.
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

// A bare RPC connection, for calls the real client never makes.
struct RawClient {
  // Lets EzRpcClient open the connection from the address string, which leaves fd_ at -1, so
  // closedByServer always answers false for clients made this way.
  explicit RawClient(uint16_t port)
      : rpc(("127.0.0.1:" + std::to_string(port)).c_str()), gateway(rpc.getMain<wire::Gateway>()) {}
  // From another loopback address ("127.0.0.2" plays a second machine).
  RawClient(uint16_t port, const char* source)
      : fd_{vrel::test::connectFrom(source, port, 60)},
        rpc(fd_.fd),
        gateway(rpc.getMain<wire::Gateway>()) {}
  // True once the server has closed this connection (clients from another address only).
  bool closedByServer() {
    // POLLRDHUP asks the kernel to report a peer that shut down its sending side. A timeout of 0
    // makes poll check once without waiting.
    pollfd p{fd_.fd, POLLRDHUP, 0};
    // fd_ is tested before poll runs, so a -1 descriptor is never polled. POLLIN is not requested,
    // so unread data alone never counts as closed; only a hang-up or an error does.
    return fd_.fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  // Every wait on this connection's promises must run in this scope, since the client's event loop
  // lives there.
  kj::WaitScope& ws() { return rpc.getWaitScope(); }
  // The server answers 14 as its own protocol version, and only a hello carrying 14 is compatible.
  // The tests send 13 to get an incompatible answer.
  wire::ServerInfo::Reader hello(uint32_t protocol) {
    auto req = gateway.helloRequest();
    req.setClientProtocol(protocol);
    // The Reader returned below points into the response's message. Parking the response on the
    // heap in replies keeps that Reader valid for as long as this RawClient lives.
    replies.push_back(
        kj::heap<capnp::Response<wire::Gateway::HelloResults>>(req.send().wait(ws())));
    // replies holds type-erased owners, so the newest entry is cast back to its concrete response
    // type to reach the info.
    return static_cast<capnp::Response<wire::Gateway::HelloResults>*>(replies.back().get())
        ->getInfo();
  }
  wire::AuthStatus signup(const std::string& user, const std::string& pass) {
    auto req = gateway.signupRequest();
    // Built from data and size rather than a C string, so a name with an embedded NUL such as
    // "ali\0ce" goes out with all six bytes.
    req.setUsername(capnp::Text::Reader(user.data(), user.size()));
    req.setPassword(capnp::Text::Reader(pass.data(), pass.size()));
    // wait runs the event loop until the answer arrives. A refused call or a closed connection
    // surfaces here as a kj::Exception, which several tests expect.
    return req.send().wait(ws()).getStatus();
  }
  wire::Account::Client login(const std::string& user, const std::string& pass,
                              wire::AuthStatus& status) {
    auto req = gateway.loginRequest();
    req.setUsername(capnp::Text::Reader(user.data(), user.size()));
    req.setPassword(capnp::Text::Reader(pass.data(), pass.size()));
    // Waits for the whole response so that the status can be written to the out-parameter before
    // the capability is handed back.
    auto reply = req.send().wait(ws());
    status = reply.getStatus();
    // The capability is returned even when status is not OK, so callers check status before using
    // it.
    return reply.getAccount();
  }

  // Members are built in declaration order, so the second constructor can hand fd_.fd to rpc only
  // because fd_ is declared first.
  OwnedFd fd_;  // before rpc: closed after it
  capnp::EzRpcClient rpc;
  wire::Gateway::Client gateway;
  std::vector<kj::Own<void>> replies;  // keeps readers returned above alive
};

// Each test gets a fresh directory, ticket registry, status and config. The server starts only
// when startServer is called, so a test can change config_ first.
class LobbyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempDir leaves an empty path when it could not create the directory. Stopping here avoids
    // building database paths from nothing.
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path.string();
    config_.port = 0;
    config_.databasePath = dir_ + "/accounts.db";
    // The lowest hash cost keeps the many signups and logins in these tests fast.
    config_.hashCost = srv::kHashMinimum;
  }
  // Destroys the server, and with it its hold on the database, before the fixture's temporary
  // directory is removed.
  void TearDown() override { server_.reset(); }
  void startServer() {
    // The server keeps references to tickets_ and status_, which are fixture members and outlive
    // it.
    server_ = std::make_unique<srv::LobbyServer>(tickets_, status_);
    std::string error;
    ASSERT_TRUE(server_->start(config_, error)) << error;
  }
  // Valid only after startServer. Port 0 in the config lets the system pick, and this reads back
  // the port it chose.
  uint16_t port() const { return server_->port(); }

  // Signs `user` up, logs in, picks faction 1 and joins; the join's status.
  static wire::JoinStatus joinAs(RawClient& c, const std::string& user) {
    // A second signup for an existing name is not checked. Repeated calls for the same user
    // therefore go on to log in to the account that already exists.
    wire::AuthStatus st;
    c.signup(user, "password1");
    auto account = c.login(user, "password1", st);
    // A failed login is reported as SERVER_ERROR, so callers count it together with a refused
    // join.
    if (st != wire::AuthStatus::OK) return wire::JoinStatus::SERVER_ERROR;
    auto choose = account.chooseFactionRequest();
    choose.setFaction(static_cast<wire::Faction>(1));
    // The faction reply is not checked; on later joins for the same account the faction may
    // already be locked.
    choose.send().wait(c.ws());
    return account.joinRequest().send().wait(c.ws()).getResult().getStatus();
  }

  vrel::test::TempDir tmp_{"vrel_lobbyserver_test"};
  std::string dir_;
  srv::Tickets tickets_;
  srv::ServerStatus status_;
  srv::LobbyConfig config_;
  std::unique_ptr<srv::LobbyServer> server_;
};

// Hello must come first on each connection, and only a compatible hello unlocks account calls.
TEST_F(LobbyServerTest, HelloDecidesCompatibilityAndGatesAuthentication) {
  startServer();
  {
    RawClient c(port());
    auto info = c.hello(13);
    EXPECT_EQ(info.getProtocolVersion(), 14u);
    EXPECT_FALSE(info.getCompatible());
    // After an incompatible hello, signup is refused by an exception rather than by a status.
    EXPECT_THROW(c.signup("alice", "password1"), kj::Exception)
        << "an incompatible client may not create accounts";
  }
  {
    RawClient c(port());
    wire::AuthStatus st;
    // A fresh connection that skipped hello gets the same refusal for login.
    EXPECT_THROW(c.login("alice", "password1", st), kj::Exception) << "login before hello";
  }
  RawClient c(port());
  EXPECT_TRUE(c.hello(14).getCompatible());
  EXPECT_EQ(c.signup("alice", "password1"), wire::AuthStatus::OK);
}

TEST_F(LobbyServerTest, OversizedTextsGetClearStatuses) {
  startServer();
  RawClient c(port());
  c.hello(14);
  // 5000 characters is past the allowed name length but small enough to arrive, so the answer is a
  // status and not a dropped connection.
  EXPECT_EQ(c.signup(std::string(5000, 'a'), "password1"), wire::AuthStatus::USERNAME_INVALID);
  EXPECT_EQ(c.signup("alice", std::string(5000, 'p')), wire::AuthStatus::PASSWORD_INVALID);
  EXPECT_EQ(c.signup(std::string("ali\0ce", 6), "password1"), wire::AuthStatus::USERNAME_INVALID);
  wire::AuthStatus st;
  // Oversized login texts get BAD_CREDENTIALS, the same answer as a wrong password, not an INVALID
  // status.
  c.login(std::string(5000, 'a'), "password1", st);
  EXPECT_EQ(st, wire::AuthStatus::BAD_CREDENTIALS);
  c.login("alice", std::string(5000, 'p'), st);
  EXPECT_EQ(st, wire::AuthStatus::BAD_CREDENTIALS);
  // None of the rejected signups left an account behind.
  EXPECT_EQ(server_->accounts().count(), 0);
}

TEST_F(LobbyServerTest, MessageAboveTheReceiveLimitClosesOnlyThatConnection) {
  startServer();
  {
    RawClient c(port());
    c.hello(14);
    // A 200000-character name passes the message receive limit, so the server drops this
    // connection and the call throws. The next connection below shows the server still serves.
    EXPECT_THROW(c.signup(std::string(200000, 'a'), "password1"), kj::Exception);
  }
  RawClient c(port());
  EXPECT_TRUE(c.hello(14).getCompatible());
  EXPECT_EQ(c.signup("alice", "password1"), wire::AuthStatus::OK);
}

TEST_F(LobbyServerTest, UnknownFactionValueIsRefused) {
  startServer();
  RawClient c(port());
  c.hello(14);
  ASSERT_EQ(c.signup("alice", "password1"), wire::AuthStatus::OK);
  wire::AuthStatus st;
  auto account = c.login("alice", "password1", st);
  ASSERT_EQ(st, wire::AuthStatus::OK);
  // Each value here is refused and leaves the faction unlocked, so the join afterwards finds no
  // faction.
  for (uint16_t value : {0, 4, 9, 65535}) {
    auto req = account.chooseFactionRequest();
    req.setFaction(static_cast<wire::Faction>(value));
    auto reply = req.send().wait(c.ws());
    EXPECT_FALSE(reply.getOk()) << value;
    EXPECT_FALSE(reply.getProfile().getFactionLocked()) << value;
  }
  auto join = account.joinRequest().send().wait(c.ws());
  EXPECT_EQ(join.getResult().getStatus(), wire::JoinStatus::NO_FACTION);
}

TEST_F(LobbyServerTest, ClientsVanishingMidCallLeaveTheServerConsistent) {
  startServer();
  {
    RawClient c(port());
    c.hello(14);
    // Fire sign-ups and leave without waiting for any answer.
    std::vector<capnp::RemotePromise<wire::Gateway::SignupResults>> inFlight;
    // Twenty signups are sent without waiting. poll() runs the event loop once to push the writes
    // out, then the promises and the connection go away at the closing brace.
    for (int i = 0; i < 20; ++i) {
      auto req = c.gateway.signupRequest();
      req.setUsername("ghost" + std::to_string(i));
      req.setPassword("password1");
      inFlight.push_back(req.send());
    }
    c.ws().poll();
  }
  RawClient c(port());
  c.hello(14);
  EXPECT_EQ(c.signup("alice", "password1"), wire::AuthStatus::OK);
  // Between 1 (alice only) and 21 (alice plus all 20 ghosts), depending on how many signups the
  // server finished before the connection vanished.
  int64_t n = server_->accounts().count();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 21);
  // Whatever got stored is complete: every stored ghost can log in.
  int stored = 0;
  for (int i = 0; i < 20; ++i) {
    wire::AuthStatus st;
    c.login("ghost" + std::to_string(i), "password1", st);
    if (st == wire::AuthStatus::OK) ++stored;
  }
  // If a ghost had been stored half-written, the count would exceed the ghosts that can log in
  // plus alice.
  EXPECT_EQ(stored + 1, server_->accounts().count());
}

TEST_F(LobbyServerTest, PasswordsAreStoredOnlyAsArgon2idHashes) {
  startServer();
  const std::string password = "correct horse battery";
  {
    RawClient c(port());
    c.hello(14);
    ASSERT_EQ(c.signup("alice", password), wire::AuthStatus::OK);
  }
  // The server is stopped before its database file is opened directly with SQLite.
  server_->stop();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(config_.databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pwhash FROM accounts", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  std::string hash = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  // rfind with position 0 is a prefix test: the stored value must begin with the Argon2id marker.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;

  // Every file in the directory is scanned, including any journals beside the database, and none
  // may hold the plaintext password.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
  }
}

// The second server gets its own database file, so only the port can conflict.
TEST_F(LobbyServerTest, StartFailsCleanlyOnABusyPort) {
  startServer();
  srv::LobbyServer second(tickets_, status_);
  srv::LobbyConfig cfg = config_;
  cfg.port = port();
  cfg.databasePath = dir_ + "/other.db";
  std::string error;
  EXPECT_FALSE(second.start(cfg, error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

TEST_F(LobbyServerTest, SilentConnectionsAreClosed) {
  // A connection that sends no hello within 0.2 s should be closed.
  config_.helloTimeoutSeconds = 0.2;
  startServer();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{fd, POLLIN, 0};
  // Waits up to 5 s for the socket to turn readable. An orderly close makes it readable, and read
  // then returns 0 (end of stream) rather than data.
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "server kept a silent connection open";
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0) << "closed, not answered";
  close(fd);
  // A client that does say hello in time stays.
  RawClient c(port());
  c.hello(14);
  // 400 ms is twice the hello timeout, so a greeted connection would already have been closed if
  // the timer also applied to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(c.signup("alice", "password1"), wire::AuthStatus::OK);
}

// Wrong passwords from one address run out its tries; the account's owner, from
// another address, still logs in at once.
TEST_F(LobbyServerTest, FailedLoginsFromOneAddressDoNotLockTheOwnerOut) {
  // 8 failed tries per address, with one new try per hour, so no tries come back during the test.
  config_.loginFailBurst = 8;
  config_.loginFailRefillSeconds = 3600;
  startServer();
  {
    RawClient owner(port());
    owner.hello(14);
    ASSERT_EQ(owner.signup("victim", "password1"), wire::AuthStatus::OK);
  }
  RawClient attacker(port(), "127.0.0.2");
  attacker.hello(14);
  int busy = 0;
  for (int i = 0; i < 30; ++i) {
    wire::AuthStatus st;
    // Alternating the name's case makes no difference: every wrong guess spends a try from the
    // same address.
    attacker.login(i % 2 ? "victim" : "VICTIM", "guess" + std::to_string(i) + "xyz", st);
    if (st == wire::AuthStatus::BUSY)
      ++busy;
    else
      EXPECT_EQ(st, wire::AuthStatus::BAD_CREDENTIALS);
  }
  // With a burst of 8, at most 8 of the 30 guesses can get BAD_CREDENTIALS, so at least 22 must be
  // BUSY.
  EXPECT_GE(busy, 30 - 8) << "the guessing address was not slowed";
  wire::AuthStatus st;
  attacker.login("victim", "password1", st);
  // The right password from an address with no tries left still gets BUSY, so the password is not
  // even checked.
  EXPECT_EQ(st, wire::AuthStatus::BUSY) << "an address out of tries gets no answer on passwords";

  RawClient owner(port());
  owner.hello(14);
  owner.login("victim", "password1", st);
  EXPECT_EQ(st, wire::AuthStatus::OK) << "the owner was locked out by someone else's guesses";
}

// One address cannot create a crowd of accounts nor join them all at once; a
// player elsewhere signs up and joins meanwhile.
TEST_F(LobbyServerTest, SignupsAndJoinsFromOneAddressAreBudgeted) {
  config_.signupBurst = 3;
  config_.signupRefillSeconds = 3600;
  config_.joinBurst = 4;
  config_.joinRefillSeconds = 3600;
  // A maximum wait of 0 makes a join beyond the budget be refused at once rather than held back.
  config_.joinMaxWaitSeconds = 0;
  startServer();
  RawClient attacker(port(), "127.0.0.2");
  attacker.hello(14);
  std::vector<wire::AuthStatus> signups;
  for (int i = 0; i < 10; ++i)
    signups.push_back(attacker.signup("bulk" + std::to_string(i), "password1"));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(signups[size_t(i)], i < 3 ? wire::AuthStatus::OK : wire::AuthStatus::BUSY) << i;
  EXPECT_EQ(server_->accounts().count(), 3);

  // Re-joining the same accounts over and over.
  int joined = 0, refused = 0;
  for (int i = 0; i < 10; ++i) {
    // i % 3 cycles through the three stored accounts. The signups inside joinAs now get BUSY,
    // which is ignored, and the logins still succeed, so only the join budget decides.
    const wire::JoinStatus s = joinAs(attacker, "bulk" + std::to_string(i % 3));
    joined += s == wire::JoinStatus::OK;
    refused += s == wire::JoinStatus::SERVER_ERROR;
  }
  // The join burst of 4 admits 4 of the 10 joins; the other 6 come back as SERVER_ERROR.
  EXPECT_EQ(joined, 4);
  EXPECT_EQ(refused, 6);

  RawClient honest(port());
  honest.hello(14);
  EXPECT_EQ(joinAs(honest, "honest"), wire::JoinStatus::OK);
}

// Joins beyond an address's budget are held back until their token is due, not
// refused, as long as that is soon.
TEST_F(LobbyServerTest, JoinsBeyondTheBudgetWaitTheirTurn) {
  config_.joinBurst = 1;
  // Burst 1 and one token per 0.3 s: the first join is immediate and the next three wait about
  // 0.3, 0.6 and 0.9 s, well under the 60 s limit.
  config_.joinRefillSeconds = 0.3;
  config_.joinMaxWaitSeconds = 60;
  startServer();
  RawClient attacker(port(), "127.0.0.2");
  attacker.hello(14);
  // The counter belongs to the process-wide registry shared by all tests, so only its increase
  // across this loop is checked.
  srv::metrics::Counter& delayed = srv::metrics::Metrics::global().counter(
      "vrel_lobby_joins_delayed_total", "Joins held back by their address's budget");
  const uint64_t before = delayed.value();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(joinAs(attacker, "bulk0"), wire::JoinStatus::OK) << i;
  EXPECT_EQ(delayed.value() - before, 3u) << "the joins after the first were not held back";
}

// One address holds only a few connections, and those that said hello but log
// nobody in close when idle; a logged-in player's connection stays however long
// it is quiet.
TEST_F(LobbyServerTest, ConnectionsPerAddressAreCappedAndIdleOnesClose) {
  // Four connections per address, and greeted connections without a login close after 1 s idle.
  config_.maxPerAddress = 4;
  config_.idleSeconds = 1.0;
  startServer();
  RawClient honest(port());
  honest.hello(14);
  ASSERT_EQ(honest.signup("honest", "password1"), wire::AuthStatus::OK);
  wire::AuthStatus st;
  auto account = honest.login("honest", "password1", st);
  ASSERT_EQ(st, wire::AuthStatus::OK);

  std::vector<std::unique_ptr<RawClient>> held;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_unique<RawClient>(port(), "127.0.0.2");
    try {
      c->hello(14);
      held.push_back(std::move(c));
    } catch (const kj::Exception&) {
      ++refused;  // closed on arrival
    }
  }
  EXPECT_EQ(held.size(), 4u);
  EXPECT_EQ(refused, 6);

  // The greeted, idle ones are closed in time; the logged-in one is not.
  bool allClosed = false;
  // Polls every 100 ms for up to 1200 rounds (about two minutes) until the server has closed every
  // held connection.
  for (int i = 0; i < 1200 && !allClosed; ++i) {
    allClosed = true;
    for (auto& c : held) allClosed = allClosed && c->closedByServer();
    if (!allClosed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(allClosed) << "idle connections without a login stayed open";
  // The logged-in connection, quiet all this time, still answers a call.
  auto profile = account.profileRequest().send().wait(honest.ws());
  EXPECT_EQ(std::string(profile.getProfile().getUsername().cStr()), "honest");

  // The address's slots are free again.
  held.clear();
  RawClient again(port(), "127.0.0.2");
  EXPECT_TRUE(again.hello(14).getCompatible());
}

// The kernel's timer of the TCP connection from `clientPort` to `serverPort`
// on loopback, from /proc/net/tcp ("02": keep-alive probing armed), or "".
std::string tcpTimer(uint16_t serverPort, uint16_t clientPort) {
  // Each line of /proc/net/tcp gives the slot, local address, remote address, state, queues and
  // then the timer field as "tr:when". Addresses are hex IP:PORT.
  std::ifstream f("/proc/net/tcp");
  char local[16], remote[16];
  // Ports are written as four uppercase hex digits, so port 8080 becomes ":1F90" and is matched
  // against the last five characters of each address.
  std::snprintf(local, sizeof local, ":%04X", serverPort);
  std::snprintf(remote, sizeof remote, ":%04X", clientPort);
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, timer;
    in >> sl >> loc >> rem >> st >> queues >> timer;
    // The size check keeps compare in range and skips the header line. The local side is the
    // server port, so the row found is the server's end of the connection.
    if (loc.size() > 5 && rem.size() > 5 && loc.compare(loc.size() - 5, 5, local) == 0 &&
        rem.compare(rem.size() - 5, 5, remote) == 0)
      return timer.substr(0, 2);
  }
  return "";
}

// A player's connection is quiet during a battle and must stay; one whose client
// vanished (no close ever comes) is found out by keep-alive probes instead.
TEST_F(LobbyServerTest, QuietConnectionsAreProbedByKeepAlive) {
  // No hello timeout is set, and the connection stays quiet after hello, so only keep-alive can
  // account for timer 02 on the server's side.
  startServer();
  RawClient c(port(), "127.0.0.2");
  c.hello(14);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // getsockname yields the client's ephemeral port, which names the connection in /proc/net/tcp.
  ASSERT_EQ(getsockname(c.fd_.fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // Right after the exchange the kernel may still hold the retransmit timer
  // ("01") of the last segment; keep-alive shows once that is acknowledged.
  std::string timer;
  // Checks every 20 ms for up to 60 s, since the retransmit timer can linger before keep-alive
  // takes over.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((timer = tcpTimer(port(), ntohs(mine.sin_port))) != "02" &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(timer, "02") << "no keep-alive timer on the server's side of the connection";
}

TEST_F(LobbyServerTest, StartsAgainAfterStop) {
  startServer();
  server_->stop();
  std::string error;
  // Port 0 again, so the restarted server binds a newly chosen port, which port() then reports.
  config_.port = 0;
  ASSERT_TRUE(server_->start(config_, error)) << error;
  RawClient c(port());
  c.hello(14);
  EXPECT_EQ(c.signup("alice", "password1"), wire::AuthStatus::OK);
}

// Tickets are found by number, and each account holds at most one ticket.
TEST(Tickets, IssueFindRevoke) {
  srv::Tickets t;
  srv::TicketInfo a;
  a.ticket = 11;
  a.accountId = 1;
  a.playerId = 5;
  a.name = "alice";
  t.issue(a);
  srv::TicketInfo zero = a;
  zero.ticket = 0;
  zero.accountId = 2;
  t.issue(zero);
  // A ticket numbered 0 is never stored, so find(0) has nothing to return.
  EXPECT_FALSE(t.find(0).has_value()) << "ticket 0 means no ticket";
  ASSERT_TRUE(t.find(11).has_value());
  EXPECT_EQ(t.find(11)->name, "alice");

  srv::TicketInfo a2 = a;
  a2.ticket = 12;
  t.issue(a2);  // a new ticket for the same account replaces the old one
  EXPECT_FALSE(t.find(11).has_value());
  EXPECT_TRUE(t.find(12).has_value());
  // Size 1 means the old ticket 11 was dropped and ticket 0 was never stored: only 12 remains.
  EXPECT_EQ(t.size(), 1u);

  t.revoke(12);
  EXPECT_FALSE(t.find(12).has_value());
  t.issue(a);
  // Removes by account, so the ticket 11 issued again just above goes too.
  t.revokeAccount(1);
  EXPECT_EQ(t.size(), 0u);
}

// --- the vrel_server program ---

using vrel::test::Child;

// VREL_BUILD_DIR is given at compile time and points at the built server program.
const std::string kServerExe = std::string(VREL_BUILD_DIR) + "/vrel_server";

TEST(VrelServer, HelpAndUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: vrel_server"},
      {{"--frobnicate"}, 2, "unknown option: --frobnicate"},
      {{"--lobby-port"}, 2, "missing value for --lobby-port"},
      {{"--game-port", "70000"}, 2, "bad port for --game-port"},
      {{"--role", "lobby,referee"}, 2, "bad --role"},
      {{"--role", ""}, 2, "bad --role"},
      {{"--role", "lobby", "--accounts", "accounts.db"}, 2, "give --accounts postgresql://"},
      {{"--role", "game,assets"}, 2, "give --accounts postgresql://"},
  };
  for (const auto& c : cases) {
    Child ch(kServerExe, c.args);
    ASSERT_TRUE(ch.started());
    // Waits up to 5 s for the usage text, which mentions --help, before waiting for the exit.
    ch.readUntil("--help", 5000);
    EXPECT_EQ(ch.wait(5000), c.exitCode) << c.args[0];
    const std::string& out = ch.output();
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    // Every case prints the usage, the error cases as well as --help.
    EXPECT_NE(out.find("usage: vrel_server"), std::string::npos) << "usage shown: " << out;
  }
}

TEST(VrelServer, ServesTheLobbyAndStopsOnSigterm) {
  vrel::test::TempDir tmp("vrel_lobbyserver_test");
  ASSERT_FALSE(tmp.path.empty());
  std::string dir = tmp.path.string();
  // A free UDP port is chosen up front so the join's reported game port can be compared with it.
  const uint16_t gamePort = vrel::test::freePort(SOCK_DGRAM);
  Child ch(kServerExe,
           {"--lobby-port", "0", "--game-port", std::to_string(gamePort), "--asset-port",
            std::to_string(vrel::test::freePort()), "--data", dir + "/data"});
  ASSERT_TRUE(ch.started());
  // The lobby binds port 0, so its real port is read back from the log line that names it.
  const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
  ch.readUntil([&](const std::string& s) { return std::regex_search(s, listening); }, 10000);
  std::string out = ch.output();
  std::smatch m;
  std::regex_search(out, m, listening);
  ASSERT_EQ(m.size(), 2u) << out;
  uint16_t port = static_cast<uint16_t>(std::stoi(m[1].str()));

  {
    vrel::LobbyClient c;
    c.connect("127.0.0.1", port);
    c.signup("process_user", "password1");
    c.login("process_user", "password1");
    c.chooseFaction(vrel::world::Faction::VoredIziva);
    c.join();
    std::vector<vrel::LobbyEvent> events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Five events, one for each call from connect through join, are collected within 20 s.
    while (events.size() < 5 && std::chrono::steady_clock::now() < deadline) {
      if (auto ev = c.poll())
        events.push_back(*ev);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(events.size(), 5u);
    for (const auto& ev : events) EXPECT_TRUE(ev.ok) << ev.message;
    // The join event, the fifth, carries the game port given on the command line.
    EXPECT_EQ(events[4].join.udpPort, gamePort);
  }

  ch.signal(SIGTERM);
  EXPECT_EQ(ch.wait(10000), 0);
  ch.readUntil("[server] stopped", 2000);
  out = ch.output();
  EXPECT_NE(out.find("[server] stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("password1"), std::string::npos) << "a password reached the log";
  // Without --accounts the program keeps its account store in the data directory.
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/accounts.db"));
}

}  // namespace

namespace {

using vrel::test::Child;

// The same program path as kServerExe, declared again inside this second anonymous namespace.
const std::string kServer = std::string(VREL_BUILD_DIR) + "/vrel_server";

// Runs vrel_server with `args` until its lobby listens; false when it did not.
bool startServer(Child& ch) {
  if (!ch.started()) return false;
  // Waits up to 60 s for the running line; the output then decides whether the start succeeded.
  ch.readUntil("[server] running", 60000);
  return ch.output().find("[server] running") != std::string::npos;
}

// The account store and its journals are the owner's alone, also in a data
// directory that existed (world-readable) before the server first ran, and also
// when an older store there was world-readable.
TEST(VrelServer, AccountFilesAreOwnerOnlyInAnExistingDirectory) {
  vrel::test::TempDir tmp("vrel_lobbyserver_test");
  ASSERT_FALSE(tmp.path.empty());
  struct Case {
    const char* what;
    bool oldStore;  // an accounts.db with mode 0644 is there already
  } cases[] = {{"fresh store", false}, {"older store", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::filesystem::path data = tmp.path / k.what;
    std::filesystem::create_directories(data / "published");
    // The data directory is left world-readable (0755) on purpose, to check that the server
    // restricts only its account files.
    std::filesystem::permissions(data, std::filesystem::perms(0755));
    if (k.oldStore) {
      vrel::test::writeFile(data / "accounts.db", "");
      std::filesystem::permissions(data / "accounts.db", std::filesystem::perms(0644));
    }
    vrel::test::ServerPorts ports;
    Child ch(kServer, ports.serverArgs(data, data / "published"));
    ASSERT_TRUE(startServer(ch)) << ch.output();
    ch.signal(SIGTERM);
    EXPECT_EQ(ch.wait(30000), 0) << ch.output();
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(data)) {
      // Counts every file whose name starts with accounts.db, so any journal beside the store is
      // checked as well.
      if (e.path().filename().string().rfind("accounts.db", 0) != 0) continue;
      ++files;
      const auto perms = std::filesystem::status(e.path()).permissions();
      // No group or other permission bit may remain, whatever mode the directory or an older store
      // had.
      EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                std::filesystem::perms::none)
          << e.path();
    }
    EXPECT_GE(files, 1);
  }
}

// --ban and --unban change the accounts store the lobby uses.
TEST(VrelServer, BansAndUnbansFromTheCommandLine) {
  vrel::test::TempDir tmp("vrel_lobbyserver_test");
  ASSERT_FALSE(tmp.path.empty());
  const std::string db = (tmp.path / "accounts.db").string();
  {
    // The store is opened and closed in this block, so the program below finds it with Mallory's
    // account already written.
    srv::Accounts accounts;
    std::string error;
    ASSERT_TRUE(accounts.open(db, srv::kHashMinimum, error)) << error;
    ASSERT_EQ(accounts.create("Mallory", "password1"), wire::AuthStatus::OK);
  }
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    wire::AuthStatus login;
  } cases[] = {
      {{"--ban", "mallory"}, 0, wire::AuthStatus::BANNED},
      {{"--unban", "MALLORY"}, 0, wire::AuthStatus::OK},
      {{"--ban", "nobody"}, 1, wire::AuthStatus::OK},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--accounts", db, "--data", (tmp.path / "data").string()});
    Child ch(kServer, args);
    ASSERT_TRUE(ch.started());
    EXPECT_EQ(ch.wait(30000), k.exitCode) << k.args[1] << ": " << ch.output();
    srv::Accounts accounts;
    std::string error;
    // Reopening the store after each run reads what the program wrote.
    ASSERT_TRUE(accounts.open(db, srv::kHashMinimum, error)) << error;
    srv::AccountRow row;
    EXPECT_EQ(accounts.verify("mallory", "password1", row), k.login) << k.args[1];
  }
}

// Reads one HTTP answer from 127.0.0.1:`port`; "" when nothing answered.
std::string statusGet(uint16_t port, const std::string& path) {
  return vrel::test::rawHttpGet(port, path);
}

// A configuration file sets options, a flag given as well wins; the status port
// answers health and metrics, and every log line has its UTC time and level.
TEST(VrelServer, ConfigFileStatusPortAndStampedLog) {
  vrel::test::TempDir tmp("vrel_lobbyserver_test");
  ASSERT_FALSE(tmp.path.empty());
  vrel::test::ServerPorts ports;
  const uint16_t status = vrel::test::freePort();
  ASSERT_TRUE(ports.ok() && status != 0);
  const std::filesystem::path config = tmp.path / "server.conf";
  // The file has a comment line, a trailing comment after a value, and lobby-port written without
  // "=". The server still starts, so each of these is accepted.
  vrel::test::writeFile(config,
                        "# test settings\n"
                        "status-port = " +
                            std::to_string(status) +
                            "\n"
                            "max-players = 7   # a small battle\n"
                            "lobby-port 1\n"
                            "trusted = \"\"\n");
  std::filesystem::create_directories(tmp.path / "published");
  std::vector<std::string> args = ports.serverArgs(tmp.path / "data", tmp.path / "published");
  // --config goes first, and the flags after it must still win over the file.
  args.insert(args.begin(), {"--config", config.string()});
  Child ch(kServer, args);
  ASSERT_TRUE(startServer(ch)) << ch.output();
  EXPECT_NE(ch.output().find("listening on 127.0.0.1:" + std::to_string(ports.lobby)),
            std::string::npos)
      << "the flag's lobby port wins: " << ch.output();

  const std::string health = statusGet(status, "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_NE(health.find("lobby ok\ngame ok\n"), std::string::npos) << health;
  const std::string metrics = statusGet(status, "/metrics");
  // The metrics show the file's max-players of 7 as the game capacity.
  EXPECT_NE(metrics.find("\nvrel_game_capacity 7\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("# TYPE vrel_game_tick_seconds gauge"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("vrel_lobby_refused_total{reason=\"per_address\"} 0"), std::string::npos)
      << metrics;
  // The asset server's port carries the same.
  EXPECT_EQ(statusGet(ports.asset, "/health").rfind("HTTP/1.1 200", 0), 0u);

  ch.signal(SIGTERM);
  EXPECT_EQ(ch.wait(30000), 0);
  ch.readUntil("[server] stopped", 5000);
  // Each line starts with a UTC time to the millisecond, then a level padded to five characters, a
  // space, and some text.
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO |WARN |ERROR) \S)");
  std::istringstream lines(ch.output());
  int count = 0;
  // count rises once per line, and every line must match, not just some.
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_search(line, stamped)) << line;
  EXPECT_GT(count, 3);
  EXPECT_NE(ch.output().find("[server] stopped"), std::string::npos) << ch.output();
}

TEST(VrelServer, BadConfigFilesAreRefusedWithTheLine) {
  vrel::test::TempDir tmp("vrel_lobbyserver_test");
  ASSERT_FALSE(tmp.path.empty());
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"lobby-port = 1\nfrobnicate = 3\n", "line 2: unknown option: frobnicate"},
      {"max-players = 0\n", "line 1: bad count for --max-players"},
      {"stop-grace = 9\n", "line 1: bad time for --stop-grace"},
      {"ban = alice\n", "line 1: unknown option: ban"},
      {"Lobby_Port = 3\n", "line 1: not an option name"},
  };
  for (const Case& k : cases) {
    const std::filesystem::path config = tmp.path / "bad.conf";
    vrel::test::writeFile(config, k.text);
    Child ch(kServer, {"--config", config.string()});
    ASSERT_TRUE(ch.started());
    EXPECT_EQ(ch.wait(30000), 2) << k.text;
    EXPECT_NE(ch.output().find(k.expect), std::string::npos) << ch.output();
  }
  // A config path that cannot be read is also a usage error with exit code 2.
  Child ch(kServer, {"--config", (tmp.path / "missing.conf").string()});
  EXPECT_EQ(ch.wait(30000), 2);
  EXPECT_NE(ch.output().find("cannot read"), std::string::npos) << ch.output();
}

// A stop tells the players in the battle on their HUD, lets them play on for the
// grace time, and still ends within a few seconds.
TEST(VrelServer, StopTellsPlayersAndEndsAfterTheGrace) {
  vrel::test::TempDir tmp("vrel_lobbyserver_test");
  ASSERT_FALSE(tmp.path.empty());
  vrel::test::ServerPorts ports;
  ASSERT_TRUE(ports.ok());
  std::filesystem::create_directories(tmp.path / "published");
  std::vector<std::string> args = ports.serverArgs(tmp.path / "data", tmp.path / "published");
  // A two-second grace between telling players of the stop and ending.
  args.insert(args.end(), {"--stop-grace", "2"});
  Child ch(kServer, args);
  ASSERT_TRUE(startServer(ch)) << ch.output();

  vrel::LobbyClient lobby;
  lobby.connect("127.0.0.1", ports.lobby);
  lobby.signup("stayer", "password1");
  lobby.login("stayer", "password1");
  lobby.chooseFaction(vrel::world::Faction::VoredIziva);
  lobby.join();
  std::vector<vrel::LobbyEvent> events;
  // Polls every 10 ms, up to 6000 times, for the five lobby events that end with the join.
  for (int i = 0; i < 6000 && events.size() < 5; ++i) {
    if (auto ev = lobby.poll())
      events.push_back(*ev);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(events.size(), 5u);
  ASSERT_TRUE(events[4].ok) << events[4].message;

  vrel::GameNet net;
  ASSERT_TRUE(net.start("127.0.0.1", events[4].join));
  vrel::sim::Cmd idle;
  // One step sends an idle command, reads what arrived, and waits 32 ms, one server tick.
  auto step = [&] {
    net.tick(idle);
    net.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(32));
  };
  // Steps until the first snapshot shows the player was admitted to the battle.
  for (int i = 0; i < 3000 && net.snapshots() == 0; ++i) step();
  ASSERT_GT(net.snapshots(), 0u) << "never admitted to the battle";

  ch.signal(SIGTERM);
  bool told = false;
  for (int i = 0; i < 3000 && !told; ++i) {
    step();
    // The whole chat log is scanned after each step for a notice that mentions shutting down.
    for (const auto& m : net.chatLog())
      told = told ||
             (m.kind == vrel::kChatNotice && m.text.find("shutting down") != std::string::npos);
  }
  EXPECT_TRUE(told) << "the player was not told of the stop";
  const uint32_t framesWhenTold = net.snapshots();
  // About 320 ms of steps, inside the two-second grace, must still bring new snapshots.
  for (int i = 0; i < 10; ++i) step();
  EXPECT_GT(net.snapshots(), framesWhenTold) << "the battle did not go on during the grace";
  EXPECT_EQ(ch.wait(60000), 0);
  ch.readUntil("[server] stopped", 5000);
  // The log reports how many players were told of the stop; here, the one player.
  EXPECT_NE(ch.output().find("told 1 players of the stop"), std::string::npos) << ch.output();
}

}  // namespace
