#pragma once
// One deterministic 32 ms step of a player's body: armour-driven running, jumping and
// jets, traction, and collision against the terrain, the base boxes and the props in
// short substeps. Client prediction, server authority and the editor's walk mode all
// run this same code; every comparison and the order of every float operation below
// is part of the result, so keep edits bit-exact.
#include <cmath>
#include <cstdint>

#include "datablocks.h"
#include "math.h"

namespace vrel::sim {

inline constexpr int kTickMs = 32;
inline constexpr int kTickRate = 31;       // ticks per second, rounded (31.25 exactly)
inline constexpr float kTickDt = 0.032f;   // s
inline constexpr float kEyeHeight = 1.7f;  // m above the feet

// Bits of Cmd::buttons. Only BtnJet and BtnJump matter to the movement step.
enum Buttons : uint32_t {
  BtnFire1 = 1,
  BtnFire2 = 2,
  BtnJet = 4,
  BtnJump = 8,
  BtnGrenade = 16,
  BtnKit = 32,
  BtnPack = 64,
};

// One tick of a player's input.
struct Cmd {
  uint32_t seq = 0;      // command sequence number
  uint32_t buttons = 0;  // Buttons bits
  int8_t moveX = 0;      // strafe, -127..127, positive right
  int8_t moveZ = 0;      // forward, -127..127, positive forward
  float yaw = 0.0f;      // view yaw, radians
  float pitch = 0.0f;    // view pitch, radians, positive up
  uint8_t weapon = 0;    // selected weapon
  uint32_t loadout = 0;  // packed loadout request, 0 for none
  uint16_t spawn = 0;    // spawn request
};

// A player's simulated body. Everything the step needs between ticks lives here.
struct State {
  Vec3 pos{};        // feet
  Vec3 vel{};        // m/s
  float yaw = 0.0f;  // last applied view angles
  float pitch = 0.0f;
  float energy = 60.0f;   // jet energy
  uint8_t armor = 0;      // row of data::kArmors; larger values act as light
  bool grounded = false;  // had contact in the last step
  bool jetting = false;
  bool energyPack = false;         // doubles regeneration
  bool burning = false;            // carried for the game, not read by the step
  bool pod = false;                // carried for the game, not read by the step
  float impact = 0.0f;             // hardest into-surface speed above the damage threshold
  uint8_t ticksSinceContact = 0;   // since the last walkable contact, saturates at 255
  uint8_t landLock = 0;            // ticks of no jumping left after a hard landing
  bool hadContact = false;         // same as grounded, kept separately
  bool atRest = false;             // ground speed reached the wanted speed
  float traction = 0.0f;           // 0..1 grip built up by contacts
  Vec3 groundN{0.0f, 1.0f, 0.0f};  // normal of the last walkable surface
};

// 16-bit mask of a State's booleans on the wire.
enum StateFlags : uint16_t {
  FlagGrounded = 1,
  FlagJetting = 2,
  FlagHadContact = 4,
  FlagAtRest = 8,
  FlagBurning = 16,
  FlagPod = 32,
  FlagEnergyPack = 64,
};

// The seven booleans of s as StateFlags bits, and back (other bits are ignored).
uint16_t packFlags(const State& s);
void unpackFlags(State& s, uint16_t flags);

// data::armor(s.armor).maxEnergy.
float maxEnergy(const State& s);

// One tick against the real world: the terrain, base boxes and props.
void step(State& s, const Cmd& c);

namespace detail {

inline constexpr float kNormalEps = 0.5f;         // m, sampling distance of surfaceNormal
inline constexpr float kSubStep = 0.25f;          // m, longest horizontal substep
inline constexpr float kMaxSlopeTan = 4.7f;       // steepest rise climbable per substep length
inline constexpr float kSnapUp = 0.05f;           // m allowed on top of that rise
inline constexpr float kBound = 6062.101f;        // world::kHalfExtent - 2: bodies stay inside
inline constexpr float kPitchLimit = 1.5358897f;  // 88 degrees
inline constexpr int kMaxSteps = 32;              // substeps of an ordinary tick
inline constexpr int kMaxFineSteps = 48;          // substeps near a prop
inline constexpr int kMaxContacts = 8;            // contact normals kept per tick
// Hostile or corrupt states are brought into this range before stepping; no body
// gets anywhere near it in play, and it keeps every sum finite.
inline constexpr float kMaxSpeed = 10000.0f;    // m/s per axis
inline constexpr float kMaxHeight = 100000.0f;  // m

// The real world's collider: base boxes first, then props.
struct WorldBoxes {
  // Pushes the body with feet at p out of the solids; writes up to max normals
  // (boxes first) and returns how many.
  int operator()(Vec3& p, Vec3* normals, int max) const;
  // True when p is within 4 m of a prop's bounds, where the step samples finer.
  bool fine(const Vec3& p) const;
};

// Ground normal at (x, z) from central differences 0.5 m either way; the four
// samples are taken in the written order.
template <class Ground>
Vec3 surfaceNormal(Ground&& h, float x, float z) {
  float hl = h(x - kNormalEps, z);
  float hr = h(x + kNormalEps, z);
  float hb = h(x, z - kNormalEps);
  float hf = h(x, z + kNormalEps);
  return normalize(Vec3{hl - hr, 1.0f, hb - hf});
}

inline float clampf(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// A horizontal coordinate in the square. NaN goes to the low edge so that no
// world query ever sees one.
inline float clampCoord(float v) {
  return v > -kBound ? (v < kBound ? v : kBound) : -kBound;
}

// A substep count ceil(v) in [1, hi]; NaN counts as 1.
inline int stepCount(float v, int hi) {
  float c = std::ceil(v);
  if (c >= static_cast<float>(hi)) return hi;
  if (c >= 1.0f) return static_cast<int>(c);
  return 1;
}

// Replaces what no honest state can hold (NaN, infinities, values far outside the
// world) so the step stays finite and bounded. Identity for every playable state.
void sanitize(State& s);

}  // namespace detail

using detail::surfaceNormal;

// The step itself, generic over the ground h(x, z) -> height and the collider
// (boxes(p, normals, max) -> count, boxes.fine(p)).
template <class Ground, class Boxes>
void stepOn(State& s, const Cmd& c, Ground&& h, Boxes&& boxes) {
  using detail::clampf;
  detail::sanitize(s);
  const data::Armor& a = data::armor(s.armor);

  // 1. Reset and view.
  float yaw = std::isfinite(c.yaw) ? c.yaw : 0.0f;
  float pitch = std::isfinite(c.pitch) ? c.pitch : 0.0f;
  s.impact = 0.0f;
  s.yaw = yaw;
  s.pitch = clampf(pitch, -detail::kPitchLimit, detail::kPitchLimit);
  float sy, cy;
  ::sincosf(yaw, &sy, &cy);
  const Vec3 f{-sy, 0.0f, -cy};
  const Vec3 r{cy, 0.0f, -sy};

  // 2. Wanted ground speeds, the diagonal capped at the larger axis speed.
  float mz = static_cast<float>(c.moveZ) / 127.0f;
  float mx = static_cast<float>(c.moveX) / 127.0f;
  float fwdMax = mz > 0.0f ? a.maxForward : a.maxBackward;
  float fwd = mz * fwdMax;
  float side = mx * a.maxSide;
  float cap = a.maxSide > fwdMax ? a.maxSide : fwdMax;
  float len = std::sqrt(fwd * fwd + side * side);
  if (len > cap) {
    float k = cap / len;
    fwd = fwd * k;
    side = side * k;
  }

  // 3. Wish direction.
  Vec3 w = r * mx + f * mz;
  float wl = length(w);
  if (wl > 0.01f) {
    w = w * (1.0f / wl);
  } else {
    w = Vec3{0.0f, 0.0f, 0.0f};
  }

  // 4. Jump off the remembered ground normal.
  if ((c.buttons & BtnJump) && s.ticksSinceContact <= data::kJumpWindowTicks - 1 &&
      s.landLock == 0) {
    float jy = s.groundN.y * a.jumpImpulse;
    float jx = 0.0f, jz = 0.0f;
    if (wl >= 0.01f) {
      float k = dot(s.groundN, w);
      if (k > 0.0f) {
        jx = w.x * (k * a.jumpImpulse);
        jz = w.z * (k * a.jumpImpulse);
      }
    }
    s.vel = s.vel + Vec3{jx, jy, jz} * (1.0f / a.mass);
    s.ticksSinceContact = data::kJumpWindowTicks;
  }
  const Vec3 vel1 = s.vel;

  // 5. Jets: mostly up, with a side share that fades as forward speed builds.
  Vec3 thrust{0.0f, 0.0f, 0.0f};
  bool thrusting = false;
  if (!(c.buttons & BtnJet)) {
    s.jetting = false;
  } else if (s.jetting) {
    if (s.energy <= a.minJetEnergy) {
      s.jetting = false;
    } else {
      thrusting = true;
    }
  } else if (s.energy > data::kJetStartEnergy) {
    s.jetting = true;
    thrusting = true;
  }
  if (thrusting) {
    float sideShare = 0.0f;
    float up = 1.0f;
    if (s.ticksSinceContact > data::kJumpWindowTicks && wl >= 0.01f) {
      float vf = dot(s.vel, w);
      float factor;
      if (vf > a.maxJetForwardVelocity) {
        factor = 0.0f;
      } else if (vf < 0.0f) {
        factor = 1.0f;
      } else {
        factor = 1.0f - vf / a.maxJetForwardVelocity;
      }
      sideShare = a.maxJetSideForceFactor < factor ? a.maxJetSideForceFactor : factor;
      up = 1.0f - sideShare;
    }
    Vec3 d = w * sideShare + Vec3{0.0f, 1.0f, 0.0f} * up;
    thrust = (d * (a.jetForce / a.mass)) * kTickDt;
    s.energy -= a.jetDrain;
  }

  // 6. Energy comes back every tick, jetting or not.
  float regen = s.energyPack ? data::kEnergyRegenPerTick * data::kEnergyPackRegenScale
                             : data::kEnergyRegenPerTick;
  float e = s.energy + regen;
  s.energy = e < a.maxEnergy ? e : a.maxEnergy;

  // 7. Gravity and thrust.
  s.vel.x = thrust.x + s.vel.x;
  s.vel.z = thrust.z + s.vel.z;
  s.vel.y = (s.vel.y - data::kGravity * kTickDt) + thrust.y;

  // 8. Ground control pulls the horizontal velocity towards the wanted one.
  if (s.hadContact) {
    Vec3 t = r * side + f * fwd;
    float grip = a.groundTraction * s.traction;
    if (grip > 1.0f) grip = 1.0f;
    float maxDv = ((grip * a.groundForce) / a.mass) * kTickDt;
    float dx = t.x - s.vel.x;
    float dz = t.z - s.vel.z;
    float dl = std::sqrt(dx * dx + dz * dz);
    if (maxDv >= dl) {
      s.atRest = true;
      s.vel.x = t.x;
      s.vel.z = t.z;
    } else {
      s.atRest = false;
      s.vel.x += dx * (maxDv / dl);
      s.vel.z += dz * (maxDv / dl);
    }
  } else {
    s.atRest = false;
  }
  const Vec3 vel2 = s.vel;

  // 9. Trapezoidal displacement, split into substeps of at most a quarter metre
  // (finer near props, whose triangles are thin).
  Vec3 disp = (vel1 + vel2) * 0.016f;
  float hl = std::sqrt(disp.x * disp.x + disp.z * disp.z);
  int steps = detail::stepCount(hl * (1.0f / detail::kSubStep), detail::kMaxSteps);
  if (boxes.fine(s.pos)) {
    int all = detail::stepCount(length(disp) * (1.0f / detail::kSubStep), detail::kMaxFineSteps);
    steps = all > steps ? all : steps;
  }
  float fsteps = static_cast<float>(steps);
  Vec3 sd = disp * (1.0f / fsteps);
  float hstep = hl / fsteps;

  // 10. Substeps.
  bool blocked = false;
  Vec3 steepN{0.0f, 0.0f, 0.0f};
  Vec3 contacts[detail::kMaxContacts];
  int nContacts = 0;
  for (int i = 0; i < steps; ++i) {
    Vec3 p = s.pos + Vec3{blocked ? 0.0f : sd.x, sd.y, blocked ? 0.0f : sd.z};
    p.x = detail::clampCoord(p.x);
    p.z = detail::clampCoord(p.z);
    float g = h(p.x, p.z);
    bool under = g > p.y;
    if (under) {
      float g0 = h(s.pos.x, s.pos.z);
      float rise = g - g0;
      if (!blocked && rise > hstep * detail::kMaxSlopeTan + detail::kSnapUp) {
        // Too steep: stay put horizontally for the rest of the tick.
        steepN = surfaceNormal(h, p.x, p.z);
        float y = s.pos.y + sd.y;
        p = Vec3{s.pos.x, g0 > y ? g0 : y, s.pos.z};
        blocked = true;
      } else {
        p.y = g;
      }
    }
    s.pos = p;
    Vec3 normals[4];
    int n = boxes(s.pos, normals, 4);
    for (int k = 0; k < n && nContacts < detail::kMaxContacts; ++k)
      contacts[nContacts++] = normals[k];
    if (under && n > 0) s.pos.y = h(s.pos.x, s.pos.z);
  }

  // 11. Contact response.
  bool touched = false;
  float accum = 0.0f;
  auto touch = [&](Vec3 n) {
    touched = true;
    float d = dot(n, s.vel);
    if (d >= 0.0f) return;
    if (n.y > a.jumpSurfaceMinDot && (n.y > s.groundN.y || s.ticksSinceContact > 1)) {
      s.groundN = n;
      s.ticksSinceContact = 0;
    }
    if (-d > a.minDamageSpeed) {
      s.impact = -d > s.impact ? -d : s.impact;
      s.landLock = data::kLandingLockTicks;
    }
    s.vel = s.vel + n * (data::kContactPush - d);
    accum += data::kSurfaceFriction;
    // Rest residue (gravity leaking through the push) is cut so a standing body
    // stays exactly still.
    if (s.atRest && length(s.vel) < 0.60075f) s.vel = Vec3{0.0f, 0.0f, 0.0f};
  };
  if (blocked) touch(steepN);
  for (int i = 0; i < nContacts; ++i) touch(contacts[i]);
  float prev = data::kTractionDecay * s.traction;
  if (prev < 0.1f) prev = 0.0f;
  float g = h(s.pos.x, s.pos.z);
  if (s.pos.y <= g) {
    s.pos.y = g;
    touch(surfaceNormal(h, s.pos.x, s.pos.z));
  }

  // 12. Finish.
  s.hadContact = touched;
  s.grounded = touched;
  float tr = prev > accum ? prev : accum;
  s.traction = tr < 1.0f ? tr : 1.0f;
  if (s.ticksSinceContact != 255) ++s.ticksSinceContact;
  if (s.landLock != 0) --s.landLock;
}

}  // namespace vrel::sim
