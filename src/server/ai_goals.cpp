#include "ai_goals.h"

#include <cmath>

#include "capture.h"
#include "classes.h"
#include "colliders.h"
#include "gameworld.h"
#include "structures.h"
#include "world.h"

namespace vrel::server::ai {

namespace {

float dist2Flat(Vec3 a, float x, float z) {
  const float dx = a.x - x, dz = a.z - z;
  return dx * dx + dz * dz;
}

bool usableStation(const GameWorld& w, const world::Structure& s, world::Faction f) {
  return s.kind == world::Station && static_cast<size_t>(s.base) < w.owners().size() &&
         w.owners()[static_cast<size_t>(s.base)] == f && w.condition(s.id) == Working &&
         w.powered(s.base);
}

}  // namespace

bool needsRestock(const Player& self) {
  if (healthOf(self) < kLowHealth && self.gear.kits == 0) return true;
  // Out of every ammunition the carried weapons use (the blaster needs none,
  // but alone it is a poor weapon).
  int withAmmo = 0, usesAmmo = 0;
  for (unsigned w = 0; w < 7; ++w) {
    if (!(self.weapons & (1u << w))) continue;
    const int slot = classes::ammoSlot(w);
    if (slot < 0) continue;
    ++usesAmmo;
    if (self.gear.ammo[static_cast<size_t>(slot)] > 2) ++withAmmo;
  }
  return usesAmmo > 0 && withAmmo == 0;
}

Vec3 terminalSpot(int base, Vec3 from) {
  const auto& bases = world::WorldMap::get().bases();
  if (base < 0 || static_cast<size_t>(base) >= bases.size()) return from;
  const world::Base& b = bases[static_cast<size_t>(base)];
  float dx = from.x - b.x, dz = from.z - b.z;
  const float len = std::sqrt(dx * dx + dz * dz);
  if (len > 0.01f) {
    dx /= len;
    dz /= len;
  } else {
    dx = 0.0f;
    dz = 1.0f;
  }
  // Rings inside the capture circle, nearest the marker first; on each ring the
  // side facing the approach first, then turning away from it.
  Vec3 normal;
  for (float r : {3.2f, 4.6f, 6.0f, 6.7f}) {
    for (float turn : {0.0f, 0.6f, -0.6f, 1.2f, -1.2f, 2.0f, -2.0f, 3.14f}) {
      const float c = std::cos(turn), s = std::sin(turn);
      const float ux = dx * c - dz * s, uz = dx * s + dz * c;
      const Vec3 p{b.x + ux * r, b.padY, b.z + uz * r};
      if (!world::pointInSolid(p + Vec3{0.0f, 1.0f, 0.0f}, world::kPlayerRadius, normal)) return p;
    }
  }
  return Vec3{b.x + dx * 4.0f, b.padY, b.z + dz * 4.0f};
}

Vec3 stationSpot(int station) {
  const auto& sts = world::structures();
  if (station < 0 || static_cast<size_t>(station) >= sts.size()) return Vec3{};
  const world::Structure& s = sts[static_cast<size_t>(station)];
  const world::Base& b = world::WorldMap::get().bases()[static_cast<size_t>(s.base)];
  float dx = b.x - s.pos.x, dz = b.z - s.pos.z;
  const float len = std::sqrt(dx * dx + dz * dz);
  if (len > 0.01f) {
    dx /= len;
    dz /= len;
  }
  // The station's front opens towards its base; stand just inside its reach.
  return Vec3{s.pos.x + dx * 1.4f, s.pos.y, s.pos.z + dz * 1.4f};
}

Goal chooseGoal(const View& view, const Player& self, const Goal& previous, uint8_t wantWeapons) {
  const GameWorld& w = *view.world;
  const world::WorldMap& map = world::WorldMap::get();
  const auto& bases = map.bases();
  const auto& owners = w.owners();
  const world::Faction f = self.faction;
  const Vec3 at = self.st.pos;

  // Restock first: a player without ammunition or health is no use anywhere.
  // A player without his class's weapons (a respawn hands out the default set)
  // fetches them when a station is on the way.
  const bool dry = needsRestock(self);
  const bool refit = wantWeapons != 0 && self.weapons != wantWeapons;
  if (dry || refit) {
    if (previous.kind == GoalKind::Restock && previous.station >= 0 &&
        usableStation(w, world::structures()[static_cast<size_t>(previous.station)], f))
      return previous;
    int best = -1;
    const float reach = dry ? kRestockReach : kRefitReach;
    float bestD = reach * reach;
    for (const world::Structure& s : world::structures()) {
      if (!usableStation(w, s, f)) continue;
      const float d = dist2Flat(at, s.pos.x, s.pos.z);
      if (d < bestD) {
        bestD = d;
        best = s.id;
      }
    }
    if (best >= 0) {
      Goal g;
      g.kind = GoalKind::Restock;
      g.station = best;
      g.base = world::structures()[static_cast<size_t>(best)].base;
      g.at = stationSpot(best);
      g.arrive = 0.8f;
      return g;
    }
  }

  // Defend: an own base near enough that another faction is taking.
  int defend = -1;
  float defendD = kDefendReach * kDefendReach;
  for (size_t b = 0; b < bases.size() && b < owners.size(); ++b) {
    if (owners[b] != f) continue;
    const CaptureLive& c = w.captures()[b];
    if (c.faction == f || c.faction == world::Unassigned || !(c.progress > 0.0f)) continue;
    const float d = dist2Flat(at, bases[b].x, bases[b].z);
    if (d < defendD) {
      defendD = d;
      defend = static_cast<int>(b);
    }
  }
  Goal g;
  if (defend >= 0) {
    g.kind = GoalKind::Defend;
    g.base = defend;
  } else {
    // Capture: the nearest base the faction may take now (it holds a linked base).
    int take = -1;
    float takeD = 0.0f;
    int roam = -1;
    float roamD = 0.0f;
    for (size_t b = 0; b < bases.size() && b < owners.size(); ++b) {
      if (owners[b] == f) continue;
      float d = dist2Flat(at, bases[b].x, bases[b].z);
      // The goal already held counts a little nearer: no dithering between two.
      if (static_cast<int>(b) == previous.base) d *= 0.8f;
      if (world::capturable(map, owners, static_cast<int>(b), f)) {
        if (take < 0 || d < takeD) {
          take = static_cast<int>(b);
          takeD = d;
        }
      } else if (roam < 0 || d < roamD) {
        roam = static_cast<int>(b);
        roamD = d;
      }
    }
    if (take >= 0) {
      g.kind = GoalKind::Capture;
      g.base = take;
    } else if (roam >= 0) {
      g.kind = GoalKind::Roam;
      g.base = roam;
    } else {
      return Goal{};  // the faction holds the whole continent
    }
  }
  if (g.base == previous.base && previous.kind != GoalKind::Restock &&
      previous.kind != GoalKind::None) {
    g.at = previous.at;  // keep the spot chosen on the way in
  } else {
    g.at = terminalSpot(g.base, at);
  }
  g.arrive = 1.5f;
  return g;
}

}  // namespace vrel::server::ai
