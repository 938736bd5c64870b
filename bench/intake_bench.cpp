// The game server's datagram intake under a flood: one tick's share of the junk
// another address sends in 32 ms at 120,000 datagrams a second. While the server
// runs, the intake's thread reads it and the tick only takes what was admitted
// (BM_IntakeTakeUnderFlood: the tick's cost); a tick driven by hand reads it
// itself, in batches with the budget (BM_IntakeFloodTick), or, for comparison,
// one recvfrom per datagram as a plain loop would (BM_RecvfromFloodTick).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "intake.h"
#include "udp.h"

namespace {

using namespace vrel;
using namespace vrel::server;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kAttacker = 0x7F000002;
constexpr int kFloodPerTick = 3840;  // 120,000 a second for 32 ms

struct Flood {
  UdpSocket server, attacker;
  Endpoint to;
  std::vector<uint8_t> junk = std::vector<uint8_t>(48, 0xAB);

  bool open() {
    if (!server.open(0, kLoopback) || !attacker.open(0, kAttacker)) return false;
    const int want = 8 << 20;
    ::setsockopt(server.handle(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    to.addr.sin_family = AF_INET;
    to.addr.sin_addr.s_addr = htonl(kLoopback);
    to.addr.sin_port = htons(server.localPort());
    to.valid = true;
    return true;
  }
  void send() {
    for (int i = 0; i < kFloodPerTick; ++i) attacker.sendTo(to, junk.data(), junk.size());
  }
};

void BM_IntakeFloodTick(benchmark::State& state) {
  Flood f;
  if (!f.open()) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  Intake intake(8192);
  double now = 0.0;
  size_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.send();
    state.ResumeTiming();
    intake.drain(f.server.handle(), {}, now += 0.032,
                 [&](const uint8_t*, size_t, const Endpoint&) {
                   ++handled;
                   return false;
                 });
  }
  state.counters["read_per_tick"] =
      static_cast<double>(intake.read()) / static_cast<double>(state.iterations());
  state.counters["handled_per_tick"] =
      static_cast<double>(handled) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IntakeFloodTick)->Unit(benchmark::kMicrosecond);

void BM_IntakeTakeUnderFlood(benchmark::State& state) {
  Flood f;
  if (!f.open()) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  Intake intake(8192);
  intake.start(f.server.handle());
  size_t handled = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.send();
    sent += kFloodPerTick;
    for (int i = 0; i < 1000 && intake.read() < sent; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    intake.take({}, [&](const uint8_t*, size_t, const Endpoint&) {
      ++handled;
      return false;
    });
  }
  intake.stop();
  state.counters["handled_per_tick"] =
      static_cast<double>(handled) / static_cast<double>(state.iterations());
}
// A fixed count: the timed part is short, the flood sent between is not.
BENCHMARK(BM_IntakeTakeUnderFlood)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_RecvfromFloodTick(benchmark::State& state) {
  Flood f;
  if (!f.open()) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  std::vector<uint8_t> buf(8192);
  for (auto _ : state) {
    state.PauseTiming();
    f.send();
    state.ResumeTiming();
    Endpoint from;
    while (f.server.recvFrom(buf.data(), buf.size(), from) >= 0) {
    }
  }
}
BENCHMARK(BM_RecvfromFloodTick)->Unit(benchmark::kMicrosecond);

}  // namespace
