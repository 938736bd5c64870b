// Game server tick cost with headless clients on loopback, and what it sends.
#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gameserver.h"
#include "hexmap.h"
#include "protocol.h"
#include "structures.h"
#include "world.h"

namespace {

using namespace vrel;
using namespace vrel::server;

// Only the server's address is needed here; the clients bind the same loopback address on ports
// the system picks.
constexpr uint32_t kLoopback = 0x7F000001;

// A client that only sends commands and throws the frames away.
struct Headless {
  UdpSocket sock;
  Endpoint server;
  uint64_t ticket = 0;
  // The last four commands at most, all resent in every frame, so one lost datagram's command
  // still travels in the next three frames.
  std::vector<sim::Cmd> recent;

  void send(const sim::Cmd& c) {
    recent.push_back(c);
    // Dropping the front removes the oldest: after six sends the list holds the 3rd to 6th
    // commands.
    if (recent.size() > 4) recent.erase(recent.begin());
    capnp::MallocMessageBuilder msg(kClientFirstSegmentWords);
    auto f = msg.initRoot<wire::ClientFrame>();
    f.setTicket(ticket);
    auto l = f.initCmds(static_cast<unsigned>(recent.size()));
    for (size_t i = 0; i < recent.size(); ++i) fillCmd(l[static_cast<unsigned>(i)], recent[i]);
    auto words = encodeDatagram(msg);
    // encodeDatagram yields 8-byte Cap'n Proto words, so the byte length is the word count times
    // 8.
    sock.sendTo(server, words.begin(), words.size() * 8);
  }

  void drain() {
    uint8_t buf[2048];
    Endpoint from;
    // Reads and discards until recvFrom returns a negative value, so the server's frames never
    // pile up in the client's buffer.
    while (sock.recvFrom(buf, sizeof buf, from) >= 0) {
    }
  }
};

// 64 players (three factions) running, jetting and firing around the Nexus.
void BM_GameServerTick(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Tickets tickets;
  GameServer server(tickets);
  std::string err;
  // Port 0 lets the system choose; server.port() reports the chosen port to the clients below.
  if (!server.open(0, kLoopback, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  std::vector<std::unique_ptr<Headless>> cs;
  for (int i = 0; i < clients; ++i) {
    auto h = std::make_unique<Headless>();
    h->sock.open(0, kLoopback);
    h->server = makeEndpoint(kLoopback, server.port());
    TicketInfo t;
    // Each ticket is issued to the server before its client sends, and the client sends that same
    // number, 0x5000 + i.
    t.ticket = 0x5000 + static_cast<uint64_t>(i);
    t.playerId = 1000 + static_cast<uint32_t>(i);
    t.accountId = i + 1;
    t.name = "bot" + std::to_string(i);
    t.faction = static_cast<uint8_t>(1 + i % 3);
    float x, z;
    // Clients stand on an 8-wide, 15 m grid in the base's own coordinates: i = 9 gives local (-45,
    // -45), and 64 clients fill -60 to 45 on both axes.
    world::baseLocalToWorld(nexus, world::baseYaw(nexus),
                            -60.0f + static_cast<float>(i % 8) * 15.0f,
                            -60.0f + static_cast<float>(i / 8) * 15.0f, x, z);
    t.spawnX = x;
    t.spawnY = world::terrainHeight(x, z);
    t.spawnZ = z;
    tickets.issue(t);
    h->ticket = t.ticket;
    cs.push_back(std::move(h));
  }
  double now = 1000.0;
  uint32_t seq = 0;
  auto round = [&] {
    ++seq;
    for (int i = 0; i < clients; ++i) {
      sim::Cmd c;
      c.seq = seq;
      c.moveZ = 127;
      // The sign flips every 40 rounds, and neighbouring clients strafe opposite ways: at seq 1,
      // even i gets -60 and odd i gets 60.
      c.moveX = static_cast<int8_t>((seq / 40 + static_cast<uint32_t>(i)) % 2 ? 60 : -60);
      c.yaw = static_cast<float>(i) + 0.02f * static_cast<float>(seq);
      c.pitch = -0.1f;
      c.weapon = static_cast<uint8_t>(i % 2 ? 0 : 5);  // discs and chainguns
      // Jetting for 10 of every 50 rounds, firing for 20 of every 31, so the two overlap at
      // changing times.
      c.buttons = (seq % 50 < 10 ? sim::BtnJet : 0u) | (seq % 31 < 20 ? sim::BtnFire1 : 0u);
      cs[static_cast<size_t>(i)]->send(c);
    }
  };
  // Warm up: everyone joins and the battle gets going.
  for (int t = 0; t < 60; ++t) {
    round();
    server.tick(now += 0.032);
    for (auto& h : cs) h->drain();
  }
  uint64_t bytes0 = 0, frames0 = 0;
  // Baselines taken after warm-up, so joins and the first 60 ticks are left out of the byte
  // counts.
  server.inspect([&](GameWorld&, const auto&, const ServerStats& s) {
    bytes0 = s.bytesOut;
    frames0 = s.framesOut;
  });
  int64_t ticks = 0;
  size_t projectiles = 0;
  for (auto _ : state) {
    // Only server.tick is timed; building and sending the commands and draining the replies are
    // not.
    state.PauseTiming();
    round();
    state.ResumeTiming();
    server.tick(now += 0.032);
    state.PauseTiming();
    for (auto& h : cs) h->drain();
    ++ticks;
    state.ResumeTiming();
  }
  uint64_t bytes = 0, frames = 0;
  server.inspect([&](GameWorld& w, const auto&, const ServerStats& s) {
    bytes = s.bytesOut - bytes0;
    frames = s.framesOut - frames0;
    projectiles = w.projectiles().size();
  });
  // Simulated time, 32 ms a tick: 1000 ticks count as 32 s whatever the wall clock says.
  const double seconds = static_cast<double>(ticks) * 0.032;
  state.counters["bytes_per_client_s"] = static_cast<double>(bytes) / clients / seconds;
  state.counters["bytes_per_frame"] =
      frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0.0;
  state.counters["projectiles"] = static_cast<double>(projectiles);
}
BENCHMARK(BM_GameServerTick)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
