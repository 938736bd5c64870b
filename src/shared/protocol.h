#pragma once
// The game channel's framing, limits and the mapping between the wire structs of
// game.capnp and the shared simulation types. Client and game server both use it.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "game.capnp.h"
#include "loadout.h"
#include "sim.h"

namespace vrel {

// Lobby contract.
constexpr uint32_t kProtocolVersion = 14;      // sent in the lobby's hello
constexpr uint16_t kDefaultLobbyPort = 27960;  // TCP
constexpr uint16_t kDefaultGamePort = 27961;   // UDP

// Rates and limits of the game channel.
constexpr int kSnapshotDivisor = 1;        // a ServerFrame every tick
constexpr int kMaxCmdsPerFrame = 8;        // most InputCmds a ClientFrame may carry
constexpr int kMaxOthersPerSnapshot = 24;  // most entries in ServerFrame.others
constexpr size_t kMaxDatagram = 1400;      // client receive buffer, bytes
constexpr uint64_t kTraversalLimitWords = 8192;
constexpr int kNestingLimit = 8;
constexpr unsigned kClientFirstSegmentWords = 1024;  // a ClientFrame is one segment in practice

constexpr uint16_t kSpawnRequest = 0xFFFF;  // InputCmd.spawn: respawn wanted
constexpr uint16_t kNoCapBase = 0xFFFF;     // ServerFrame.capBase: no capture reported
constexpr uint8_t kShieldBit = 0x80;        // PlayerState.pack: shield switched on
constexpr uint8_t kPackMask = 0x7F;         // PlayerState.pack: pack number
constexpr int kWireAmmoSlots = 6;           // ammunition counters packed into PlayerState.ammo

// Chat kinds of ChatLine.kind.
constexpr uint8_t kChatAll = 0;
constexpr uint8_t kChatTeam = 1;
constexpr uint8_t kChatNotice = 2;  // server notice, shown without a name

// Reader limits for every game datagram.
capnp::ReaderOptions readerOptions();

// Serialises a message as one datagram: flat array, unpacked (segment table then
// segments); the length is always a multiple of 8.
kj::Array<capnp::word> encodeDatagram(capnp::MessageBuilder& msg);

// Size in bytes that encodeDatagram would produce.
size_t datagramSize(capnp::MessageBuilder& msg);

// A received datagram opened for reading. Owns a word-aligned copy of the bytes.
// open() fails (no exception) for an empty datagram, a length that is not a
// multiple of 8, more than maxBytes, or a segment table that does not fit.
// Field access through root<T>() may still throw kj::Exception on a malformed
// pointer; callers read inside try/catch (see readDatagram).
class Datagram {
 public:
  bool open(const void* data, size_t len, size_t maxBytes = 65536);
  template <typename T>
  typename T::Reader root() {
    return reader_->getRoot<T>();
  }

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

// Opens a datagram and runs fn(T::Reader) with every Cap'n Proto error caught.
// Returns false when the datagram is malformed or fn's reading threw.
template <typename T, typename Fn>
bool readDatagram(const void* data, size_t len, Fn&& fn, size_t maxBytes = 65536) {
  try {
    Datagram d;
    if (!d.open(data, len, maxBytes)) return false;
    fn(d.root<T>());
    return true;
  } catch (const kj::Exception&) {
    return false;
  }
}

// Copies every field of a command one to one.
void fillCmd(wire::InputCmd::Builder b, const sim::Cmd& c);
// The reverse: a command as read from the wire (no validation; the server clamps).
sim::Cmd cmdFrom(wire::InputCmd::Reader r);

// sim::State from the wire: a default State with the carried fields set; fields
// not on the wire (impact) keep their defaults.
sim::State stateFrom(wire::PlayerState::Reader r);
// Gear from the wire: pack bits 0-6, shield bit 7, ammunition bytes 0-5.
loadout::Gear gearFrom(wire::PlayerState::Reader r);

// The reverse mappings used by the server.
void fillState(wire::PlayerState::Builder b, const sim::State& s);
void fillGear(wire::PlayerState::Builder b, const loadout::Gear& g);

// Owners of all bases packed 2 bits per base, four bases per byte, lowest pair
// first; each value is a Faction number (masked to 2 bits). world::unpackOwners
// reads it back.
template <typename FactionT>
std::vector<uint8_t> packOwners(const std::vector<FactionT>& owners) {
  std::vector<uint8_t> out((owners.size() + 3) / 4, 0);
  for (size_t i = 0; i < owners.size(); ++i)
    out[i / 4] = uint8_t(out[i / 4] | ((unsigned(owners[i]) & 3u) << (2 * (i % 4))));
  return out;
}

}  // namespace vrel
