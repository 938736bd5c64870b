#pragma once
// What a player carries, the 32-bit loadout request a player sends from an inventory
// station, and the station's answers.
#include <array>
#include <cstdint>

#include "classes.h"

namespace vrel::loadout {

inline constexpr uint32_t kRequestBit = 0x80000000u;  // a request is present
inline constexpr uint8_t kAllWeapons = 0xFF;
inline constexpr uint8_t kDefaultMask = classes::kDefaultMask;
inline constexpr uint8_t kDefaultWeapon = classes::kDefaultWeapon;

// A player's gear.
struct Gear {
  uint8_t cls = classes::kDefaultClass;  // classes::ClassId
  uint8_t pack = 0;                      // classes::Pack
  bool shield = false;                   // the shield pack is switched on
  uint8_t grenades = 0;
  uint8_t kits = 0;
  std::array<uint8_t, classes::kAmmoSlots> ammo{};  // by ammunition slot
};

// Station answers to a request.
enum Result : uint8_t {
  None = 0,
  Applied = 1,
  NoStation = 2,
  Unpowered = 3,
  Disabled = 4,
  Enemy = 5,
  Invalid = 6,
};

// State of the station in reach, as the server reports it.
enum StationStatus : uint8_t {
  Absent = 0,
  Ready = 1,
  StUnpowered = 2,
  StDisabled = 3,
  StEnemy = 4,
};

// Class in bits 0-3, weapon mask in bits 4-11, pack in bits 12-19, kRequestBit set.
constexpr uint32_t encode(uint8_t cls, uint8_t mask, uint8_t pack) {
  return kRequestBit | ((static_cast<uint32_t>(pack) << 12) & 0xFF000u) |
         (static_cast<uint32_t>(mask) << 4) | (static_cast<uint32_t>(cls) & 0xFu);
}

// Text shown for a station's answer; "" for None and unknown values.
const char* resultText(unsigned r);

}  // namespace vrel::loadout
