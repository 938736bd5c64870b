#pragma once
// A player's weapon and item timers, advanced once per input command: the trigger
// (wind-up, cooldown, ammunition) and the items (grenade priming and throw, repair
// kits, the shield switch). The game server decides with these functions and the
// client predicts its own player with the very same ones, so a shot or a throw
// happens on the same command on both sides.
#include <cstdint>

#include "loadout.h"
#include "sim.h"

namespace vrel::arms {

inline constexpr float kTick = 0.032f;           // s, one command
inline constexpr float kThrowCooldown = 0.5f;    // s after a throw before priming again
inline constexpr float kRepairCooldown = 0.1f;   // s between repair-tool pulses
inline constexpr float kShieldMinEnergy = 4.0f;  // energy needed to switch the shield on

// Grenade priming: on while the grenade button is held, hold = seconds held so far.
struct Prime {
  bool on = false;
  float hold = 0.0f;
};

// Everything the two steps keep between commands.
struct Arms {
  float cooldown = 0.0f;     // s until the weapon may fire
  float spin = 0.0f;         // s the trigger has been held (wind-up)
  uint32_t prevButtons = 0;  // buttons of the previous command, for press detection
  float throwCd = 0.0f;      // s until a grenade may be primed again
  Prime prime;
};

// What one item step did.
struct ItemEvents {
  bool thrown = false;   // a grenade left the hand
  uint8_t kind = 0;      // its projectile kind (8 hand grenade, 9 concussion)
  float heldFor = 0.0f;  // s it was primed: sets throw speed and fuse age
  bool kitUsed = false;  // one repair kit was used
  bool shieldToggled = false;
};

// The weapon slot actually used: min(requested, 7), or the lowest carried slot when
// that one is not carried (the requested slot when nothing is carried).
uint8_t selectWeapon(uint8_t requested, uint8_t carried);

// One tick of the trigger. Advances cooldown and spin; on a shot it takes one round
// from ammo (six counters by ammunition slot) and starts the weapon's cooldown.
// weapon reports the slot used. True = a projectile of kind `weapon` is launched.
bool triggerStep(float& cooldown, float& spin, const sim::Cmd& cmd, uint8_t carried, bool dead,
                 uint8_t* ammo, uint8_t& weapon);

// One tick of grenades, kits and the shield pack. energy is the player's jet energy
// after this tick's movement (the shield needs kShieldMinEnergy to switch on).
ItemEvents itemStep(const sim::Cmd& cmd, bool dead, float energy, uint32_t& prevButtons,
                    float& throwCd, loadout::Gear& gear, Prime& prime);

// Both steps on an Arms record, items first as the game runs them.
struct StepOut {
  bool fired = false;
  uint8_t weapon = 0;
  ItemEvents items;
};
StepOut step(Arms& a, const sim::Cmd& cmd, uint8_t carried, bool dead, float energy,
             loadout::Gear& gear);

// The timers travel as whole ticks (one byte each). A remaining time t > 0 is sent
// as ceil(t / tick) and read back as the middle of that tick, so the receiver's
// countdown ends on the same command as the sender's.
uint8_t timerToTicks(float seconds);
float timerFromTicks(uint8_t ticks);
// Wind-up is a whole number of ticks held.
uint8_t spinToTicks(float spin);
float spinFromTicks(uint8_t ticks);
// 0 = not priming; n = priming for n - 1 ticks.
uint8_t primeToTicks(const Prime& p);
Prime primeFromTicks(uint8_t ticks);

}  // namespace vrel::arms
