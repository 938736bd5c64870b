#pragma once
// The player classes and what each may carry: armour, weapons, packs, ammunition,
// the thrown item and repair kits. The server decides what a player gets; the client
// shows the same tables on its inventory screen.
#include <array>
#include <cstdint>

namespace vrel::classes {

enum ClassId : uint8_t {
  Light = 0,
  Medium = 1,
  Heavy = 2,
  Scout = 3,
  Spy = 4,
  Burster = 5,
  Engineer = 6,
  Al = 7,
  Drag = 8,
};
inline constexpr int kClassCount = 9;

enum Pack : uint8_t {
  PackNone = 0,
  PackEnergy = 1,
  PackShield = 2,
  PackAmmo = 3,
  PackRepair = 4,
  PackDeployFirst = 5,  // packs 5..17 carry deploy::Kind p - 5
};
inline constexpr int kPackCount = 18;

enum ThrownType : uint8_t {
  GrenFrag = 0,
  GrenConcussion = 1,
  GrenHolo = 2,
  GrenShock = 3,
  GrenFire = 4,
  GrenNuke = 5,
  GrenTranq = 6,
  GrenMortarBomb = 7,
};
inline constexpr int kThrownTypes = 8;

inline constexpr int kAmmoSlots = 6;  // disc, grenade, mortar, plasma, chaingun, rail

struct Class {
  const char* name;                      // display text
  uint8_t baseArmor;                     // row of data::kArmors
  uint8_t weapons;                       // bit w: may carry combat::Weapon w
  uint16_t packs;                        // bit p: may carry pack p
  std::array<uint8_t, kAmmoSlots> ammo;  // rounds per ammunition slot
  uint8_t thrown;                        // ThrownType
  uint8_t grenades;
  uint8_t kits;  // repair kits
};

inline constexpr Class kClasses[kClassCount] = {
    {"Light", 0, 0x3B, 0xFFFE, {15, 10, 10, 30, 100, 0}, GrenHolo, 3, 1},
    {"Medium", 1, 0x3B, 0xFFFE, {15, 10, 10, 40, 150, 0}, GrenFrag, 6, 1},
    {"Heavy", 2, 0x3F, 0xFFFE, {15, 15, 10, 50, 200, 0}, GrenNuke, 1, 1},
    {"Scout", 0, 0x3B, 0xFFFE, {15, 10, 10, 30, 100, 0}, GrenFire, 5, 1},
    {"Spy", 0, 0x3B, 0xFFFE, {15, 10, 10, 30, 100, 0}, GrenNuke, 3, 1},
    {"Burster", 1, 0x1F, 0xFFFE, {30, 20, 10, 50, 0, 0}, GrenConcussion, 6, 1},
    {"Engineer", 1, 0xFB, 0xFFFE, {15, 10, 10, 40, 150, 10}, GrenShock, 6, 1},
    {"Al", 1, 0x79, 0xFFFE, {15, 0, 0, 40, 150, 10}, GrenTranq, 5, 1},
    {"Drag", 2, 0x3F, 0x001A, {15, 15, 10, 50, 150, 0}, GrenMortarBomb, 3, 1},
};

inline constexpr uint8_t kCore = 0x3B;  // the core weapon mask
inline constexpr uint8_t kDefaultClass = Medium;
inline constexpr uint8_t kDefaultMask = 0x31;  // Disc, Blaster, Chaingun
inline constexpr uint8_t kDefaultWeapon = 0;   // Disc
inline constexpr int kSpawnGrenades = 2;
inline constexpr uint16_t kDeployPacks = 0xFFE0;  // pack bits 5..15
inline constexpr uint16_t kAllPacks = 0xFFFE;     // pack bits 1..15

// Row id for 0..8; any other id reads the default class (Medium).
const Class& of(unsigned id);
uint8_t allowedWeapons(unsigned id);
uint16_t allowedPacks(unsigned id);
// The default weapons within an allowed mask: allowed & kDefaultMask, or the lowest
// allowed weapon alone when that is empty (0 for an empty mask).
uint8_t defaultMaskOf(uint8_t allowed);
// defaultMaskOf(allowedWeapons(id)).
uint8_t defaultMaskFor(unsigned id);
// Ammunition counter a weapon draws from (0..5), -1 for weapons that never run out.
int ammoSlot(unsigned weapon);
// Projectile kind a thrown type flies as: concussion grenades 9, everything else 8.
uint8_t thrownKind(unsigned t);
// Display name of a thrown type; unknown types read "hand grenade".
const char* thrownName(unsigned t);
// Packs 5..17 carry a deployable.
bool isDeployPack(unsigned p);
// Display name of a pack; "none" for PackNone and unknown packs.
const char* packName(unsigned p);
// True for the packs whose effect the game models: the shield and the deployables.
bool packModelled(unsigned p);

}  // namespace vrel::classes
