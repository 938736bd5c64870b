/*
 * Encodes and decodes the game channel's Cap'n Proto datagrams and copies fields between the wire
 * structs and the simulation's command, state and gear types. Datagram::open copies the received
 * bytes into aligned words and checks the segment table itself before it builds a reader with the
 * shared limits, so a malformed header fails quietly. The fill and from functions are mirror
 * pairs, and each packing in fillGear is undone by gearFrom.
 */
#include "protocol.h"

#include <cstring>

namespace vrel {

// Every reader uses the same caps, so a small datagram cannot make the reader walk more than
// kTraversalLimitWords words or nest deeper than kNestingLimit.
capnp::ReaderOptions readerOptions() {
  capnp::ReaderOptions o;
  o.traversalLimitInWords = kTraversalLimitWords;
  o.nestingLimit = kNestingLimit;
  return o;
}

kj::Array<capnp::word> encodeDatagram(capnp::MessageBuilder& msg) {
  return capnp::messageToFlatArray(msg);
}

// Gives encodeDatagram's length without building the array, so a message can be measured before it
// is encoded.
size_t datagramSize(capnp::MessageBuilder& msg) {
  return capnp::computeSerializedSizeInWords(msg) * sizeof(capnp::word);
}

bool Datagram::open(const void* data, size_t len, size_t maxBytes) {
  // Dropped first, so a failed open never leaves an earlier datagram readable.
  reader_.reset();
  // A nonzero multiple of 8 holds at least one word, so the 8-byte header read below stays inside
  // data.
  if (data == nullptr || len == 0 || len % sizeof(capnp::word) != 0 || len > maxBytes) return false;
  const size_t n = len / sizeof(capnp::word);
  // The socket buffer need not be word-aligned; the reader needs aligned words.
  words_ = kj::heapArray<capnp::word>(n);
  std::memcpy(words_.begin(), data, len);
  // Check the segment table here so that a bad one is a plain failure rather
  // than an exception from deep inside the reader.
  uint32_t head[2];
  std::memcpy(head, data, sizeof(head));
  // The first 32-bit word is the segment count minus one.
  const uint64_t segCount = uint64_t(head[0]) + 1;
  // One count word plus one word for each size, rounded up to whole words: one segment takes
  // (1+2)/2 = 1 word and two segments take 2 words, the last half of which is padding.
  const uint64_t tableWords = (segCount + 2) / 2;  // count word plus sizes, padded
  if (segCount > 64 || tableWords > n) return false;
  uint64_t total = tableWords;
  // Read from the aligned copy; since tableWords fits in n, all segCount sizes lie inside the
  // buffer.
  const uint32_t* sizes = reinterpret_cast<const uint32_t*>(words_.begin()) + 1;
  // At most 64 sizes of 32 bits each, so the 64-bit sum cannot overflow.
  for (uint64_t i = 0; i < segCount; ++i) total += sizes[i];
  if (total > n) return false;
  // The reader's constructor can still throw on what the table check does not cover.
  try {
    reader_ = std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr(), readerOptions());
  } catch (const kj::Exception&) {
    reader_.reset();
    return false;
  }
  return true;
}

void fillCmd(wire::InputCmd::Builder b, const sim::Cmd& c) {
  b.setSeq(c.seq);
  b.setButtons(c.buttons);
  b.setMoveX(c.moveX);
  b.setMoveZ(c.moveZ);
  b.setYaw(c.yaw);
  b.setPitch(c.pitch);
  b.setWeapon(c.weapon);
  b.setLoadout(c.loadout);
  b.setSpawn(c.spawn);
}

sim::Cmd cmdFrom(wire::InputCmd::Reader r) {
  sim::Cmd c{};
  c.seq = r.getSeq();
  c.buttons = r.getButtons();
  c.moveX = r.getMoveX();
  c.moveZ = r.getMoveZ();
  c.yaw = r.getYaw();
  c.pitch = r.getPitch();
  c.weapon = r.getWeapon();
  c.loadout = r.getLoadout();
  c.spawn = r.getSpawn();
  return c;
}

sim::State stateFrom(wire::PlayerState::Reader r) {
  sim::State s{};
  s.pos = Vec3{r.getX(), r.getY(), r.getZ()};
  s.vel = Vec3{r.getVx(), r.getVy(), r.getVz()};
  s.yaw = r.getYaw();
  s.pitch = r.getPitch();
  s.energy = r.getEnergy();
  s.armor = r.getArmor();
  s.ticksSinceContact = r.getTicksSinceContact();
  s.landLock = r.getLandLock();
  s.traction = r.getTraction();
  s.groundN = Vec3{r.getGx(), r.getGy(), r.getGz()};
  sim::unpackFlags(s, r.getFlags());
  return s;
}

loadout::Gear gearFrom(wire::PlayerState::Reader r) {
  loadout::Gear g{};
  g.cls = r.getCls();
  g.pack = r.getPack() & kPackMask;
  // Shares one byte with the pack number: a wire byte 0x83 gives pack 3 with the shield on.
  g.shield = (r.getPack() & kShieldBit) != 0;
  g.grenades = r.getGrenades();
  g.kits = r.getKits();
  const uint64_t ammo = r.getAmmo();
  // Slot i is byte i of the 64-bit field, counting from the low end.
  for (int i = 0; i < kWireAmmoSlots; ++i) g.ammo[i] = uint8_t(ammo >> (8 * i));
  return g;
}

void fillState(wire::PlayerState::Builder b, const sim::State& s) {
  b.setFlags(sim::packFlags(s));
  b.setX(s.pos.x);
  b.setY(s.pos.y);
  b.setZ(s.pos.z);
  b.setVx(s.vel.x);
  b.setVy(s.vel.y);
  b.setVz(s.vel.z);
  b.setYaw(s.yaw);
  b.setPitch(s.pitch);
  b.setEnergy(s.energy);
  b.setArmor(s.armor);
  b.setTicksSinceContact(s.ticksSinceContact);
  b.setLandLock(s.landLock);
  b.setTraction(s.traction);
  b.setGx(s.groundN.x);
  b.setGy(s.groundN.y);
  b.setGz(s.groundN.z);
}

void fillGear(wire::PlayerState::Builder b, const loadout::Gear& g) {
  b.setCls(g.cls);
  // The pack number is masked to 7 bits, so a large value cannot spill into the shield bit.
  b.setPack(uint8_t((g.pack & kPackMask) | (g.shield ? kShieldBit : 0)));
  b.setGrenades(g.grenades);
  b.setKits(g.kits);
  uint64_t ammo = 0;
  for (int i = 0; i < kWireAmmoSlots; ++i) ammo |= uint64_t(g.ammo[i]) << (8 * i);
  b.setAmmo(ammo);
}

}  // namespace vrel
