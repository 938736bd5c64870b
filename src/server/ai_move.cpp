#include "ai_move.h"

#include <algorithm>
#include <cmath>

#include "colliders.h"
#include "datablocks.h"
#include "gameworld.h"
#include "sim.h"
#include "world.h"

namespace vrel::server::ai {

namespace {

constexpr float kPi = 3.14159265f;
constexpr int kProbeTicks = 4;       // look ahead every 4 ticks
constexpr float kProbeAhead = 1.6f;  // m ahead of the feet
constexpr float kRidgeAhead = 7.0f;  // m ahead where the ground is compared
constexpr float kRidgeRise = 2.2f;   // m of rise there worth a jet
constexpr float kProgress = 0.75f;   // m nearer that counts as progress
constexpr int kMaxStalls = 24;       // progress checks without progress counted at most

bool solidAt(Vec3 feet, float yaw, float ahead, float up) {
  const Vec3 q{feet.x - std::sin(yaw) * ahead, feet.y + up, feet.z - std::cos(yaw) * ahead};
  Vec3 n;
  return world::pointInSolid(q, 0.45f, n);
}

}  // namespace

void stickFor(float viewYaw, float moveYaw, float speed, int8_t& moveX, int8_t& moveZ) {
  const float a = moveYaw - viewYaw;
  const float s = std::clamp(speed, 0.0f, 1.0f) * 127.0f;
  moveZ = static_cast<int8_t>(std::lround(std::clamp(std::cos(a) * s, -127.0f, 127.0f)));
  moveX = static_cast<int8_t>(std::lround(std::clamp(-std::sin(a) * s, -127.0f, 127.0f)));
}

MoveOut steer(const Player& self, const MoveOrder& order, MoveState& st, Rng& rng, uint32_t tick) {
  MoveOut out;
  const sim::State& s = self.st;
  const float maxE = data::armor(s.armor).maxEnergy;
  const bool airborne = s.ticksSinceContact > 8;

  // A hard landing hurts: brake with pure upward thrust (no stick, so the jets
  // give no side share) while the energy lasts.
  if (airborne && s.vel.y < kHardFall && s.energy > 2.0f) {
    st.braking = true;
    st.hopping = false;
    out.buttons |= sim::BtnJet;
    return out;
  }
  st.braking = false;

  float dist = 0.0f, heading = order.headingYaw;
  if (order.heading) {
    out.speed = 1.0f;
  } else {
    dist = flatDistance(s.pos, order.target);
    heading = yawTowards(s.pos, order.target);
    if (!st.hasTarget || flatDistance(st.lastTarget, order.target) > 3.0f) {
      st.hasTarget = true;
      st.lastTarget = order.target;
      st.bestDist = dist;
      st.stalls = 0;
    }
    if (dist <= order.arrive) {
      st.bestDist = dist;
      st.stalls = 0;
      st.detourTicks = 0;
      st.hopping = false;
      return out;  // there: stand still
    }
    // Slow down on the last metres so that ground friction stops us on the spot.
    out.speed = std::clamp(dist / 4.0f, 0.25f, 1.0f);
  }

  // Progress: nearer the target (or, along a heading, moved at all) since the
  // last check. Each check without it escalates: climb, then sidestep to
  // alternate sides, wider each time, now and then turning back a while. A
  // detour is never judged by the distance it loses on purpose: when it ends,
  // the distance it left off at is where progress is measured from.
  if (static_cast<int32_t>(tick - st.nextCheck) >= 0) {
    st.nextCheck = tick + kCheckTicks;
    const bool detouring = st.detourTicks > 0;
    bool progress;
    if (order.heading) {
      progress = flatDistance(s.pos, st.lastCheckPos) > 1.0f;
    } else {
      progress = dist < st.bestDist - kProgress;
      if (progress || detouring) st.bestDist = dist;
    }
    st.lastCheckPos = s.pos;
    if (progress) {
      st.stalls = 0;
    } else if (!detouring) {
      st.stalls = std::min(st.stalls + 1, kMaxStalls);
      if (st.stalls == 2) {
        st.climbTicks = 24;
      } else if (st.stalls >= 3) {
        const int tries = st.stalls - 3;
        const float wide = std::min(1.0f + 0.25f * static_cast<float>(tries / 2), 2.2f);
        st.detourYaw = heading + static_cast<float>(st.detourSide) * (wide + 0.3f * rng.unit());
        if (tries % 5 == 4) st.detourYaw = heading + kPi + 0.4f * rng.signedUnit();
        st.detourSide = -st.detourSide;
        st.detourTicks = 20 + static_cast<int>(rng.unit() * 16.0f) + 4 * std::min(tries, 6);
        st.climbTicks = 12;
      }
    }
  }

  float moveYaw = heading;
  if (st.detourTicks > 0) {
    --st.detourTicks;
    moveYaw = st.detourYaw;
    out.speed = 1.0f;
  } else if (static_cast<int32_t>(tick - st.nextProbe) >= 0) {
    // Look ahead: a solid at knee height is a wall or a structure's side. Jet
    // over it when the space above it is clear, else turn to a clear side.
    st.nextProbe = tick + kProbeTicks;
    if (solidAt(s.pos, moveYaw, kProbeAhead, 0.9f)) {
      if (!solidAt(s.pos, moveYaw, kProbeAhead, 3.4f) && !solidAt(s.pos, moveYaw, 0.0f, 3.4f)) {
        st.climbTicks = std::max(st.climbTicks, 14);
      } else {
        for (float turn : {0.8f, 1.6f, 2.4f}) {
          const float side = static_cast<float>(st.detourSide) * turn;
          if (!solidAt(s.pos, moveYaw + side, kProbeAhead + 0.5f, 0.9f)) {
            st.detourYaw = moveYaw + side;
            st.detourTicks = 10;
            break;
          }
          if (!solidAt(s.pos, moveYaw - side, kProbeAhead + 0.5f, 0.9f)) {
            st.detourYaw = moveYaw - side;
            st.detourTicks = 10;
            break;
          }
        }
        if (st.detourTicks > 0) moveYaw = st.detourYaw;
      }
    } else if (!airborne) {
      // A ridge ahead: the ground a few metres on stands well above the feet.
      const float ax = s.pos.x - std::sin(moveYaw) * kRidgeAhead;
      const float az = s.pos.z - std::cos(moveYaw) * kRidgeAhead;
      if (world::terrainHeight(ax, az) - s.pos.y > kRidgeRise)
        st.climbTicks = std::max(st.climbTicks, 12);
    }
  }

  // Jets: for climbing while the energy stays above the landing reserve, and
  // in long hops across open ground when the tank is full.
  const float reserve = kEnergyReserve * maxE;
  bool jet = false;
  if (st.climbTicks > 0) {
    --st.climbTicks;
    if (s.energy > reserve) {
      jet = true;
      if (!airborne) out.buttons |= sim::BtnJump;
    }
  }
  const float travel = order.heading ? 0.0f : dist;
  if (!st.hopping && !order.noHops && !airborne && travel > kHopDistance &&
      s.energy >= 0.95f * maxE) {
    st.hopping = true;
    out.buttons |= sim::BtnJump;
  }
  if (st.hopping) {
    if (s.energy > 0.5f * maxE && travel > 20.0f)
      jet = true;
    else
      st.hopping = false;
  }
  if (jet) out.buttons |= sim::BtnJet;
  out.moving = true;
  out.yaw = moveYaw;
  return out;
}

}  // namespace vrel::server::ai
