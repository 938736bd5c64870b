#include "arms.h"

#include <cmath>

#include "classes.h"
#include "combat.h"

namespace vrel::arms {

uint8_t selectWeapon(uint8_t requested, uint8_t carried) {
  uint8_t slot = requested < 7 ? requested : 7;
  if (!(carried & (1u << slot)) && carried != 0) {
    slot = 0;
    while (!(carried & (1u << slot))) ++slot;
  }
  return slot;
}

bool triggerStep(float& cooldown, float& spin, const sim::Cmd& cmd, uint8_t carried, bool dead,
                 uint8_t* ammo, uint8_t& weapon) {
  const uint8_t slot = selectWeapon(cmd.weapon, carried);
  weapon = slot;
  const bool fire = (cmd.buttons & sim::BtnFire1) != 0;

  cooldown -= kTick;
  if (cooldown > 0.0f) {
    // Holding through the cooldown keeps winding up; letting go loses the wind-up.
    if (fire) {
      spin += kTick;
    } else {
      spin = 0.0f;
    }
    return false;
  }
  cooldown = 0.0f;
  if (!fire) {
    spin = 0.0f;
    return false;
  }
  spin += kTick;
  const combat::WeaponInfo& info = combat::kWeapons[slot];
  if (info.spinUp > spin || dead) return false;

  if (slot == combat::Repair) {
    cooldown = kRepairCooldown;  // the repair tool works by beam, never a projectile
    return false;
  }
  const int counter = classes::ammoSlot(slot);
  if (counter >= 0) {
    if (ammo[counter] == 0) return false;  // dry: no shot and no cooldown
    --ammo[counter];
  }
  cooldown = info.fireTime;
  return true;
}

ItemEvents itemStep(const sim::Cmd& cmd, bool dead, float energy, uint32_t& prevButtons,
                    float& throwCd, loadout::Gear& gear, Prime& prime) {
  ItemEvents ev;
  const uint32_t pressed = cmd.buttons & ~prevButtons;
  prevButtons = cmd.buttons;
  throwCd = throwCd - kTick > 0.0f ? throwCd - kTick : 0.0f;

  if (dead) {
    prime.on = false;
    return ev;
  }

  if (prime.on) {
    const bool held = (cmd.buttons & sim::BtnGrenade) != 0;
    // The hold is always a whole number of ticks times the tick, computed as one
    // product: a snapshot carries the tick count and the receiver rebuilds the
    // hold exactly so, whereas a running sum drifts from it by a few ulps.
    if (held) prime.hold = (std::round(prime.hold / kTick) + 1.0f) * kTick;
    // Released, or held to the limit: the grenade goes with what was built up.
    if (!held || prime.hold >= combat::kGrenadeMaxHold) {
      prime.on = false;
      ev.thrown = true;
      ev.kind = classes::thrownKind(classes::of(gear.cls).thrown);
      ev.heldFor = prime.hold;
      if (gear.grenades > 0) --gear.grenades;
      throwCd = kThrowCooldown;
    }
  } else if ((pressed & sim::BtnGrenade) && gear.grenades > 0 && throwCd <= 0.0f) {
    prime.on = true;
    prime.hold = 0.0f;
  }

  if ((pressed & sim::BtnKit) && gear.kits > 0) {
    --gear.kits;
    ev.kitUsed = true;
  }

  if ((pressed & sim::BtnPack) && gear.pack == classes::PackShield) {
    if (gear.shield) {
      gear.shield = false;
      ev.shieldToggled = true;
    } else if (energy >= kShieldMinEnergy) {
      gear.shield = true;
      ev.shieldToggled = true;
    }
  }
  return ev;
}

StepOut step(Arms& a, const sim::Cmd& cmd, uint8_t carried, bool dead, float energy,
             loadout::Gear& gear) {
  StepOut out;
  out.items = itemStep(cmd, dead, energy, a.prevButtons, a.throwCd, gear, a.prime);
  out.fired = triggerStep(a.cooldown, a.spin, cmd, carried, dead, gear.ammo.data(), out.weapon);
  return out;
}

uint8_t timerToTicks(float seconds) {
  if (!(seconds > 0.0f)) return 0;
  float n = std::ceil(seconds / kTick);
  return n >= 255.0f ? 255 : static_cast<uint8_t>(n);
}

float timerFromTicks(uint8_t ticks) {
  return ticks != 0 ? (static_cast<float>(ticks) - 0.5f) * kTick : 0.0f;
}

uint8_t spinToTicks(float spin) {
  if (!(spin > 0.0f)) return 0;
  float n = std::round(spin / kTick);
  return n >= 255.0f ? 255 : static_cast<uint8_t>(n);
}

float spinFromTicks(uint8_t ticks) {
  return static_cast<float>(ticks) * kTick;
}

uint8_t primeToTicks(const Prime& p) {
  if (!p.on) return 0;
  float n = p.hold > 0.0f ? std::round(p.hold / kTick) : 0.0f;
  return n >= 254.0f ? 255 : static_cast<uint8_t>(n + 1.0f);
}

Prime primeFromTicks(uint8_t ticks) {
  Prime p;
  if (ticks != 0) {
    p.on = true;
    p.hold = static_cast<float>(ticks - 1) * kTick;
  }
  return p;
}

}  // namespace vrel::arms
