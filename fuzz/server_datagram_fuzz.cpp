// Feeds arbitrary bytes to the game server as if clients had sent them, with
// three live tickets in the registry so that admission passes and the commands,
// chat, loadout and spawn requests behind it are reached.
//
// Input format, repeated (at most kMaxSteps times):
//   control byte
//     bits 0-1  sender: the address of client slot 0-2, or 3 = a stranger's
//     bits 2-3  framing: 0 = the bytes as they are;
//                        1 = the chosen ticket written over bytes 16-23, where a
//                            one-segment ClientFrame keeps its ticket;
//                        2 = the bytes follow a generated ClientFrame prefix
//                            (segment table, root pointer, ticket), zero-padded
//                            to whole words;
//                        3 = no datagram: the chosen slot's account is issued a
//                            new ticket, revoking the old one
//     bits 4-5  ticket: that of slot 0-2, or 3 = one the lobby never issued
//     bits 6-7  server ticks afterwards: 0, 1, 3 or 40 (past the ticket recheck)
//   16-bit little-endian length, then that many bytes
// A fresh server and registry per input keeps every crash reproducible.
//
// VREL_FUZZ_SEEDS=DIR writes the seed corpus (well-formed client frames) to DIR and
// exits. The server's log lines go to /dev/null unless VREL_FUZZ_VERBOSE is set.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classes.h"
#include "combat.h"
#include "fuzz_seeds.h"
#include "gameserver.h"
#include "protocol.h"
#include "structures.h"
#include "tickets.h"
#include "world.h"

