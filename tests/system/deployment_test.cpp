// Our servers deployed apart on one PostgreSQL database, as four processes on the
// loopback address: one lobby, two game servers and the asset server. Bots join
// and are spread over both game servers; the lobby restarts under them; one game
// server dies and the next joins go to the other; the database goes away and
// comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/lobby.h"
#include "pgcluster.h"
#include "testutil.h"

namespace {

using vrel::test::Child;
using Clock = std::chrono::steady_clock;

const std::string kBuild = VREL_BUILD_DIR;

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

double resultField(const std::string& out, const std::string& key) {
  size_t line = out.rfind("[bot] result ");
  if (line == std::string::npos) return -1;
  std::string rest = out.substr(line, out.find('\n', line) - line);
  std::smatch m;
  if (!std::regex_search(rest, m, std::regex(" " + key + "=([0-9.]+)"))) return -1;
  return std::atof(m[1].str().c_str());
}

// Bounds for waiting on events: generous, so that a busy machine only makes the
// test slower, never wrong. Nothing here says how fast anything must happen.
constexpr int kStartMs = 180 * 1000;  // a server prints that it is running
constexpr int kPlayMs = 300 * 1000;   // a bot joins, or plays to its end
constexpr int kStopMs = 120 * 1000;   // a server stops after SIGTERM

// One lobby session driven step by step: each call waits for its event.
class Session {
 public:
  // Connects and waits for the hello's answer (in `connected`).
  explicit Session(uint16_t port) {
    c_.connect("127.0.0.1", port);
    connected = next();
  }
  vrel::LobbyEvent next() {
    auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
      if (auto ev = c_.poll()) return *ev;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    vrel::LobbyEvent none;
    none.message = "no answer within 120 s";
    return none;
  }
  vrel::LobbyEvent signup(const std::string& u, const std::string& p) {
    c_.signup(u, p);
    return next();
  }
  vrel::LobbyEvent login(const std::string& u, const std::string& p) {
    c_.login(u, p);
    return next();
  }
  vrel::LobbyEvent choose(vrel::world::Faction f) {
    c_.chooseFaction(f);
    return next();
  }
  vrel::LobbyEvent join() {
    c_.join();
    return next();
  }

  vrel::LobbyEvent connected;

 private:
  vrel::LobbyClient c_;
};

// The servers of one deployment, each a child process of the test.
struct Deployment {
  vrel::test::TempDir tmp{"vrel_deployment_test"};
  vrel::test::PgCluster pg;
  std::string url;
  uint16_t lobbyPort = 0, assetPort = 0;
  uint16_t gamePorts[2] = {0, 0};
  std::unique_ptr<Child> lobby, assets;
  std::unique_ptr<Child> games[2];

