/*
 * Bounds-checked row lookups into the armour and projectile tables; out-of-range ids read row 0.
 */
#include "datablocks.h"

namespace vrel::data {

const Armor& armor(unsigned id) {
  return id < kArmorCount ? kArmors[id] : kArmors[0];
}

const ProjectileData& projectile(unsigned kind) {
  return kind < kProjectileKinds ? kProjectiles[kind] : kProjectiles[0];
}

}  // namespace vrel::data
