// The servers apart on one PostgreSQL database (VREL_BENCH_PG=postgresql://...;
// scripts/scale_figures.sh starts a throw-away server and sets it):
// logins per second through one and through two lobby servers sharing the
// database, and the time from a join to the first snapshot through a game server
// that knows the lobby only through the database (its ticket is looked up there).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/gamenet.h"
#include "gameserver.h"
#include "net/lobby.h"
#include "lobbyserver.h"
#include "registry.h"
#include "tickets.h"
#include "udp.h"

namespace {

namespace srv = vrel::server;

const char* databaseUrl() {
  const char* url = std::getenv("VREL_BENCH_PG");
  return url && *url ? url : nullptr;
}

// Names unique to this run, so that one database serves many runs.
std::string runPrefix() {
  static const std::string prefix = [] {
    uint32_t r = randombytes_random();
    return "b" + std::to_string(r % 100000) + "_";
  }();
  return prefix;
}

vrel::LobbyEvent waitOn(vrel::LobbyClient& c) {
  for (;;) {
    if (auto ev = c.poll()) return *ev;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct Lobbies {
  srv::Tickets tickets;
  srv::ServerStatus status;
  std::vector<std::unique_ptr<srv::LobbyServer>> servers;
  std::string error;

  Lobbies(int count, srv::HashCost cost) {
    for (int i = 0; i < count; ++i) {
      srv::LobbyConfig cfg;
      cfg.port = 0;
      cfg.databasePath = databaseUrl();
      cfg.hashCost = cost;
      servers.push_back(std::make_unique<srv::LobbyServer>(tickets, status));
      if (!servers.back()->start(cfg, error)) return;
    }
  }
};

// Eight clients log in at once, spread evenly over 1 or 2 lobbies (first
// argument); the second argument picks the minimum (0) or production (1) hash cost.
void BM_LoginSharedDatabase(benchmark::State& state) {
  if (!databaseUrl()) {
    state.SkipWithError("set VREL_BENCH_PG to a postgresql:// address");
    return;
  }
  const int lobbies = static_cast<int>(state.range(0));
  const srv::HashCost cost = state.range(1) ? srv::kHashInteractive : srv::kHashMinimum;
  Lobbies rig(lobbies, cost);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  constexpr int kClients = 8;
  const std::string name = runPrefix() + "login" + std::to_string(state.range(1));
  std::vector<std::unique_ptr<vrel::LobbyClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<vrel::LobbyClient>());
    clients.back()->connect("127.0.0.1", rig.servers[static_cast<size_t>(i % lobbies)]->port());
    waitOn(*clients.back());
  }
  clients[0]->signup(name, "password1");
  waitOn(*clients[0]);
  for (auto _ : state) {
    for (auto& c : clients) c->login(name, "password1");
    for (auto& c : clients)
      if (!waitOn(*c).ok) state.SkipWithError("login failed");
  }
  state.SetItemsProcessed(state.iterations() * kClients);
  state.SetLabel(std::to_string(lobbies) + " lobby server(s), " +
                 (state.range(1) ? "production" : "minimum") + " hash cost");
}

// One player joins again and again; each iteration lasts from the join request
// until the game server's first frame has arrived.
void BM_JoinToFirstSnapshot(benchmark::State& state) {
  if (!databaseUrl()) {
    state.SkipWithError("set VREL_BENCH_PG to a postgresql:// address");
    return;
  }
  // The game server: its own ticket cache, filled only from the database.
  srv::Tickets gameTickets;
  srv::ServerStatus gameStatus;
  srv::GameServer game(gameTickets, &gameStatus);
  srv::Registry registry;
  srv::RegistryLink link(registry, gameTickets, gameStatus);
  std::string error;
  if (!game.open(0, 0x7F000001u, &error) || !registry.open(databaseUrl(), "bench", error) ||
      !link.start("127.0.0.1", game.port(), error) || !game.start()) {
    state.SkipWithError(error.c_str());
    return;
  }
  Lobbies lobby(1, srv::kHashMinimum);
  if (!lobby.error.empty()) {
    state.SkipWithError(lobby.error.c_str());
    return;
  }
  vrel::LobbyClient client;
  client.connect("127.0.0.1", lobby.servers[0]->port());
  waitOn(client);
  const std::string name = runPrefix() + "joiner";
  client.signup(name, "password1");
  waitOn(client);
  client.login(name, "password1");
  waitOn(client);
  client.chooseFaction(vrel::world::VoredIziva);
  waitOn(client);
  for (auto _ : state) {
    client.join();
    vrel::LobbyEvent ev = waitOn(client);
    if (!ev.ok || ev.join.udpPort != game.port()) {
      state.SkipWithError(("join failed: " + ev.message).c_str());
      break;
    }
    vrel::GameNet net;
    if (!net.start("127.0.0.1", ev.join)) {
      state.SkipWithError("no game connection");
      break;
    }
    // Ticks at the game's own rate, as a client does, until the first frame.
    double next = vrel::nowSeconds();
    while (net.snapshots() == 0) {
      if (vrel::nowSeconds() >= next) {
        net.tick(vrel::sim::Cmd{});
        next += 0.032;
      }
      net.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.SetLabel("lobby, registry lookup, game server");
  game.stop();
  link.stop();
}

BENCHMARK(BM_LoginSharedDatabase)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JoinToFirstSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