  std::unique_ptr<Child> server(const std::vector<std::string>& args, const std::string& ready) {
    auto c = std::make_unique<Child>(kBuild + "/vrel_server", args, tmp.path);
    EXPECT_TRUE(c->readUntil(ready, kStartMs)) << "server did not start:\n" << c->output();
    return c;
  }
  void startLobby() {
    lobby = server({"--role", "lobby", "--accounts", url, "--lobby-port", std::to_string(lobbyPort),
                    "--data", (tmp.path / "lobby").string()},
                   "[server] running");
  }
};

TEST(Deployment, LobbyGameServersAndAssetsAsSeparateProcessesOnOneDatabase) {
  Deployment d;
  ASSERT_FALSE(d.tmp.path.empty());
  std::string error;
  ASSERT_TRUE(d.pg.start(error)) << error;
  d.url = d.pg.createDatabase("velocitor", error);
  ASSERT_FALSE(d.url.empty()) << error;
  d.lobbyPort = vrel::test::freePort();
  d.assetPort = vrel::test::freePort();
  d.gamePorts[0] = vrel::test::freePort(SOCK_DGRAM);
  d.gamePorts[1] = vrel::test::freePort(SOCK_DGRAM);
  ASSERT_TRUE(vrel::test::writeFile(d.tmp.path / "published" / "readme.txt", "hello"));

  d.assets =
      d.server({"--role", "assets", "--asset-port", std::to_string(d.assetPort), "--assets",
                (d.tmp.path / "published").string(), "--data", (d.tmp.path / "assets").string()},
               "[server] running");
  for (int i = 0; i < 2; ++i)
    d.games[i] = d.server({"--role", "game", "--accounts", d.url, "--game-port",
                           std::to_string(d.gamePorts[i]), "--public-address", "127.0.0.1",
                           "--data", (d.tmp.path / ("game" + std::to_string(i))).string()},
                          "[server] running");
  d.startLobby();
  ASSERT_FALSE(HasFailure());

  // The asset server alone answers the manifest, with its revision as validator.
  const std::string manifest = vrel::test::rawHttpGet(d.assetPort, "/manifest");
  std::smatch etag;
  ASSERT_TRUE(std::regex_search(manifest, etag, std::regex("ETag: (\"[0-9a-f]+\")"))) << manifest;
  EXPECT_NE(
      vrel::test::rawHttpGet(d.assetPort, "/manifest", "If-None-Match: " + etag[1].str() + "\r\n")
          .find("HTTP/1.1 304"),
      std::string::npos);

  // Eight bots join through the one lobby and play on both game servers.
  const std::string lobbyAddr = "127.0.0.1:" + std::to_string(d.lobbyPort);
  const char* factions[] = {"1", "2", "3"};
  std::vector<std::unique_ptr<Child>> bots;
  for (int i = 0; i < 8; ++i)
    bots.push_back(std::make_unique<Child>(
        kBuild + "/vrel_bot",
        std::vector<std::string>{"--server", lobbyAddr, "--user", "bot" + std::to_string(i),
                                 "--pass", "bot password " + std::to_string(i), "--faction",
                                 factions[i % 3], "--seconds", "6"},
        d.tmp.path));
  // Every bot has its join answer (not only the lobby its log line) before the
  // lobby goes.
  for (auto& bot : bots) ASSERT_TRUE(bot->readUntil("joined as player", kPlayMs)) << bot->output();

  // The lobby restarts while they play: the tickets they hold stay valid.
  d.lobby->signal(SIGTERM);
  EXPECT_EQ(d.lobby->wait(kStopMs), 0) << d.lobby->output();
  d.startLobby();

  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bots[i]->wait(kPlayMs), 0) << bots[i]->output();
    const std::string out = bots[i]->output();
    EXPECT_EQ(resultField(out, "joined"), 1) << out;
    EXPECT_GT(resultField(out, "snapshots"), 100) << out;
  }
  for (int i = 0; i < 2; ++i) {
    d.games[i]->readUntil([](const std::string&) { return false; }, 300);
    const std::string out = d.games[i]->output();
    EXPECT_GE(countOf(out, "[server] join bot"), 2) << "game server " << i << " got too few:\n"
                                                    << out;
    EXPECT_EQ(countOf(out, "): ticket revoked"), 0) << "a ticket was lost:\n" << out;
  }

  // Accounts and faction locks came through the restart.
  {
    Session s(d.lobbyPort);
    ASSERT_TRUE(s.connected.ok) << s.connected.message;
    for (int i = 0; i < 8; ++i) {
      vrel::LobbyEvent ev = s.login("BOT" + std::to_string(i), "bot password " + std::to_string(i));
      ASSERT_TRUE(ev.ok) << ev.message;
      EXPECT_EQ(int(ev.profile.faction), 1 + i % 3);
      EXPECT_TRUE(ev.profile.locked);
    }
    EXPECT_FALSE(s.choose(vrel::world::Faction(1)).ok) << "bot7 stays with faction 2";
  }

  // A dead game server gets no new players: after a few seconds every join goes
  // to the other one.
  d.games[0]->signal(SIGKILL);
  d.games[0]->wait(kStopMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  {
    Session s(d.lobbyPort);
    ASSERT_TRUE(s.login("bot0", "bot password 0").ok);
    for (int i = 0; i < 3; ++i) {
      vrel::LobbyEvent ev = s.join();
      ASSERT_TRUE(ev.ok) << ev.message;
      EXPECT_EQ(ev.join.udpPort, d.gamePorts[1]);
    }
  }

  // The database goes away: the lobby answers its usual error statuses at once and
  // recovers by itself when the database is back.
  {
    Session s(d.lobbyPort);
    ASSERT_TRUE(s.login("bot1", "bot password 1").ok);
    d.pg.pause();
    auto t0 = Clock::now();
    vrel::LobbyEvent ev = s.join();
    EXPECT_FALSE(ev.ok);
    EXPECT_EQ(ev.message, "Server error.");
    Session t(d.lobbyPort);
    EXPECT_TRUE(t.connected.ok) << "hello needs no database: " << t.connected.message;
    ev = t.signup("newcomer", "password1");
    EXPECT_FALSE(ev.ok);
    EXPECT_EQ(ev.message, "Server error.");
    ev = t.login("bot2", "bot password 2");
    EXPECT_FALSE(ev.ok);
    EXPECT_EQ(ev.message, "Server error.");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15)) << "answers took too long";

    ASSERT_TRUE(d.pg.resume(error)) << error;
    // The game server's next heartbeat makes it live again within a second or two.
    bool joined = false;
    for (auto until = Clock::now() + std::chrono::seconds(120); !joined && Clock::now() < until;) {
      ev = s.join();
      joined = ev.ok;
      if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(joined) << ev.message;
    EXPECT_EQ(ev.join.udpPort, d.gamePorts[1]);
    EXPECT_TRUE(t.signup("newcomer", "password1").ok);
  }
  const std::string lobbyOut = d.lobby->output();
  EXPECT_EQ(lobbyOut.find("bot password"), std::string::npos) << "a password reached the log";

  for (auto* c : {d.lobby.get(), d.games[1].get(), d.assets.get()}) {
    c->signal(SIGTERM);
    EXPECT_EQ(c->wait(kStopMs), 0) << c->output();
  }
}

}  // namespace