namespace {

using namespace vrel;
using namespace vrel::server;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kStranger = 0x0A000001;
constexpr uint16_t kClientPort = 40001;
constexpr int kSlots = 3;
constexpr int kMaxSteps = 64;
constexpr int kMaxTicks = 512;  // per input (16 s), so one input never runs long
constexpr uint64_t kUnknownTicket = 0x5EED5EED5EED5EEDull;
constexpr int kTicksAfter[4] = {0, 1, 3, 40};

struct Slot {
  uint32_t playerId = 0;
  uint8_t faction = 0;
  std::string name;
  Vec3 spawn;
  float yaw = 0.0f;
};

Vec3 groundAt(float x, float z) {
  return Vec3{x, world::terrainHeight(x, z), z};
}

// Slot 0 stands at a station of its own faction's base, slot 1 is an enemy close
// enough to shoot at, slot 2 stands on the capture terminal of a linked base.
const std::vector<Slot>& slots() {
  static const std::vector<Slot> s = [] {
    const world::WorldMap& map = world::WorldMap::get();
    const world::Structure* station = &world::structures()[0];
    for (const world::Structure& st : world::structures())
      if (st.kind == world::Station &&
          map.bases()[static_cast<size_t>(st.base)].owner == world::VoredIziva) {
        station = &st;
        break;
      }
    const world::Base& home = map.bases()[static_cast<size_t>(station->base)];
    float dx = home.x - station->pos.x, dz = home.z - station->pos.z;
    const float len = std::max(std::sqrt(dx * dx + dz * dz), 0.001f);
    dx /= len;
    dz /= len;
    const Vec3 atStation = groundAt(station->pos.x + dx * 1.2f, station->pos.z + dz * 1.2f);
    const Vec3 enemy = groundAt(atStation.x + dx * 15.0f, atStation.z + dz * 15.0f);
    const int linked = home.links.empty() ? home.id : home.links.front();
    const world::Base& b = map.bases()[static_cast<size_t>(linked)];
    const Vec3 terminal{b.x + 0.3f, b.padY + 0.06f + 2.0f, b.z + 0.3f};
    std::vector<Slot> out(kSlots);
    // Facing along (-sin yaw, -cos yaw): ann looks at bob, bob at ann.
    out[0] = Slot{7, 1, "ann", atStation, std::atan2(-dx, -dz)};
    out[1] = Slot{8, 2, "bob", enemy, std::atan2(dx, dz)};
    // Control characters and a multi-byte name longer than the name limit.
    out[2] = Slot{9, 3, "c\x01y\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                  terminal, 0.0f};
    return out;
  }();
  return s;
}

uint64_t firstTicket(int slot) {
  return 0x1000 + static_cast<uint64_t>(slot) * 7919;
}

void issue(Tickets& tickets, int slot, uint64_t ticket) {
  const Slot& s = slots()[static_cast<size_t>(slot)];
  TicketInfo t;
  t.ticket = ticket;
  t.accountId = slot + 1;
  t.playerId = s.playerId;
  t.name = s.name;
  t.faction = s.faction;
  t.spawnX = s.spawn.x;
  t.spawnY = s.spawn.y;
  t.spawnZ = s.spawn.z;
  t.spawnYaw = s.yaw;
  tickets.issue(t);
}

// The fixed head of a one-segment ClientFrame: segment table, root struct pointer
// (3 data words, 2 pointers) and the ticket, the first data word.
std::vector<uint8_t> framed(uint64_t ticket, const uint8_t* body, size_t len) {
  const size_t bodyWords = (len + 7) / 8;
  std::vector<uint8_t> out(24 + bodyWords * 8, 0);
  const uint32_t segWords = static_cast<uint32_t>(2 + bodyWords);
  std::memcpy(&out[4], &segWords, 4);           // segment count - 1 = 0, then its size
  const uint64_t root = uint64_t(3) << 32 | uint64_t(2) << 48;  // offset 0, struct
  std::memcpy(&out[8], &root, 8);
  std::memcpy(&out[16], &ticket, 8);
  if (len > 0) std::memcpy(&out[24], body, len);
  return out;
}

// ---- seed corpus -----------------------------------------------------------

struct Input {
  std::vector<uint8_t> bytes;
  void step(uint8_t control, const std::vector<uint8_t>& datagram) {
    bytes.push_back(control);
    bytes.push_back(uint8_t(datagram.size()));
    bytes.push_back(uint8_t(datagram.size() >> 8));
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
  }
};

uint8_t control(int sender, int framing, int slot, int ticks) {
  return uint8_t(sender | framing << 2 | slot << 4 | ticks << 6);
}

struct Chat {
  uint32_t seq = 0;
  std::string text;
  bool team = false;
};

std::vector<uint8_t> frameBytes(uint64_t ticket, const std::vector<sim::Cmd>& cmds,
                                const Chat& chat = {}, uint32_t chatRecv = 0) {
  capnp::MallocMessageBuilder msg(kClientFirstSegmentWords);
  auto f = msg.initRoot<wire::ClientFrame>();
  f.setTicket(ticket);
  f.setLastServerTick(3);
  f.setChatRecv(chatRecv);
  auto l = f.initCmds(static_cast<unsigned>(cmds.size()));
  for (size_t i = 0; i < cmds.size(); ++i) fillCmd(l[static_cast<unsigned>(i)], cmds[i]);
  if (chat.seq != 0) {
    f.setChatSeq(chat.seq);
    f.setChatText(chat.text);
    f.setChatTeam(chat.team);
  }
  auto words = encodeDatagram(msg);
  auto b = words.asBytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

sim::Cmd cmd(uint32_t seq, uint32_t buttons = 0, uint8_t weapon = 0) {
  sim::Cmd c;
  c.seq = seq;
  c.buttons = buttons;
  c.weapon = weapon;
  c.moveZ = 60;
  c.yaw = 0.3f;
  c.pitch = -0.1f;
  return c;
}

void writeSeeds(const char* dir) {
  std::vector<std::pair<std::string, Input>> seeds;
  const uint64_t t0 = firstTicket(0), t1 = firstTicket(1), t2 = firstTicket(2);
  {
    Input in;  // walking, with the commands repeated until acknowledged
    std::vector<sim::Cmd> pending;
    for (uint32_t s = 1; s <= 12; ++s) {
      pending.push_back(cmd(s, s % 3 == 0 ? sim::BtnJet : 0));
      if (pending.size() > 3) pending.erase(pending.begin());
      in.step(control(0, 1, 0, 1), frameBytes(t0, pending));
    }
    seeds.emplace_back("walk", in);
  }
  {
    Input in;  // two enemies shooting, throwing, using kits and packs
    uint32_t s = 1;
    for (int i = 0; i < 10; ++i, ++s) {
      in.step(control(0, 1, 0, 0), frameBytes(t0, {cmd(s, sim::BtnFire1, uint8_t(i % 4))}));
      in.step(control(1, 1, 1, 1),
              frameBytes(t1, {cmd(s, i % 2 ? sim::BtnGrenade : sim::BtnFire2 | sim::BtnKit,
                                  uint8_t(i % 8))}));
    }
    in.step(control(1, 1, 1, 1), frameBytes(t1, {cmd(s++, sim::BtnPack)}));
    in.step(control(0, 1, 0, 3), frameBytes(t0, {cmd(s++, sim::BtnFire1 | sim::BtnJump)}));
    seeds.emplace_back("combat", in);
  }
  {
    Input in;  // loadout requests at the station (valid, bad class, bad mask), then a respawn
    std::vector<uint32_t> words = {loadout::encode(1, 0x3B, 2), loadout::encode(12, 0x01, 0),
                                   loadout::encode(0, 0xFF, 1), loadout::encode(2, 0x3F, 3)};
    uint32_t s = 1;
    for (uint32_t w : words)
      for (int r = 0; r < 6; ++r) {
        sim::Cmd c = cmd(s++);
        c.moveZ = 0;
        c.loadout = w;
        in.step(control(0, 1, 0, 1), frameBytes(t0, {c}));
      }
    sim::Cmd c = cmd(s++);
    c.spawn = kSpawnRequest;
    in.step(control(0, 1, 0, 1), frameBytes(t0, {c}));
    seeds.emplace_back("loadout", in);
  }
  {
    Input in;  // a deploy pack from the station, set down; then the repair gun on it
    uint32_t s = 1;
    auto request = [&](uint32_t word) {
      for (int r = 0; r < 6; ++r) {
        sim::Cmd c = cmd(s++);
        c.moveZ = 0;
        c.loadout = word;
        in.step(control(0, 1, 0, 1), frameBytes(t0, {c}));
      }
    };
    request(loadout::encode(classes::Heavy, 0x3F, classes::PackDeployFirst));
    for (int r = 0; r < 8; ++r) {
      sim::Cmd c = cmd(s++, r % 2 ? sim::BtnPack : 0);
      c.moveZ = 0;
      c.yaw = 0.8f * float(r);
      in.step(control(0, 1, 0, 1), frameBytes(t0, {c}));
    }
    request(loadout::encode(classes::Engineer, 0xFB, classes::PackRepair));
    const float towardsStation = slots()[0].yaw + 3.14159265f;
    for (int r = 0; r < 10; ++r) {
      sim::Cmd c = cmd(s++, sim::BtnFire1, 7);
      c.moveZ = 0;
      c.yaw = towardsStation;
      c.pitch = -0.2f;
      in.step(control(0, 1, 0, 1), frameBytes(t0, {c}));
    }
    seeds.emplace_back("packs", in);
  }
  {
    Input in;  // ann shoots bob down; bob asks to respawn
    in.step(control(1, 1, 1, 1), frameBytes(t1, {cmd(1)}));
    uint32_t s = 1;
    for (int i = 0; i < 60; ++i) {
      std::vector<sim::Cmd> burst;
      for (int k = 0; k < 4; ++k) {
        sim::Cmd c = cmd(s++, sim::BtnFire1, uint8_t(i < 20 ? combat::Chaingun : combat::Plasma));
        c.moveZ = 0;
        c.yaw = slots()[0].yaw;
        c.pitch = -0.02f;
        burst.push_back(c);
      }
      in.step(control(0, 1, 0, 2), frameBytes(t0, burst));
    }
    for (uint32_t k = 2; k < 6; ++k) {  // long enough dead for the drop pod
      sim::Cmd c = cmd(k);
      c.spawn = kSpawnRequest;
      in.step(control(1, 1, 1, 3), frameBytes(t1, {c}));
    }
    seeds.emplace_back("duel", in);
  }
  {
    Input in;  // chat to all, to the team, voice lines, acknowledgements
    std::vector<Chat> lines = {{1, "hello all", false},
                               {2, "team only", true},
                               {3, "~wyes", false},
                               {4, "~nosuchline", true},
                               {5, std::string(300, 'x'), false},
                               {6, "tab\there \xE2\x82\xAC", false}};
    uint32_t s = 1, recv = 0;
    for (const Chat& line : lines) {
      in.step(control(2, 1, 2, 0), frameBytes(t2, {cmd(s)}, line, recv));
      in.step(control(0, 1, 0, 1), frameBytes(t0, {cmd(s)}, {}, recv));
      ++s;
      ++recv;
    }
    seeds.emplace_back("chat", in);
  }
  {
    Input in;  // the same frames after the generated prefix
    uint32_t s = 1;
    for (int i = 0; i < 8; ++i, ++s) {
      sim::Cmd c = cmd(s, i % 2 ? sim::BtnFire1 : 0);
      if (i == 3) c.loadout = loadout::encode(1, 0x3B, 2);
      if (i == 6) c.spawn = kSpawnRequest;
      Chat line = i == 5 ? Chat{1, "~wno", false} : Chat{};
      std::vector<uint8_t> full = frameBytes(t0, {c}, line, 0);
      in.step(control(0, 2, 0, 1), std::vector<uint8_t>(full.begin() + 24, full.end()));
    }
    seeds.emplace_back("prefix", in);
  }
  {
    Input in;  // strangers, unknown tickets, a stolen ticket, re-issue and rejoin, garbage
    in.step(control(0, 1, 0, 1), frameBytes(t0, {cmd(1)}));
    in.step(control(3, 1, 0, 1), frameBytes(t0, {cmd(2)}));
    in.step(control(1, 1, 0, 1), frameBytes(t0, {cmd(2)}));
    in.step(control(0, 1, 3, 1), frameBytes(t0, {cmd(2)}));
    in.step(control(0, 0, 0, 1), std::vector<uint8_t>(40, 0xFF));
    in.step(control(0, 3, 0, 1), {});                            // re-issued: joins again
    in.step(control(0, 1, 0, 1), frameBytes(t0, {cmd(3)}));
    in.step(control(0, 0, 0, 1), frameBytes(t0, {cmd(4)}));      // the old ticket
    in.step(control(0, 3, 0, 3), {});                            // re-issued: revoked
    in.step(control(0, 1, 0, 1), frameBytes(t0, {cmd(5)}));
    seeds.emplace_back("admission", in);
  }
  vrel::fuzz::writeSeedFiles(dir, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VREL_FUZZ_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  if (!std::getenv("VREL_FUZZ_VERBOSE") && !std::freopen("/dev/null", "w", stdout)) std::exit(1);
  slots();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tickets tickets;
  ServerStatus status;
  GameServer server(tickets, &status);
  uint64_t ticketOf[kSlots];
  uint64_t reissued = 0;
  for (int s = 0; s < kSlots; ++s) {
    ticketOf[s] = firstTicket(s);
    issue(tickets, s, ticketOf[s]);
  }
  double now = 100.0;
  int ticks = 0;

  size_t i = 0;
  for (int step = 0; step < kMaxSteps && i + 3 <= size; ++step) {
    const uint8_t ctl = data[i];
    size_t len = size_t(data[i + 1]) | size_t(data[i + 2]) << 8;
    i += 3;
    if (len > size - i) len = size - i;
    const uint8_t* bytes = data + i;
    i += len;

    const int sender = ctl & 3;
    const int framing = (ctl >> 2) & 3;
    const int slot = (ctl >> 4) & 3;
    const uint64_t ticket = slot < kSlots ? ticketOf[slot] : kUnknownTicket;
    const Endpoint from = sender < kSlots
                              ? makeEndpoint(kLoopback, uint16_t(kClientPort + sender))
                              : makeEndpoint(kStranger, kClientPort);
    if (framing == 0) {
      server.handleDatagram(bytes, len, from, now);
    } else if (framing == 1) {
      std::vector<uint8_t> d(bytes, bytes + len);
      if (d.size() >= 24) std::memcpy(&d[16], &ticket, 8);
      server.handleDatagram(d.data(), d.size(), from, now);
    } else if (framing == 2) {
      const std::vector<uint8_t> d = framed(ticket, bytes, len);
      server.handleDatagram(d.data(), d.size(), from, now);
    } else if (slot < kSlots) {
      ticketOf[slot] = 0x900000 + ++reissued;
      issue(tickets, slot, ticketOf[slot]);
    }

    for (int t = 0; t < kTicksAfter[ctl >> 6] && ticks < kMaxTicks; ++t, ++ticks) {
      server.tick(now);
      now += 0.032;
    }
  }
  return 0;
}
