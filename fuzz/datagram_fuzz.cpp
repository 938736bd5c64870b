// Feeds arbitrary bytes to the game connection as if the server had sent them.
//
// Input format, repeated: one byte of buttons for a simulation tick, a 16-bit
// little-endian length, then that many bytes delivered as one datagram from the
// server's address. A fresh connection per input keeps every crash reproducible.
//
// VREL_FUZZ_SEEDS=DIR writes the seed corpus (well-formed frame sequences) to DIR
// and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "net/gamenet.h"
#include "protocol.h"
#include "world.h"

namespace {

using namespace vrel;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kServerPort = 9;  // discard: the ticks' frames go nowhere
constexpr int kMaxSteps = 64;

// One clock serves all inputs: each connection reads it through setClock, and it only rises, by 32
// ms per step.
double g_now = 1000.0;

// Used both as the join spawn and as the seeded frames' own position, so those frames agree with
// where the connection placed the player.
Vec3 spawnPoint() {
  return Vec3{200.0f, world::terrainHeight(200.0f, -300.0f), -300.0f};
}

// ---- seed corpus -----------------------------------------------------------

struct Input {
  std::vector<uint8_t> bytes;
  // The layout matches what LLVMFuzzerTestOneInput reads: buttons, length low byte, length high
  // byte, then the body; a 300-byte datagram writes 0x2C, 0x01.
  void step(uint8_t buttons, const std::vector<uint8_t>& datagram) {
    bytes.push_back(buttons);
    bytes.push_back(uint8_t(datagram.size()));
    bytes.push_back(uint8_t(datagram.size() >> 8));
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
  }
};

std::vector<uint8_t> frameBytes(uint32_t tick, uint32_t ack, bool rich, uint16_t health, bool pod) {
  capnp::MallocMessageBuilder msg;
  auto f = msg.initRoot<wire::ServerFrame>();
  f.setServerTick(tick);
  f.setAckSeq(ack);
  auto self = f.initSelf();
  sim::State s;
  s.pos = spawnPoint();
  s.grounded = s.hadContact = true;
  s.traction = 0.801f;
  s.pod = pod;
  fillState(self, s);
  self.setId(5);
  self.setHealth(health);
  self.setWeapons(0xFF);
  loadout::Gear g;
  g.grenades = 4;
  g.kits = 1;
  g.pack = 2;
  for (auto& a : g.ammo) a = 30;
  fillGear(self, g);
  f.setCapBase(uint16_t(rich ? 3 : 0xFFFF));
  f.setCapProgress(128);
  f.setStationId(7);
  f.setChatAck(1);
  if (rich) {
    auto others = f.initOthers(3);
    for (unsigned i = 0; i < 3; ++i) {
      others[i].setId(10 + i);
      others[i].setFaction(wire::Faction::RODERUD_EZARU);
      others[i].setHealth(90);
      sim::State o = s;
      // Others shift with tick so that successive frames move them: at tick 2 the second one is 7
      // m along x from the spawn.
      o.pos.x += float(i) * 5.0f + float(tick);
      o.yaw = 3.0f - float(tick);
      fillState(others[i], o);
    }
    auto projs = f.initProjectiles(3);
    for (unsigned i = 0; i < 3; ++i) {
      // Ids include tick, so consecutive frames share some ids and add new ones: tick 1 gives
      // 100-102, and tick 2 gives 101-103.
      projs[i].setId(100 + i + tick);
      projs[i].setKind(uint8_t(i * 4));
      projs[i].setX(s.pos.x + 3.0f);
      projs[i].setY(s.pos.y + 2.0f);
      projs[i].setZ(s.pos.z - 4.0f * float(i));
      projs[i].setVz(-60.0f);
    }
    auto events = f.initEvents(2);
    for (unsigned i = 0; i < 2; ++i) {
      events[i].setId(50 + i + tick);
      events[i].setKind(0);
      events[i].setX(s.pos.x);
      events[i].setY(s.pos.y);
      events[i].setZ(s.pos.z + 8.0f);
      events[i].setRadius(7.5f);
    }
    auto st = f.initStructures(2);
    st[0].setId(4);
    st[0].setState(1);
    st[1].setId(87);
    st[1].setHp(200);
    auto owners = f.initOwners(8);
    // The product wraps to 8 bits: i = 7 at tick 4 gives 0x1B * 11 = 297, stored as 41.
    for (unsigned i = 0; i < 8; ++i) owners[i] = uint8_t(0x1B * (i + tick));
    auto chat = f.initChat(2);
    chat[0].setSeq(tick);
    chat[0].setName("ann");
    chat[0].setText("~Hello|Hi all");
    chat[1].setSeq(tick + 1);
    chat[1].setKind(2);
    chat[1].setText("Base taken");
    auto dep = f.initDeployed(2);
    dep[0].setId(1);
    dep[0].setKind(8);
    dep[0].setX(s.pos.x + 10.0f);
    dep[1].setId(2);
    dep[1].setKind(11);
    auto sensed = f.initSensed(2);
    sensed.set(0, 10);
    sensed.set(1, 11);
    f.setCooldownTicks(3);
    f.setSpinTicks(2);
    f.setPrimeTicks(4);
  }
  auto words = encodeDatagram(msg);
  auto b = words.asBytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

void writeSeeds(const char* dir) {
  std::vector<std::pair<std::string, Input>> seeds;
  {
    Input in;
    // Four rich frames, with tick and acknowledgement rising together from 1 to 4.
    for (uint32_t t = 1; t <= 4; ++t) in.step(0, frameBytes(t, t, true, 100, false));
    seeds.emplace_back("rich", in);
  }
  {
    Input in;  // firing, throwing and a kit while frames come and go
    in.step(0, frameBytes(1, 1, false, 100, false));
    in.step(1, frameBytes(2, 1, true, 100, false));
    // An empty body still runs a tick and a zero-length receive.
    in.step(16, {});
    in.step(16 | 1, frameBytes(3, 3, false, 100, false));
    in.step(32, frameBytes(4, 4, true, 100, false));
    in.step(64, frameBytes(4, 5, true, 100, false));
    seeds.emplace_back("weapons", in);
  }
  {
    Input in;  // death, the pod, and back
    in.step(0, frameBytes(1, 1, false, 0, false));
    in.step(0, frameBytes(2, 2, true, 100, true));
    in.step(0, frameBytes(3, 3, false, 100, false));
    seeds.emplace_back("lifecycle", in);
  }
  {
    Input in;  // broken framing between good frames
    in.step(0, std::vector<uint8_t>(20, 0));
    in.step(0, std::vector<uint8_t>(64, 0xFF));
    std::vector<uint8_t> cut = frameBytes(1, 1, true, 100, false);
    // Half the frame, rounded down to whole 8-byte words: 300 bytes become 144.
    cut.resize(cut.size() / 2 & ~size_t(7));
    in.step(0, cut);
    // The largest tick, then 0 right after it.
    in.step(0, frameBytes(0xFFFFFFFFu, 1, true, 100, false));
    in.step(0, frameBytes(0, 1, true, 100, false));
    seeds.emplace_back("framing", in);
  }
  vrel::fuzz::writeSeedFiles(dir, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VREL_FUZZ_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GameNet net;
  net.setClock([] { return g_now; });
  JoinInfo join;
  join.ticket = 1;
  join.playerId = 5;
  join.udpPort = kServerPort;
  join.spawn = spawnPoint();
  // If the connection cannot start, the input is skipped.
  if (!net.start("127.0.0.1", join)) return 0;
  const Endpoint server = makeEndpoint(kLoopback, kServerPort);

  size_t i = 0;
  // Each step needs its three header bytes; a shorter tail is ignored.
  for (int step = 0; step < kMaxSteps && i + 3 <= size; ++step) {
    const uint8_t buttons = data[i];
    size_t len = size_t(data[i + 1]) | size_t(data[i + 2]) << 8;
    i += 3;
    // A length past the end is clamped, so a cut last datagram still arrives with whatever bytes
    // are left.
    if (len > size - i) len = size - i;
    sim::Cmd cmd;
    // The one byte feeds both fields: 0x90 gives buttons 0x10 and moveZ -112; the weapon cycles
    // 0-7 with the step.
    cmd.buttons = buttons & 0x7F;
    cmd.weapon = uint8_t(step % 8);
    cmd.moveZ = int8_t(buttons);
    cmd.pitch = 0.2f;
    // Each step sends a tick, advances the clock, delivers the datagram, then finishes the poll,
    // so input always arrives between ticks.
    net.tick(cmd);
    g_now += 0.032;
    net.receive(data + i, len, server);
    net.finishPoll();
    i += len;
  }
  // Reading the remotes at the end goes over whatever state the frames left.
  std::vector<GameNet::Remote> remotes;
  net.remotes(remotes);
  return 0;
}
