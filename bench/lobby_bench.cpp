// Sign-ups and logins per second through the real lobby client against an
// in-process lobby server on 127.0.0.1, at the production Argon2id cost and at
// the minimum cost (which shows the RPC and database overhead alone).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "net/lobby.h"
#include "lobbyserver.h"
#include "tickets.h"

namespace {

namespace srv = vrel::server;

struct Rig {
  std::string dir;
  srv::Tickets tickets;
  srv::ServerStatus status;
  std::unique_ptr<srv::LobbyServer> server;
  vrel::LobbyClient client;
  int nextName = 0;

  explicit Rig(srv::HashCost cost) {
    // mkdtemp fills in the XXXXXX and creates the directory, so each Rig gets its own fresh
    // database.
    char tmpl[] = "/tmp/vrel_lobby_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    srv::LobbyConfig cfg;
    // Port 0 lets the system choose; server->port() reports it to the client.
    cfg.port = 0;
    cfg.databasePath = dir + "/accounts.db";
    cfg.hashCost = cost;
    server = std::make_unique<srv::LobbyServer>(tickets, status);
    std::string error;
    if (!server->start(cfg, error)) return;
    client.connect("127.0.0.1", server->port());
    // Consumes the connect's event so that later wait() calls return the reply to the request just
    // made.
    wait();
  }
  ~Rig() {
    // The server is destroyed before its directory and database are removed.
    server.reset();
    std::filesystem::remove_all(dir);
  }
  // Spins, yielding the thread, until the client produces an event; it has no timeout.
  vrel::LobbyEvent wait() {
    for (;;) {
      if (auto ev = client.poll()) return *ev;
      std::this_thread::yield();
    }
  }
};

srv::HashCost costFor(int64_t arg) {
  // A nonzero benchmark argument selects the interactive hashing cost, zero selects the minimum.
  return arg ? srv::kHashInteractive : srv::kHashMinimum;
}

void labelCost(benchmark::State& state, srv::HashCost cost) {
  state.SetLabel("argon2id ops=" + std::to_string(cost.opsLimit) +
                 " mem=" + std::to_string(cost.memLimit / 1024) + "KiB");
}

void BM_Signup(benchmark::State& state) {
  srv::HashCost cost = costFor(state.range(0));
  Rig rig(cost);
  for (auto _ : state) {
    // A new name every iteration (user0, user1, …), so each signup creates a new account.
    rig.client.signup("user" + std::to_string(rig.nextName++), "password1");
    vrel::LobbyEvent ev = rig.wait();
    if (!ev.ok) state.SkipWithError(ev.message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  labelCost(state, cost);
}

void BM_Login(benchmark::State& state) {
  srv::HashCost cost = costFor(state.range(0));
  Rig rig(cost);
  // The one account is created before timing; every iteration logs into it again.
  rig.client.signup("player", "password1");
  rig.wait();
  for (auto _ : state) {
    rig.client.login("player", "password1");
    vrel::LobbyEvent ev = rig.wait();
    if (!ev.ok) state.SkipWithError(ev.message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  labelCost(state, cost);
}

// Several clients at once: the hashing pool lets slow hashes overlap.
void BM_LoginFourClients(benchmark::State& state) {
  srv::HashCost cost = costFor(state.range(0));
  Rig rig(cost);
  rig.client.signup("player", "password1");
  rig.wait();
  // Four more clients, each with its own connection to the same server.
  std::unique_ptr<vrel::LobbyClient> clients[4];
  for (auto& c : clients) {
    c = std::make_unique<vrel::LobbyClient>();
    c->connect("127.0.0.1", rig.server->port());
  }
  auto waitOn = [](vrel::LobbyClient& c) {
    for (;;) {
      if (auto ev = c.poll()) return *ev;
      std::this_thread::yield();
    }
  };
  // Each connection's first event is awaited before timing starts.
  for (auto& c : clients) waitOn(*c);
  for (auto _ : state) {
    // All four requests go out before any reply is awaited, so the server has four logins in hand
    // at once.
    for (auto& c : clients) c->login("player", "password1");
    for (auto& c : clients)
      if (!waitOn(*c).ok) state.SkipWithError("login failed");
  }
  // Four logins per iteration, so the items rate counts logins, not rounds.
  state.SetItemsProcessed(state.iterations() * 4);
  labelCost(state, cost);
}

// Real time, because the hashing and database work runs outside the benchmark thread.
BENCHMARK(BM_Signup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Login)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoginFourClients)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
