// The game connection's per-frame costs: taking in a full snapshot (decode,
// reconciliation replay, bookkeeping) and one predicted tick with ghosts in flight.
#include <benchmark/benchmark.h>

#include <cstring>

#include "net/gamenet.h"
#include "protocol.h"
#include "world.h"

namespace {

using namespace vrel;

constexpr uint32_t kLoopback = 0x7F000001;

sim::State spawnState() {
  sim::State s;
  s.pos = Vec3{200.0f, world::terrainHeight(200.0f, -300.0f), -300.0f};
  s.grounded = s.hadContact = true;
  s.traction = 0.801f;
  return s;
}

// A snapshot filled up to the 1400-byte datagram with other players and
// projectiles, acknowledging nothing so that every pending command is replayed.
std::vector<uint8_t> fullSnapshot(int& others, int& projectiles) {
  for (int nOthers = 10, nProj = 40; nProj >= 0; --nProj) {
    capnp::MallocMessageBuilder msg;
    auto f = msg.initRoot<wire::ServerFrame>();
    f.setServerTick(1);
    auto self = f.initSelf();
    fillState(self, spawnState());
    self.setHealth(100);
    self.setWeapons(0x31);
    loadout::Gear g;
    for (auto& a : g.ammo) a = 50;
    fillGear(self, g);
    auto o = f.initOthers(unsigned(nOthers));
    for (int i = 0; i < nOthers; ++i) {
      sim::State s = spawnState();
      s.pos.x += float(i) * 3.0f;
      o[unsigned(i)].setId(uint32_t(10 + i));
      o[unsigned(i)].setHealth(100);
      fillState(o[unsigned(i)], s);
    }
    auto p = f.initProjectiles(unsigned(nProj));
    for (int i = 0; i < nProj; ++i) {
      p[unsigned(i)].setId(uint32_t(1000 + i));
      p[unsigned(i)].setKind(uint8_t(i % 16));
      p[unsigned(i)].setX(200.0f + float(i));
      p[unsigned(i)].setY(100.0f);
      p[unsigned(i)].setVz(50.0f);
    }
    f.initOwners(40);
    f.setCapBase(0xFFFF);
    if (datagramSize(msg) <= kMaxDatagram) {
      others = nOthers;
      projectiles = nProj;
      auto words = encodeDatagram(msg);
      auto b = words.asBytes();
      return std::vector<uint8_t>(b.begin(), b.end());
    }
  }
  return {};
}

// serverTick is the first word of the root struct, right after the one-segment
// table and the root pointer.
constexpr size_t kTickOffset = 16;

void BM_PollFullSnapshot(benchmark::State& st) {
  const int pending = int(st.range(0));
  int others = 0, projectiles = 0;
  std::vector<uint8_t> frame = fullSnapshot(others, projectiles);
  UdpSocket peer;
  peer.open(0, kLoopback);
  double now = 1000.0;
  GameNet net;
  net.setClock([&now] { return now; });
  JoinInfo join;
  join.udpPort = peer.localPort();
  join.spawn = spawnState().pos;
  net.start("127.0.0.1", join);
  sim::Cmd c;
  c.moveZ = 127;
  c.yaw = 0.4f;
  for (int i = 0; i < pending; ++i) net.tick(c);
  const Endpoint server = makeEndpoint(kLoopback, peer.localPort());
  uint32_t tick = 1;
  for (auto _ : st) {
    ++tick;
    std::memcpy(frame.data() + kTickOffset, &tick, 4);
    now += 0.032;
    net.receive(frame.data(), frame.size(), server);
    net.finishPoll();
  }
  if (net.snapshots() != tick - 1) st.SkipWithError("frames were not accepted");
  st.counters["bytes"] = double(frame.size());
  st.counters["others"] = others;
  st.counters["projectiles"] = projectiles;
  st.counters["pending"] = double(net.pendingCount());
}
BENCHMARK(BM_PollFullSnapshot)->Arg(0)->Arg(10)->Arg(120)->Unit(benchmark::kMicrosecond);

// The same through the socket: one sendto on the peer side and poll()'s receive.
void BM_PollFullSnapshotSocket(benchmark::State& st) {
  int others = 0, projectiles = 0;
  std::vector<uint8_t> frame = fullSnapshot(others, projectiles);
  UdpSocket peer;
  peer.open(0, kLoopback);
  GameNet net;
  JoinInfo join;
  join.udpPort = peer.localPort();
  join.spawn = spawnState().pos;
  net.start("127.0.0.1", join);
  sim::Cmd c;
  c.moveZ = 127;
  for (int i = 0; i < 10; ++i) net.tick(c);
  const Endpoint client = makeEndpoint(kLoopback, net.localPort());
  uint32_t tick = 1;
  for (auto _ : st) {
    ++tick;
    std::memcpy(frame.data() + kTickOffset, &tick, 4);
    peer.sendTo(client, frame.data(), frame.size());
    net.poll();
  }
  st.counters["accepted"] = double(net.snapshots()) / double(tick - 1);
}
BENCHMARK(BM_PollFullSnapshotSocket)->Unit(benchmark::kMicrosecond);

// One tick: movement, the weapon and item steps, ghosts, building and sending the
// frame. The server never answers, so the pending queue is full (120).
void BM_Tick(benchmark::State& st) {
  const bool firing = st.range(0) != 0;
  UdpSocket peer;
  peer.open(0, kLoopback);
  double now = 1000.0;
  GameNet net;
  net.setClock([&now] { return now; });
  JoinInfo join;
  join.udpPort = peer.localPort();
  join.spawn = spawnState().pos;
  net.start("127.0.0.1", join);
  sim::Cmd c;
  c.moveZ = 127;
  c.yaw = 0.4f;
  c.pitch = 0.15f;
  c.weapon = 4;  // the blaster needs no ammunition
  if (firing) c.buttons = sim::BtnFire1;
  // Nobody reads the peer socket: once its buffer is full the kernel drops the
  // frames, which costs the sender nothing extra.
  size_t ghosts = 0, samples = 0;
  for (auto _ : st) {
    net.tick(c);
    now += 0.032;
    ghosts += net.ghostCount();
    ++samples;
  }
  st.counters["ghosts"] = samples ? double(ghosts) / double(samples) : 0.0;
}
BENCHMARK(BM_Tick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
