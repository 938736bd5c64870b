/*
 * Implements the out-of-line parts of the movement step: the wire flag mask in both directions,
 * the armour's energy cap, the real-world step, the collider that step uses, and input sanitizing.
 * step() binds stepOn to world::terrainHeight and a WorldBoxes. stepOn calls sanitize once at the
 * start, WorldBoxes::fine once per tick to choose the substep count, and WorldBoxes::operator()
 * after every substep.
 */
#include "sim.h"

#include "colliders.h"
#include "props.h"
#include "world.h"

namespace vrel::sim {

// If the world's size changes without kBound, the build fails here instead of letting clampCoord
// and sanitize clamp bodies to a stale edge.
static_assert(detail::kBound == world::kHalfExtent - 2.0f, "bodies stay 2 m inside the world");

uint16_t packFlags(const State& s) {
  uint16_t f = 0;
  if (s.grounded) f |= FlagGrounded;
  if (s.jetting) f |= FlagJetting;
  if (s.hadContact) f |= FlagHadContact;
  if (s.atRest) f |= FlagAtRest;
  if (s.burning) f |= FlagBurning;
  if (s.pod) f |= FlagPod;
  if (s.energyPack) f |= FlagEnergyPack;
  return f;
}

void unpackFlags(State& s, uint16_t flags) {
  s.grounded = (flags & FlagGrounded) != 0;
  s.jetting = (flags & FlagJetting) != 0;
  s.hadContact = (flags & FlagHadContact) != 0;
  s.atRest = (flags & FlagAtRest) != 0;
  s.burning = (flags & FlagBurning) != 0;
  s.pod = (flags & FlagPod) != 0;
  s.energyPack = (flags & FlagEnergyPack) != 0;
}

float maxEnergy(const State& s) {
  return data::armor(s.armor).maxEnergy;
}

void step(State& s, const Cmd& c) {
  stepOn(s, c, world::terrainHeight, detail::WorldBoxes{});
}

namespace detail {

int WorldBoxes::operator()(Vec3& p, Vec3* normals, int max) const {
  int n = world::pushOutOfBoxes(p, normals, max);
  // Props get only the normal slots the boxes left, written after the box normals. With max 4 and
  // three box normals, props can add one; if the boxes filled all four, props are not queried and
  // do not push at all.
  if (n < max) n += world::PropSet::get().pushOut(p, normals + n, max - n);
  return n;
}

bool WorldBoxes::fine(const Vec3& p) const {
  const world::PropSet& props = world::PropSet::get();
  return !props.empty() && props.anyNear(p, 4.0f);
}

// Finite values in their playable range stay bit-identical; only garbage changes.
static float bounded(float v, float limit, float fallback) {
  // The finiteness test is needed because clampf passes NaN through: both of its comparisons are
  // false, so it returns v unchanged.
  if (!std::isfinite(v)) return fallback;
  return clampf(v, -limit, limit);
}

void sanitize(State& s) {
  s.pos.x = bounded(s.pos.x, kBound, 0.0f);
  s.pos.z = bounded(s.pos.z, kBound, 0.0f);
  // Height gets its own, much wider limit than the horizontal square.
  s.pos.y = bounded(s.pos.y, kMaxHeight, 0.0f);
  s.vel.x = bounded(s.vel.x, kMaxSpeed, 0.0f);
  s.vel.y = bounded(s.vel.y, kMaxSpeed, 0.0f);
  s.vel.z = bounded(s.vel.z, kMaxSpeed, 0.0f);
  // Finite energy is left alone here; stepOn caps it at the armour's maximum after regeneration.
  if (!std::isfinite(s.energy)) s.energy = 0.0f;
  // Grip is a share; a wild one would scale the ground force to infinity.
  s.traction = std::isfinite(s.traction) ? clampf(s.traction, 0.0f, 1.0f) : 0.0f;
  // A unit normal never has a component beyond 1; the margin keeps rounding safe.
  if (!(std::fabs(s.groundN.x) <= 2.0f && std::fabs(s.groundN.y) <= 2.0f &&
        std::fabs(s.groundN.z) <= 2.0f)) {
    // The test is written negated so that a NaN component, which fails every comparison, also
    // resets the normal. For example, {NaN, 1, 0} becomes straight up.
    s.groundN = Vec3{0.0f, 1.0f, 0.0f};
  }
}

}  // namespace detail

}  // namespace vrel::sim
