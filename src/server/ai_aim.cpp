#include "ai_aim.h"

#include <algorithm>
#include <cmath>

#include "arms.h"
#include "classes.h"
#include "combat.h"
#include "datablocks.h"
#include "gameworld.h"
#include "sim.h"

namespace vrel::server::ai {

namespace {

constexpr float kQuarter = 0.78539816f;
constexpr int kErrTicks = 10;  // the aim's wander picks a new drift every 10 ticks

bool carries(const Player& p, unsigned w) {
  if (!(p.weapons & (1u << w))) return false;
  const int slot = classes::ammoSlot(w);
  return slot < 0 || p.gear.ammo[static_cast<size_t>(slot)] > 0;
}

Vec3 eyeOf(const Player& p) {
  return p.st.pos + Vec3{0.0f, sim::kEyeHeight, 0.0f};
}

// Where on the target to aim: the body's middle for bullets; near the feet for
// blast weapons against a grounded target, so that a near miss still bursts
// beside him.
Vec3 aimPoint(const Seen& t, unsigned weapon) {
  const data::ProjectileData& d = combat::projData(weapon);
  float up = combat::boxCentreHeight(t.armor);
  if (d.explosionRadius > 0.0f && t.grounded) up = d.kind == data::Grenade ? 0.2f : 0.5f;
  return t.pos + Vec3{0.0f, up, 0.0f};
}

float turnTowards(float from, float to, float rate) {
  const float d = angleDiff(from, to);
  if (std::fabs(d) <= rate) return to;
  return from + (d > 0.0f ? rate : -rate);
}

float wrap(float a) {
  return angleDiff(0.0f, a);
}

}  // namespace

bool leadDirection(Vec3 muzzle, Vec3 shooterVel, Vec3 target, Vec3 targetVel, unsigned kind,
                   float& yaw, float& pitch, float* flightTime, float speedOverride) {
  const data::ProjectileData& d = combat::projData(kind);
  const Vec3 inherit = shooterVel * d.inheritedVelocityScale;
  bool ok = true;
  float t = 0.0f;
  if (d.kind != data::Grenade) {
    const float muzzleSpeed = speedOverride > 0.0f ? speedOverride : d.muzzleVelocity;
    const float speed = muzzleSpeed > 1.0f ? muzzleSpeed : 1.0f;
    // The shot travels at speed along the view plus the inherited velocity: find
    // the time at which its reach equals the distance to the moved target.
    t = length(target - muzzle) / speed;
    for (int i = 0; i < 4; ++i) {
      const Vec3 rel = target + targetVel * t - muzzle - inherit * t;
      t = length(rel) / speed;
    }
    const Vec3 rel = target + targetVel * t - muzzle - inherit * t;
    yaw = std::atan2(-rel.x, -rel.z);
    pitch = std::atan2(rel.y, std::sqrt(rel.x * rel.x + rel.z * rel.z));
  } else {
    const float v = speedOverride > 0.0f      ? speedOverride
                    : d.muzzleVelocity > 0.0f ? d.muzzleVelocity
                                              : std::sqrt(data::kGravity * d.maxLevelFlightDist);
    const float g = data::kGravity;
    t = length(target - muzzle) / v;
    for (int i = 0; i < 4; ++i) {
      const Vec3 rel = target + targetVel * t - muzzle - inherit * t;
      const float dx = std::sqrt(rel.x * rel.x + rel.z * rel.z), h = rel.y;
      yaw = std::atan2(-rel.x, -rel.z);
      // The low arc: tan(pitch) = (v^2 - sqrt(v^4 - g (g dx^2 + 2 h v^2))) / (g dx).
      const float v2 = v * v;
      const float disc = v2 * v2 - g * (g * dx * dx + 2.0f * h * v2);
      if (dx < 0.5f) {
        pitch = h >= 0.0f ? 1.4f : -1.4f;
        t = 0.1f;
        break;
      }
      if (disc < 0.0f) {
        pitch = kQuarter;
        ok = false;
      } else {
        pitch = std::atan((v2 - std::sqrt(disc)) / (g * dx));
        ok = true;
      }
      t = dx / (v * std::cos(pitch));
    }
  }
  if (flightTime) *flightTime = t;
  return ok;
}

float throwHoldFor(float dist) {
  if (dist < kThrowMin || dist > kThrowMax) return -1.0f;
  // A little more than the least speed that reaches (v^2 = g d at 45 degrees),
  // so that the arc is a low one; the throw speed grows with the hold.
  const float v = std::sqrt(data::kGravity * dist) * 1.15f;
  const float span = combat::kThrowMaxSpeed - combat::kThrowMinSpeed;
  const float hold = (v - combat::kThrowMinSpeed) / span * combat::kGrenadeMaxHold;
  return std::clamp(hold, 0.0f, combat::kGrenadeMaxHold - arms::kTick);
}

bool throwAim(Vec3 eye, Vec3 shooterVel, Vec3 target, Vec3 targetVel, unsigned kind, float hold,
              float& yaw, float& pitch) {
  // A grenade hops on after it lands (each bounce gives back a small share of
  // the fall, the run along the ground is kept): land it that much short.
  const float speed = combat::throwSpeed(hold);
  float t = 0.0f;
  if (!leadDirection(eye, shooterVel, target, targetVel, kind, yaw, pitch, &t, speed)) return false;
  const float e = combat::restitution(kind) - 1.0f;
  const float run = speed * std::cos(pitch);
  const float fall = std::fabs(speed * std::sin(pitch) - data::kGravity * t);
  const float hops = run * (2.0f * e * fall / data::kGravity) / (1.0f - e);
  const Vec3 back{std::sin(yaw) * hops, 0.0f, std::cos(yaw) * hops};  // towards the thrower
  return leadDirection(eye, shooterVel, target + back, targetVel, kind, yaw, pitch, nullptr, speed);
}

uint8_t chooseWeapon(const Player& self, float dist, float below) {
  // Lobbed kinds for targets below or far, the disc at middle range, bullets
  // close in and far out; always something that has ammunition.
  if (below > 8.0f && dist > 25.0f && dist < 140.0f && carries(self, combat::Grenade))
    return combat::Grenade;
  if (dist > 70.0f && dist < 260.0f && carries(self, combat::Mortar)) return combat::Mortar;
  if (dist >= kDiscMinRange && dist < 70.0f && carries(self, combat::Disc)) return combat::Disc;
  if (dist >= kDiscMinRange && dist < 40.0f && carries(self, combat::Plasma)) return combat::Plasma;
  if (carries(self, combat::Chaingun)) return combat::Chaingun;
  if (carries(self, combat::Blaster)) return combat::Blaster;
  if (dist >= kDiscMinRange && carries(self, combat::Disc)) return combat::Disc;
  if (carries(self, combat::Plasma)) return combat::Plasma;
  return combat::Blaster;
}

void pickTarget(const View& view, const Player& self, const Skill& sk, AimState& st,
                bool provoked) {
  if (static_cast<int32_t>(view.tick - st.nextLook) < 0 && !provoked) {
    // Between looks the target is kept while he lives.
    if (st.target && !view.find(st.target)) {
      st.target = 0;
      st.visible = false;
    }
    return;
  }
  st.nextLook = view.tick + kLookTicks;
  const Vec3 eye = eyeOf(self);
  auto sees = [&](const Seen& o) {
    return clearLine(eye, o.pos + Vec3{0.0f, combat::boxCentreHeight(o.armor), 0.0f});
  };
  // Keep the current target while he stays in sight and in range.
  if (st.target) {
    const Seen* t = view.find(st.target);
    if (t && length(t->pos - self.st.pos) <= sk.range * 1.2f && sees(*t)) {
      st.visible = true;
      return;
    }
    st.target = 0;
    st.visible = false;
    st.seenTicks = 0;
  }
  // The nearest few enemies in range, nearest first, each checked for sight.
  constexpr int kCandidates = 3;
  const Seen* near[kCandidates] = {};
  float nearD[kCandidates] = {};
  const Seen* closest = nullptr;
  float closestD = 0.0f;
  for (const Seen& o : view.players) {
    if (o.faction == self.faction || o.id == self.id) continue;
    const float d = length(o.pos - self.st.pos);
    if (!closest || d < closestD) {
      closest = &o;
      closestD = d;
    }
    if (d > sk.range) continue;
    for (int i = 0; i < kCandidates; ++i) {
      if (!near[i] || d < nearD[i]) {
        for (int j = kCandidates - 1; j > i; --j) {
          near[j] = near[j - 1];
          nearD[j] = nearD[j - 1];
        }
        near[i] = &o;
        nearD[i] = d;
        break;
      }
    }
  }
  for (const Seen* o : near) {
    if (o && sees(*o)) {
      st.target = o->id;
      st.visible = true;
      st.seenTicks = 0;
      return;
    }
  }
  // Shot at by someone unseen: turn towards the nearest enemy to answer.
  if (provoked && closest && closestD < sk.range * 1.5f) {
    st.target = closest->id;
    st.visible = false;
    st.seenTicks = 0;
  }
}

AimOut aim(const View& view, const Player& self, const Skill& sk, AimState& st, Rng& rng,
           float moveYaw) {
  AimOut out;
  if (!st.viewSet) {
    st.yaw = self.st.yaw;
    st.pitch = self.st.pitch;
    st.viewSet = true;
  }
  // The wander: a drift towards a new random offset every few ticks.
  if (static_cast<int32_t>(view.tick - st.nextErr) >= 0) {
    st.nextErr = view.tick + kErrTicks;
    st.errYawTo = rng.signedUnit() * sk.aimError;
    st.errPitchTo = rng.signedUnit() * sk.aimError * 0.6f;
  }
  st.errYaw += (st.errYawTo - st.errYaw) * 0.25f;
  st.errPitch += (st.errPitchTo - st.errPitch) * 0.25f;

  float wantYaw = moveYaw, wantPitch = 0.0f;
  const Seen* t = st.target ? view.find(st.target) : nullptr;
  if (t) {
    const Vec3 eye = eyeOf(self);
    const float dist = length(t->pos - self.st.pos);
    const uint8_t weapon = chooseWeapon(self, dist, self.st.pos.y - t->pos.y);
    const Vec3 at = aimPoint(*t, weapon);
    // Airborne targets fall; the lead follows their motion only as far as the
    // skill reads it.
    const Vec3 tv = t->vel * sk.leadShare;
    float yaw = 0.0f, pitch = 0.0f;
    leadDirection(eye, self.st.vel, at, tv, weapon, yaw, pitch);
    // The muzzle sits 0.9 m ahead of the eye along the view: solve once more from there.
    const Vec3 muzzle = eye + viewForward(yaw, pitch) * combat::kMuzzleOffset;
    const bool reach = leadDirection(muzzle, self.st.vel, at, tv, weapon, yaw, pitch);
    wantYaw = yaw + st.errYaw;
    wantPitch = pitch + st.errPitch;
    out.weapon = weapon;
    out.engaged = st.visible;
    out.targetDist = dist;
    out.targetPos = t->pos;
    if (st.visible) ++st.seenTicks;
    const float onTarget = std::fabs(angleDiff(st.yaw, wantYaw)) + std::fabs(wantPitch - st.pitch);
    // Tolerance: about a body's width at the target's distance, never below the wander.
    const float tolerance = std::max(std::atan(1.2f / std::max(dist, 1.0f)), sk.aimError) * 1.5f;
    const bool ready = static_cast<float>(st.seenTicks) * sim::kTickDt >= sk.reaction;
    const bool spinning = weapon == combat::Chaingun && onTarget < tolerance * 4.0f;
    out.fire = st.visible && ready && reach && (onTarget < tolerance || spinning) &&
               dist <= sk.range * 1.2f;
  } else {
    out.weapon = chooseWeapon(self, 30.0f, 0.0f);
  }
  st.yaw = wrap(turnTowards(st.yaw, wrap(wantYaw), sk.turnRate));
  const float dp = wantPitch - st.pitch;
  st.pitch += std::clamp(dp, -sk.turnRate, sk.turnRate);
  st.pitch = std::clamp(st.pitch, -1.5f, 1.5f);
  out.yaw = st.yaw;
  out.pitch = st.pitch;
  return out;
}

}  // namespace vrel::server::ai
