// The game channel's wire layout, framing and mappings.
#include "protocol.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture.h"

namespace vrel {
namespace {

// Checks a generated struct's type id and its data-word and pointer counts against pinned numbers;
// name only labels failures. A schema edit that changes a struct's id or section sizes fails here.
template <typename T>
void expectLayout(const char* name, uint64_t id, uint16_t dataWords, uint16_t pointers) {
  EXPECT_EQ(capnp::typeId<T>(), id) << name << " id";
  EXPECT_EQ(T::_capnpPrivate::dataWordSize, dataWords) << name << " data words";
  EXPECT_EQ(T::_capnpPrivate::pointerCount, pointers) << name << " pointers";
}

// Sizes are in 8-byte words, so ServerFrame's root is 4 words of data plus 9 pointers. The shrink
// test below relies on that figure.
TEST(Protocol, StructIdsAndSizes) {
  expectLayout<wire::InputCmd>("InputCmd", 0xb22f7fad7feabc63ull, 4, 0);
  expectLayout<wire::ClientFrame>("ClientFrame", 0xb87c57457d71606dull, 3, 2);
  expectLayout<wire::ServerFrame>("ServerFrame", 0xa6dcd0749bd128e1ull, 4, 9);
  expectLayout<wire::PlayerState>("PlayerState", 0x9ce31562a0d8b941ull, 10, 0);
  expectLayout<wire::ProjectileState>("ProjectileState", 0x8319085bb415e3c5ull, 4, 0);
  expectLayout<wire::ExplosionEvent>("ExplosionEvent", 0xc961e6c44fba0818ull, 3, 0);
  expectLayout<wire::StructureState>("StructureState", 0x8c88a56806939329ull, 1, 0);
  expectLayout<wire::DeployState>("DeployState", 0xd308536855976a56ull, 4, 0);
  expectLayout<wire::ChatLine>("ChatLine", 0xae286ae959593f29ull, 1, 2);
}

// The raw bytes of the first struct in a single-segment message: header word,
// root pointer, then the data section.
std::vector<uint8_t> rootData(capnp::MessageBuilder& msg) {
  kj::Array<capnp::word> words = encodeDatagram(msg);
  auto bytes = words.asBytes();
  // Skips 16 bytes: the 8-byte segment table (segment count minus one, then the first segment's
  // length in words) and the 8-byte root pointer. Index 0 is then the first data byte, which holds
  // only for a single-segment message.
  return std::vector<uint8_t>(bytes.begin() + 16, bytes.end());
}

template <typename T>
T readAt(const std::vector<uint8_t>& d, size_t off) {
  T v;
  // memcpy reads at any offset, including odd ones like 9, without alignment or aliasing trouble.
  // Values come out in host byte order, so these expectations match Cap'n Proto's little-endian
  // wire only on a little-endian host.
  std::memcpy(&v, d.data() + off, sizeof(T));
  return v;
}

// Each field gets a distinct value, so a field landing in another slot fails. The traced layout is
// seq 0, buttons 4, moveX 8, moveZ 9, weapon 10, yaw 12, pitch 16, loadout 20 and spawn 24; byte
// 11 and bytes 26 to 31 are not checked.
TEST(Protocol, FieldPositionsOfInputCmd) {
  capnp::MallocMessageBuilder msg;
  auto c = msg.initRoot<wire::InputCmd>();
  c.setSeq(0x11223344);
  c.setButtons(0x55);
  c.setMoveX(-3);
  c.setMoveZ(7);
  c.setWeapon(6);
  c.setYaw(1.5f);
  c.setPitch(-0.25f);
  c.setLoadout(0x80009FB6);
  c.setSpawn(0xFFFF);
  auto d = rootData(msg);
  EXPECT_EQ(readAt<uint32_t>(d, 0), 0x11223344u);
  EXPECT_EQ(readAt<uint32_t>(d, 4), 0x55u);
  EXPECT_EQ(readAt<int8_t>(d, 8), -3);
  EXPECT_EQ(readAt<int8_t>(d, 9), 7);
  EXPECT_EQ(readAt<uint8_t>(d, 10), 6);
  EXPECT_EQ(readAt<float>(d, 12), 1.5f);
  EXPECT_EQ(readAt<float>(d, 16), -0.25f);
  EXPECT_EQ(readAt<uint32_t>(d, 20), 0x80009FB6u);
  EXPECT_EQ(readAt<uint16_t>(d, 24), 0xFFFF);
}

TEST(Protocol, FieldPositionsOfServerFrameAndPlayerState) {
  capnp::MallocMessageBuilder msg;
  auto f = msg.initRoot<wire::ServerFrame>();
  f.setStation(4);
  f.setLoadoutResult(6);
  f.setStationId(0x1234);
  f.setLoadoutAck(77);
  f.setCapBase(0xFFFF);
  f.setCapProgress(200);
  f.setCapFaction(3);
  f.setCooldownTicks(1);
  f.setSpinTicks(2);
  f.setThrowTicks(3);
  f.setPrimeTicks(4);
  f.setChatAck(99);
  auto d = rootData(msg);
  EXPECT_EQ(d[8], 4);
  EXPECT_EQ(d[9], 6);
  EXPECT_EQ(readAt<uint16_t>(d, 10), 0x1234);
  EXPECT_EQ(readAt<uint32_t>(d, 12), 77u);
  EXPECT_EQ(readAt<uint16_t>(d, 16), 0xFFFF);
  EXPECT_EQ(d[18], 200);
  EXPECT_EQ(d[19], 3);
  EXPECT_EQ(d[20], 1);
  EXPECT_EQ(d[21], 2);
  EXPECT_EQ(d[22], 3);
  EXPECT_EQ(d[23], 4);
  EXPECT_EQ(readAt<uint32_t>(d, 24), 99u);

  capnp::MallocMessageBuilder pm;
  auto p = pm.initRoot<wire::PlayerState>();
  p.setFaction(wire::Faction::VORED_IZIVA);
  p.setHealth(100);
  p.setArmor(2);
  p.setTicksSinceContact(9);
  p.setLandLock(5);
  p.setWeapons(0x3B);
  p.setCls(6);
  p.setPack(0x82);
  p.setGrenades(3);
  p.setKits(1);
  p.setEnergy(42.0f);
  p.setTraction(0.5f);
  p.setGz(0.25f);
  p.setAmmo(0x0102030405060708ull);
  auto s = rootData(pm);
  // The faction enum is stored as a 16-bit ordinal at offset 4; VORED_IZIVA reads back as 1.
  EXPECT_EQ(readAt<uint16_t>(s, 4), 1);
  EXPECT_EQ(readAt<uint16_t>(s, 8), 100);
  EXPECT_EQ(s[10], 2);
  EXPECT_EQ(s[11], 9);
  EXPECT_EQ(readAt<float>(s, 44), 42.0f);
  EXPECT_EQ(s[48], 5);
  EXPECT_EQ(s[49], 0x3B);
  EXPECT_EQ(s[50], 6);
  // setPack writes the raw byte here; the round-trip test below shows fillGear producing the same
  // 0x82 from pack 2 plus the shield.
  EXPECT_EQ(s[51], 0x82);
  EXPECT_EQ(readAt<float>(s, 52), 0.5f);
  EXPECT_EQ(readAt<float>(s, 64), 0.25f);
  EXPECT_EQ(s[68], 3);
  EXPECT_EQ(s[69], 1);
  EXPECT_EQ(readAt<uint64_t>(s, 72), 0x0102030405060708ull);
}

TEST(Protocol, ClientFrameRoundTripsThroughADatagram) {
  capnp::MallocMessageBuilder msg(kClientFirstSegmentWords);
  auto f = msg.initRoot<wire::ClientFrame>();
  f.setTicket(0xDEADBEEFCAFEF00Dull);
  f.setLastServerTick(12345);
  f.setChatSeq(3);
  f.setChatText("~Hello|Hi all");
  f.setChatTeam(true);
  f.setChatRecv(17);
  auto cmds = f.initCmds(2);
  sim::Cmd a;
  a.seq = 41;
  a.buttons = sim::BtnJet | sim::BtnFire1;
  a.moveX = -127;
  a.moveZ = 127;
  a.yaw = 3.0f;
  a.pitch = -1.0f;
  a.weapon = 5;
  a.loadout = 0x80000311;
  a.spawn = kSpawnRequest;
  // b copies a and differs only in seq, so getting 42 back from entry 1 shows the list keeps its
  // order.
  sim::Cmd b = a;
  b.seq = 42;
  fillCmd(cmds[0], a);
  fillCmd(cmds[1], b);

  kj::Array<capnp::word> words = encodeDatagram(msg);
  auto bytes = words.asBytes();
  // The encoded datagram is whole 8-byte words and exactly as long as datagramSize reports for the
  // builder.
  ASSERT_EQ(bytes.size() % 8, 0u);
  ASSERT_EQ(bytes.size(), datagramSize(msg));
  bool seen = false;
  // readDatagram returns whether it accepted the bytes; seen separately confirms the callback
  // actually ran.
  ASSERT_TRUE(readDatagram<wire::ClientFrame>(
      bytes.begin(), bytes.size(), [&](wire::ClientFrame::Reader r) {
        EXPECT_EQ(r.getTicket(), 0xDEADBEEFCAFEF00Dull);
        EXPECT_EQ(r.getLastServerTick(), 12345u);
        EXPECT_EQ(r.getChatSeq(), 3u);
        EXPECT_STREQ(r.getChatText().cStr(), "~Hello|Hi all");
        EXPECT_TRUE(r.getChatTeam());
        EXPECT_EQ(r.getChatRecv(), 17u);
        ASSERT_EQ(r.getCmds().size(), 2u);
        sim::Cmd got = cmdFrom(r.getCmds()[1]);
        EXPECT_EQ(got.seq, 42u);
        EXPECT_EQ(got.buttons, a.buttons);
        EXPECT_EQ(got.moveX, -127);
        EXPECT_EQ(got.moveZ, 127);
        EXPECT_EQ(got.yaw, 3.0f);
        EXPECT_EQ(got.pitch, -1.0f);
        EXPECT_EQ(got.weapon, 5);
        EXPECT_EQ(got.loadout, 0x80000311u);
        EXPECT_EQ(got.spawn, kSpawnRequest);
        seen = true;
      }));
  EXPECT_TRUE(seen);
}

TEST(Protocol, PlayerStateRoundTripsStateAndGear) {
  sim::State s;
  s.pos = Vec3{1.5f, -2.25f, 3000.125f};
  s.vel = Vec3{0.1f, 0.2f, -0.3f};
  s.yaw = 2.0f;
  s.pitch = -0.5f;
  s.energy = 33.0f;
  s.armor = 2;
  s.ticksSinceContact = 200;
  s.landLock = 7;
  s.traction = 0.801f;
  s.groundN = Vec3{0.0f, 0.8f, 0.6f};
  s.grounded = true;
  s.atRest = true;
  s.pod = true;
  s.energyPack = true;
  s.impact = 31.0f;  // not carried
  loadout::Gear g;
  g.cls = 6;
  g.pack = 2;
  g.shield = true;
  g.grenades = 4;
  g.kits = 1;
  // Ammo slots get 5, 15, 25, 35, 45 and 55, so a slot swapped on the way shows.
  for (int i = 0; i < 6; ++i) g.ammo[i] = uint8_t(10 * i + 5);

  capnp::MallocMessageBuilder msg;
  auto p = msg.initRoot<wire::PlayerState>();
  fillState(p, s);
  fillGear(p, g);
  // The pack byte carries the pack number in its low bits and the shield as 0x80: 2 | 0x80 = 0x82.
  EXPECT_EQ(p.getPack(), 0x82) << "pack 2 with the shield on";
  // Reads straight from the builder with no encoding in between, so only the field mapping is
  // checked.
  auto r = p.asReader();
  sim::State t = stateFrom(r);
  EXPECT_EQ(t.pos.x, s.pos.x);
  EXPECT_EQ(t.pos.y, s.pos.y);
  EXPECT_EQ(t.pos.z, s.pos.z);
  EXPECT_EQ(t.vel.z, s.vel.z);
  EXPECT_EQ(t.yaw, s.yaw);
  EXPECT_EQ(t.pitch, s.pitch);
  EXPECT_EQ(t.energy, s.energy);
  EXPECT_EQ(t.armor, 2);
  EXPECT_EQ(t.ticksSinceContact, 200);
  EXPECT_EQ(t.landLock, 7);
  EXPECT_EQ(t.traction, s.traction);
  EXPECT_EQ(t.groundN.z, 0.6f);
  EXPECT_TRUE(t.grounded && t.atRest && t.pod && t.energyPack);
  EXPECT_FALSE(t.jetting || t.hadContact || t.burning);
  EXPECT_EQ(t.impact, 0.0f) << "impact is not on the wire";
  loadout::Gear h = gearFrom(r);
  EXPECT_EQ(h.cls, 6);
  EXPECT_EQ(h.pack, 2);
  EXPECT_TRUE(h.shield);
  EXPECT_EQ(h.grenades, 4);
  EXPECT_EQ(h.kits, 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(h.ammo[i], g.ammo[i]) << "ammo slot " << i;
}

TEST(Protocol, ShortSelfReadsDeadAndMissingCapBaseReadsZero) {
  // A ServerFrame whose self has one data word only: health is beyond it.
  capnp::MallocMessageBuilder msg;
  auto f = msg.initRoot<wire::ServerFrame>();
  f.initSelf().setId(7);
  f.getSelf().setHealth(100);
  kj::Array<capnp::word> words = encodeDatagram(msg);
  // Shrink self's data section in its struct pointer (root data is 4 words and 9
  // pointers, so self's pointer is the word after the root's data section).
  auto* w = reinterpret_cast<uint64_t*>(words.begin());
  // Word 0 is the segment table, word 1 the root pointer and words 2 to 5 the root's data, so word
  // 6 is the root's first pointer, self's.
  uint64_t& selfPtr = w[2 + 4];
  // Bits 32 to 47 of a struct pointer hold its data size in words. Setting them to 1 keeps self's
  // id readable but puts health, at byte 8 of PlayerState, outside the struct, so the read returns
  // the default 0.
  selfPtr = (selfPtr & ~(0xFFFFull << 32)) | (1ull << 32);
  bool read = readDatagram<wire::ServerFrame>(
      words.begin(), words.size() * 8, [&](wire::ServerFrame::Reader r) {
        EXPECT_EQ(r.getSelf().getId(), 7u);
        EXPECT_EQ(r.getSelf().getHealth(), 0) << "health outside the struct reads as dead";
      });
  EXPECT_TRUE(read);

  capnp::MallocMessageBuilder empty;
  empty.initRoot<wire::ServerFrame>();
  auto ew = encodeDatagram(empty);
  readDatagram<wire::ServerFrame>(
      ew.begin(), ew.size() * 8, [](wire::ServerFrame::Reader r) { EXPECT_EQ(r.getCapBase(), 0); });
}

TEST(Protocol, MalformedDatagramsAreRejected) {
  capnp::MallocMessageBuilder msg;
  msg.initRoot<wire::ClientFrame>().setTicket(5);
  auto good = encodeDatagram(msg);
  auto bytes = good.asBytes();
  // The callback reads cmds, so each case also goes through pointer traversal and not only the
  // header checks.
  auto ok = [](const void* p, size_t n) {
    return readDatagram<wire::ClientFrame>(p, n,
                                           [](wire::ClientFrame::Reader r) { (void)r.getCmds(); });
  };
  EXPECT_TRUE(ok(bytes.begin(), bytes.size()));
  EXPECT_FALSE(ok(bytes.begin(), 0)) << "empty";
  EXPECT_FALSE(ok(bytes.begin(), 20)) << "not a multiple of 8";
  std::vector<uint8_t> big(bytes.begin(), bytes.end());
  // Byte 0 is the low byte of the segment count minus one; 0xFF claims 256 segments, whose length
  // table alone outgrows the datagram.
  big[0] = 0xFF;  // 256 segments claimed
  EXPECT_FALSE(ok(big.data(), big.size())) << "segment table larger than the datagram";
  std::vector<uint8_t> longSeg(bytes.begin(), bytes.end());
  // Bytes 4 to 7 hold the first segment's length in words; 0xF0 claims 240 words (1920 bytes), far
  // beyond the bytes present.
  longSeg[4] = 0xF0;  // first segment longer than the datagram
  EXPECT_FALSE(ok(longSeg.data(), longSeg.size())) << "segment past the end";
  std::vector<uint8_t> zeros(64, 0);
  // One segment of 7 words: 8 header bytes plus 56 make the 64. The all-zero root pointer is null,
  // which is accepted.
  zeros[4] = 7;
  EXPECT_TRUE(ok(zeros.data(), zeros.size())) << "a null root reads as defaults";
  // A list pointer claiming far more elements than there are words.
  std::vector<uint8_t> lying(bytes.begin(), bytes.end());
  // Bits 0 to 1 set to 1 mark a list at offset 0. Size code 5 means eight-byte elements, and
  // 0x0FFFFFFF of them at bits 35 and up need far more words than the message has.
  uint64_t listPtr = 1 | (0ull << 2) | (uint64_t(5) << 32) | (uint64_t(0x0FFFFFFF) << 35);
  // Offset 40 lies past the segment table, the root pointer and ClientFrame's 3 data words, so
  // this overwrites the root's first pointer slot.
  std::memcpy(lying.data() + 8 + 8 + 3 * 8, &listPtr, 8);
  EXPECT_FALSE(ok(lying.data(), lying.size())) << "out-of-bounds list";
}

TEST(Protocol, OwnersPackTwoBitsPerBaseLowestFirst) {
  std::vector<uint8_t> owners = {0, 1, 2, 3, 3, 2, 1, 0, 2};
  std::vector<uint8_t> packed = packOwners(owners);
  ASSERT_EQ(packed.size(), 3u);
  // Four owners per byte, lowest bits first: 0 | 1<<2 | 2<<4 | 3<<6 = 0b11100100. The ninth owner
  // alone fills byte 2, so nine owners need three bytes.
  EXPECT_EQ(packed[0], 0b11100100);
  EXPECT_EQ(packed[1], 0b00011011);
  EXPECT_EQ(packed[2], 0b00000010);
  // The client's decoder reads back what the server packed.
  std::vector<world::Faction> back(owners.size(), world::Unassigned);
  world::unpackOwners(packed.data(), packed.size(), back);
  for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(back[i], owners[i]) << "base " << i;
}

TEST(Protocol, ReaderLimitsAndConstants) {
  capnp::ReaderOptions o = readerOptions();
  // 8192 words is 64 KiB of traversal per message; a change to any value pinned here shows up as a
  // failure.
  EXPECT_EQ(o.traversalLimitInWords, 8192u);
  EXPECT_EQ(o.nestingLimit, 8);
  EXPECT_EQ(kMaxDatagram, 1400u);
  EXPECT_EQ(kMaxCmdsPerFrame, 8);
  EXPECT_EQ(kMaxOthersPerSnapshot, 24);
  EXPECT_EQ(kSnapshotDivisor, 1);
  EXPECT_EQ(kDefaultGamePort, 27961);
}

}  // namespace
}  // namespace vrel
