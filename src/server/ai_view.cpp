/*
 * Holds the helpers that AI players share: skill rows per level, a small seeded random generator,
 * a per-tick snapshot of the living players outside pods, and flat-plane geometry, line-of-sight
 * and health-share helpers.
 */
#include "ai_view.h"

#include <algorithm>
#include <cmath>

#include "colliders.h"
#include "datablocks.h"
#include "gameworld.h"
#include "world.h"

namespace vrel::server::ai {

namespace {

// Row `level - 1`; higher levels react sooner, wander less, lead more and turn faster.
constexpr Skill kSkills[kMaxSkill] = {
    // reaction, aimError, leadShare, turnRate, range
    {0.90f, 0.110f, 0.30f, 0.10f, 90.0f},  {0.60f, 0.065f, 0.55f, 0.16f, 110.0f},
    {0.40f, 0.035f, 0.75f, 0.24f, 130.0f}, {0.25f, 0.018f, 0.90f, 0.34f, 150.0f},
    {0.15f, 0.008f, 1.00f, 0.50f, 170.0f},
};

constexpr float kPi = 3.14159265f;
constexpr float kLineStep = 12.0f;  // m between line-of-sight samples
constexpr int kLineSamples = 12;

}  // namespace

const Skill& skill(int level) {
  // Out-of-range levels take the nearest end row.
  return kSkills[std::clamp(level, kMinSkill, kMaxSkill) - 1];
}

// A zero state would stay zero under xorshift, so it is forced to 1; the four discarded draws
// spread nearby seeds apart.
Rng::Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
  if (s == 0) s = 1;
  for (int i = 0; i < 4; ++i) next();
}

uint32_t Rng::next() {
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return static_cast<uint32_t>((s * 0x2545F4914F6CDD1Dull) >> 32);
}

// The top 24 bits times 2^-24 give [0, 1), never 1.
float Rng::unit() {
  return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f);
}

float Rng::signedUnit() {
  return unit() * 2.0f - 1.0f;
}

void View::build(const GameWorld& w) {
  world = &w;
  tick = w.tick();
  players.clear();
  for (const auto& [id, p] : w.players()) {
    if (p.dead || p.st.pod) continue;
    Seen s;
    s.id = id;
    s.faction = p.faction;
    s.pos = p.st.pos;
    s.vel = p.st.vel;
    s.armor = p.st.armor;
    s.grounded = p.st.grounded;
    s.health = healthOf(p);
    players.push_back(s);
  }
}

const Seen* View::find(uint32_t id) const {
  // Binary search, so `players` must be in ascending id order.
  auto it = std::lower_bound(players.begin(), players.end(), id,
                             [](const Seen& s, uint32_t v) { return s.id < v; });
  return it != players.end() && it->id == id ? &*it : nullptr;
}

float flatDistance(Vec3 a, Vec3 b) {
  const float dx = b.x - a.x, dz = b.z - a.z;
  return std::sqrt(dx * dx + dz * dz);
}

float yawTowards(Vec3 from, Vec3 to) {
  // Yaw 0 faces -z; e.g. a target straight along -x gives atan2(1, 0) = pi/2.
  return std::atan2(-(to.x - from.x), -(to.z - from.z));
}

float angleDiff(float a, float b) {
  // Result lies in (-pi, pi]; e.g. a = 0.1, b = 6.2 gives 6.1 - 2pi = -0.18.
  float d = std::fmod(b - a, 2.0f * kPi);
  if (d > kPi) d -= 2.0f * kPi;
  if (d <= -kPi) d += 2.0f * kPi;
  return d;
}

bool clearLine(Vec3 a, Vec3 b) {
  const Vec3 d = b - a;
  const float len = length(d);
  // NaN fails this test too, so non-finite ends count as blocked.
  if (!(len < 1.0e5f)) return false;
  // E.g. 30 m gives n = 3, testing the points at 1/3 and 2/3; past 132 m the gaps grow beyond 12
  // m.
  const int n = std::clamp(static_cast<int>(len / kLineStep) + 1, 2, kLineSamples);
  Vec3 normal;
  // The ends themselves are where the two bodies stand: only the points between.
  for (int i = 1; i < n; ++i) {
    const Vec3 q = a + d * (static_cast<float>(i) / static_cast<float>(n));
    if (world::terrainHeight(q.x, q.z) > q.y) return false;
    if (world::pointInSolid(q, 0.0f, normal)) return false;
  }
  return true;
}

float healthOf(const Player& p) {
  if (p.dead) return 0.0f;
  const float m = data::armor(p.st.armor).maxDamage;
  return m > 0.0f ? std::clamp(1.0f - p.damage / m, 0.0f, 1.0f) : 0.0f;
}

}  // namespace vrel::server::ai
