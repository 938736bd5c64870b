#include "combat.h"

namespace vrel::combat {

const data::ProjectileData& projData(unsigned kind) {
  return data::projectile(kind);
}

float restitution(unsigned kind) {
  if (kind < kWeaponCount) return kind == Mortar ? 1.15f : 1.64f;
  if (kind < kKindCount) return 1.0f + data::kProjectiles[kind].elasticity;
  return 1.0f;
}

bool collidesWithOwner(unsigned kind) {
  // Straight shots leave the shooter for good; only lobbed kinds with a grace time
  // (grenades, mortar shells) can come back down on the one who fired them.
  return projData(kind).ownerGraceMs > 0;
}

float throwSpeed(float hold) {
  float x = 0.5f * hold;                        // 1 / kGrenadeMaxHold
  x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;  // NaN reads as no hold
  return kThrowMinSpeed + x * (kThrowMaxSpeed - kThrowMinSpeed);
}

Projectile launch(unsigned kind, uint32_t id, uint32_t owner, const sim::State& shooter,
                  float speedOverride, float age) {
  const data::ProjectileData& d = projData(kind);
  Vec3 dir = viewForward(shooter.yaw, shooter.pitch);
  float speed = speedOverride > 0.0f ? speedOverride : d.muzzleVelocity;
  if (d.kind == data::Grenade && speed == 0.0f) {
    // The speed whose 45-degree lob lands maxLevelFlightDist away on level ground.
    speed = std::sqrt(data::kGravity * d.maxLevelFlightDist);
  }
  Projectile p{};
  p.alive = true;
  p.id = id;
  p.kind = static_cast<uint8_t>(kind);
  p.owner = owner;
  p.age = age;
  p.acc = 0.0f;
  p.team = 0;
  p.pos = (shooter.pos + Vec3{0.0f, sim::kEyeHeight, 0.0f}) + dir * kMuzzleOffset;
  p.vel = shooter.vel * d.inheritedVelocityScale + dir * speed;
  return p;
}

bool segmentHitsBox(Vec3 a, Vec3 b, Vec3 feet, float width, float height, Vec3& hit) {
  // NaN fails every comparison of the slab test and would read as a hit.
  if (!std::isfinite(a.x + a.y + a.z + b.x + b.y + b.z)) return false;
  const float half = width * 0.5f;
  const float lo[3] = {feet.x - half, feet.y, feet.z - half};
  const float hi[3] = {feet.x + half, feet.y + height, feet.z + half};
  const float pa[3] = {a.x, a.y, a.z};
  const Vec3 d = b - a;
  const float pd[3] = {d.x, d.y, d.z};
  float t0 = 0.0f, t1 = 1.0f;
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(pd[i]) < 1e-9f) {
      if (pa[i] < lo[i] || pa[i] > hi[i]) return false;
      continue;
    }
    float ta = (lo[i] - pa[i]) / pd[i];
    float tb = (hi[i] - pa[i]) / pd[i];
    if (ta > tb) {
      float t = ta;
      ta = tb;
      tb = t;
    }
    t0 = ta > t0 ? ta : t0;
    t1 = tb < t1 ? tb : t1;
    if (t0 > t1) return false;
  }
  hit = a + d * t0;
  return true;
}

Blast radiusBlast(Vec3 center, float radius, float kick, float damageValue, Vec3 boxCentre,
                  float mass, float exposure) {
  Blast b;
  Vec3 o = boxCentre - center;
  float dist = length(o);
  if (!std::isfinite(dist)) return b;  // corrupt positions push nobody
  float d = dist - 1.0f;
  d = d > 1.0f ? d : 1.0f;    // closer than 2 m counts as 1 m
  if (d >= radius) return b;  // at or beyond the rim
  float f = (radius - d) / radius;
  b.hit = true;
  // o is deliberately not normalised: the push grows with |o| / d, which is close
  // to 1 except right at the centre.
  b.dv = o * (((f * kick) / d) / mass);
  b.damage = (damageValue * f) * exposure;
  return b;
}

float boxCentreHeight(unsigned armor) {
  return 0.5f * data::armor(armor).boxHeight;
}

}  // namespace vrel::combat
