/*
 * Builds the oriented boxes of every base and of its equipment structures, once per process.
 * buildBaseBoxes places a base's architecture through two Frames sharing the base's position and
 * yaw: one on the pad deck, one raised by the kind's hover height. buildEquipmentBoxes turns each
 * structure toward its base centre. buildBoxes runs both over the world map to fill all and index
 * it by structure. It then builds the boxes again to collect each base's solid boxes into byBase,
 * and baseBoxes caches the result in a function-local static.
 */
#include "basegeo.h"

#include <cmath>

namespace vrel::world {

namespace detail {

// Local (lx, lz) becomes world (cx + cs*lx + sn*lz, cz - sn*lx + cs*lz); with yaw 0 that is (cx +
// lx, cz + lz). The centre sits hy above bottom, so the box spans y0 + bottom to y0 + bottom +
// 2*hy.
void Frame::add(float lx, float bottom, float lz, float hx, float hy, float hz, Role role,
                bool solid) const {
  float sn, cs;
  ::sincosf(yaw, &sn, &cs);
  Box box;
  box.c = Vec3{cs * lx + cx + sn * lz, bottom + y0 + hy, cz - sn * lx + cs * lz};
  box.h = Vec3{hx, hy, hz};
  box.yaw = yaw;
  box.role = role;
  box.solid = solid;
  // Architecture belongs to no structure, so -1 keeps it out of byStructure.
  box.structure = -1;
  box.base = base;
  out->push_back(box);
}

void buildBaseBoxes(const Base& b, std::vector<Box>& out) {
  float yaw = baseYaw(b);
  float hover = hoverOf(b.kind);
  Frame deck{b.x, b.z, b.padY + kDeckLift, yaw, &out, b.id};
  // air's floor lies hover metres above deck's, so air.add with bottom 0 sits on the hovering
  // building's floor.
  Frame air{b.x, b.z, b.padY + kDeckLift + hover, yaw, &out, b.id};

  deck.add(0, 0, 0, 1.1f, 1, 1.1f, Steel, true);
  deck.add(0, 1, 0, 0.8f, 0.5f, 0.8f, Glow, true);  // pad marker
  // Any kind after Forward in the enumeration gets only the pad and its marker.
  if (b.kind > Forward) return;

  // The beam column reaches from the pad exactly to the hovering building's floor.
  auto emitter = [&](float lz) {
    deck.add(0, 0, lz, 3.4f, 0.25f, 3.4f, Cyan, false);
    // With hover 20 the half height is 10, so the column spans deck + 0 to deck + 20, which is
    // air's floor.
    deck.add(0, 0, lz, 0.7f, 0.5f * hover, 0.7f, Beam, true);
  };
  auto support = [&](float bottom, float lz, float hx, float hy) {
    // Supports are square in plan, since hx serves for both x and z. A negative bottom hangs them
    // below the air floor: bottom -2.5 with hy 2.5 spans 2.5 m below to 2.5 m above it.
    air.add(0, bottom, lz, hx, hy, hx, Steel, true);
  };

  switch (b.kind) {
    case Outpost:
      emitter(-14);
      air.add(0, 0, -14, 9, 3.2f, 6, Owner, true);
      air.add(0, 6.4f, -14, 9.6f, 0.5f, 6.6f, OwnerDark, true);
      support(-2.5f, -14, 3, 2.5f);
      break;
    case Watchtower:
      emitter(0);
      for (float sx : {-1.0f, 1.0f}) {
        air.add(3.2f * sx, 0, -3.2f, 0.7f, 11, 0.7f, Steel, true);
        air.add(3.2f * sx, 0, 3.2f, 0.7f, 11, 0.7f, Steel, true);
      }
      air.add(0, 22, 0, 5.5f, 0.5f, 5.5f, Owner, true);
      air.add(0, 23, 0, 3.2f, 1.9f, 3.2f, OwnerDark, true);
      support(26.8f, 0, 1, 3.5f);
      break;
    case BioLab:
      emitter(-12);
      air.add(0, 0, -12, 14, 4.5f, 11, Owner, true);
      air.add(0, 9, -12, 10, 3.5f, 8, OwnerMid, true);
      air.add(0, 16, -12, 6, 2.5f, 5, Dome, true);
      support(-4, -12, 4, 4);
      break;
    case AmpStation:
      emitter(-14);
      air.add(0, 0, -14, 6.5f, 11, 6.5f, Owner, true);
      air.add(0, 22, -14, 1.1f, 13, 1.1f, Steel, true);
      air.add(0, 48, -14, 2.2f, 2.2f, 2.2f, Cyan, true);
      support(-5, -14, 3, 5);
      break;
    case TechPlant:
      emitter(-12);
      air.add(0, 0, -12, 21, 6, 13, Owner, true);
      air.add(0, 12, -12, 20.5f, 0.6f, 12.5f, OwnerDark, true);
      air.add(-14, 13.2f, -12, 2.6f, 9, 2.6f, Steel, true);
      air.add(-6, 13.2f, -12, 2.6f, 7, 2.6f, Steel, true);
      support(-5, -12, 5, 5);
      break;
    case Warpgate:
      emitter(-14);
      air.add(-20, 0, -14, 4.2f, 20, 4.2f, Owner, true);
      air.add(20, 0, -14, 4.2f, 20, 4.2f, Owner, true);
      air.add(0, 40, -14, 24.5f, 3, 4.2f, OwnerDark, true);
      air.add(0, 12, -14, 15.5f, 0.5f, 1, Cyan, false);
      // The gate has no support call; instead a steel leg under each pillar at x = ±20 reaches
      // from 6 m below the air floor to 6 m above it.
      air.add(-20, -6, -14, 2, 6, 2, Steel, true);
      air.add(20, -6, -14, 2, 6, 2, Steel, true);
      break;
    case Nexus:
      emitter(0);
      air.add(0, 0, 0, 24, 3, 24, Steel, true);
      air.add(0, 6, 0, 17, 3, 17, Grey, true);
      air.add(0, 12, 0, 10.5f, 3, 10.5f, Steel, true);
      air.add(0, 18, 0, 4.2f, 14, 4.2f, Glow, true);
      support(-8, 0, 6, 8);
      break;
    case Forward:
      emitter(-6);
      air.add(0, 0, -6, 6, 2.4f, 4.5f, Owner, true);
      air.add(0, 4.8f, -6, 6.4f, 0.4f, 4.9f, OwnerDark, true);
      air.add(0, 5.2f, -6, 0.4f, 3, 0.4f, Steel, true);
      support(-2.2f, -6, 1.6f, 2.2f);
      break;
  }
}

void buildEquipmentBoxes(const Structure& st, std::vector<Box>& out) {
  const std::vector<Base>& bases = WorldMap::get().bases();
  // A structure without a valid base index adds no boxes.
  if (st.base < 0 || static_cast<size_t>(st.base) >= bases.size()) return;
  const Base& base = bases[static_cast<size_t>(st.base)];
  // Local +z faces the base centre.
  float yaw = std::atan2(base.x - st.pos.x, base.z - st.pos.z);
  float sn, cs;
  ::sincosf(yaw, &sn, &cs);
  auto at = [&](float lx, float ly, float lz, float hx, float hy, float hz) {
    Box box;
    // Same rotation as Frame::add, but ly here is the centre height above the structure position,
    // not the bottom.
    box.c = Vec3{(cs * lx + st.pos.x) + sn * lz, ly + st.pos.y, (st.pos.z - lx * sn) + cs * lz};
    box.h = Vec3{hx, hy, hz};
    box.yaw = 0.0f + yaw;
    box.role = Metal;
    box.solid = true;
    box.structure = st.id;
    box.base = st.base;
    out.push_back(box);
  };
  // A generator is a single box; every other kind gets five: two mirrored pairs and one centre
  // panel.
  if (st.kind == Generator) {
    at(0.02f, 1.5f, -0.05f, 1.3f, 1.5f, 1.77f);
    return;
  }
  for (float sx : {-1.0f, 1.0f}) {
    at(2.2f * sx, 1.81f, 0.31f, 0.42f, 1.81f, 0.51f);
    at(1.2f * sx, 1.33f, -0.2f, 0.75f, 0.37f, 0.75f);
  }
  at(-0.02f, 1.22f, -0.85f, 0.65f, 1.22f, 0.17f);
}

}  // namespace detail

namespace {

BaseBoxes buildBoxes() {
  const WorldMap& map = WorldMap::get();
  const std::vector<Structure>& list = structures();
  BaseBoxes set;
  for (const Base& b : map.bases()) detail::buildBaseBoxes(b, set.all);
  // all holds every base's boxes before any equipment box, and box order decides collision
  // results.
  for (const Structure& st : list) detail::buildEquipmentBoxes(st, set.all);

  set.byStructure.resize(list.size());
  for (size_t i = 0; i < set.all.size(); ++i) {
    int s = set.all[i].structure;
    // Boxes whose structure value falls outside the structure list stay unindexed.
    if (s >= 0 && static_cast<size_t>(s) < list.size()) {
      set.byStructure[static_cast<size_t>(s)].push_back(static_cast<int>(i));
    }
  }

  set.byBase.resize(map.bases().size());
  // byBase is filled from fresh builds rather than from all, keeping only solid boxes: a base's
  // architecture first, then its structures in list order.
  std::vector<Box> tmp;
  for (const Base& b : map.bases()) {
    tmp.clear();
    detail::buildBaseBoxes(b, tmp);
    for (const Box& box : tmp) {
      // Indexed by b.id, so every base id must be below the number of bases.
      if (box.solid) set.byBase[static_cast<size_t>(b.id)].push_back(box);
    }
  }
  for (const Structure& st : list) {
    tmp.clear();
    detail::buildEquipmentBoxes(st, tmp);
    if (st.base < 0 || static_cast<size_t>(st.base) >= set.byBase.size()) continue;
    for (const Box& box : tmp) {
      if (box.solid) set.byBase[static_cast<size_t>(st.base)].push_back(box);
    }
  }
  return set;
}

}  // namespace

const BaseBoxes& baseBoxes() {
  // The language initialises the static once, even with concurrent first callers; the world map
  // and structures must be ready by then.
  static const BaseBoxes set = buildBoxes();
  return set;
}

}  // namespace vrel::world
