/*
 * Answers lookups against the constant class table, with any id outside 0..8 reading Medium.
 * Helpers map weapons to ammunition counters, thrown types to projectile kinds and names, and
 * packs to names, asking deploy::name for deployable packs.
 */
#include "classes.h"

#include "deployables.h"

namespace vrel::classes {

const Class& of(unsigned id) {
  return id < kClassCount ? kClasses[id] : kClasses[kDefaultClass];
}

uint8_t allowedWeapons(unsigned id) {
  return of(id).weapons;
}

uint16_t allowedPacks(unsigned id) {
  return of(id).packs;
}

uint8_t defaultMaskOf(uint8_t allowed) {
  uint8_t m = allowed & kDefaultMask;
  if (m != 0) return m;
  // allowed is promoted to int, so allowed & -allowed keeps the lowest set bit: 0x78 gives 0x08, 0
  // gives 0.
  return static_cast<uint8_t>(allowed & -allowed);  // lowest set bit
}

uint8_t defaultMaskFor(unsigned id) {
  return defaultMaskOf(allowedWeapons(id));
}

int ammoSlot(unsigned weapon) {
  // Disc, Grenade, Mortar, Plasma, (Blaster), Chaingun, Rail, (Repair).
  static constexpr int kSlots[8] = {0, 1, 2, 3, -1, 4, 5, -1};
  // Weapons 4 and 7, and ids 8 and up, have no counter.
  return weapon < 8 ? kSlots[weapon] : -1;
}

uint8_t thrownKind(unsigned t) {
  return t == GrenConcussion ? 9 : 8;
}

const char* thrownName(unsigned t) {
  static constexpr const char* kNames[kThrownTypes] = {
      "hand grenade", "concussion grenade", "holo mine",     "shock grenade",
      "firebomb",     "plastique",          "tranq grenade", "mortar bomb"};
  // Out-of-range types fall back to the first name.
  return t < kThrownTypes ? kNames[t] : kNames[0];
}

bool isDeployPack(unsigned p) {
  return p >= PackDeployFirst && p < kPackCount;
}

const char* packName(unsigned p) {
  static constexpr const char* kNames[PackDeployFirst] = {"none", "Energy pack", "Shield pack",
                                                          "Ammo pack", "Repair pack"};
  // Pack 5 names deployable kind 0 and pack 17 names kind 12.
  if (isDeployPack(p)) return deploy::name(p - PackDeployFirst);
  return p < PackDeployFirst ? kNames[p] : kNames[0];
}

bool packModelled(unsigned p) {
  return p == PackShield || isDeployPack(p);
}

}  // namespace vrel::classes
