// Cost of the shared rules on the client's hot paths: one movement step in different
// surroundings, a full reconciliation replay, and one projectile flight step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "combat.h"
#include "hexmap.h"
#include "props.h"
#include "sim.h"
#include "structures.h"
#include "world.h"

using namespace vrel;

namespace {

// Standing on the terrain at (x, z), in contact and with full traction.
sim::State standingAt(float x, float z) {
  sim::State s;
  s.pos = Vec3{x, world::terrainHeight(x, z), z};
  s.grounded = s.hadContact = true;
  s.traction = 1.0f;
  return s;
}

// Full forward input with a partial sideways component.
sim::Cmd running(float yaw) {
  sim::Cmd c;
  c.moveZ = 127;
  c.moveX = 40;
  c.yaw = yaw;
  return c;
}

// A room-sized interior: a 40 x 40 m floor of 1 m quads with four walls, placed on
// open ground. Built once and kept for the run.
Vec3 roomProp() {
  // The static is set once, so the mesh and prop are added on the first call only.
  static Vec3 pos = [] {
    std::vector<Vec3> tri;
    for (int i = 0; i < 40; ++i) {
      for (int j = 0; j < 40; ++j) {
        float x = static_cast<float>(i) - 20.0f, z = static_cast<float>(j) - 20.0f;
        // Two triangles per 1 m cell: 1600 cells, 3200 floor triangles.
        tri.insert(tri.end(), {Vec3{x, 0, z}, Vec3{x, 0, z + 1}, Vec3{x + 1, 0, z + 1},
                               Vec3{x, 0, z}, Vec3{x + 1, 0, z + 1}, Vec3{x + 1, 0, z}});
      }
    }
    // Walls 6 m high at x = ±20 and z = ±20, two triangles each.
    for (float s : {-20.0f, 20.0f}) {
      tri.insert(tri.end(), {Vec3{s, 0, -20}, Vec3{s, 6, -20}, Vec3{s, 6, 20}, Vec3{s, 0, -20},
                             Vec3{s, 6, 20}, Vec3{s, 0, 20}});
      tri.insert(tri.end(), {Vec3{-20, 0, s}, Vec3{-20, 6, s}, Vec3{20, 6, s}, Vec3{-20, 0, s},
                             Vec3{20, 6, s}, Vec3{20, 0, s}});
    }
    world::PropSet& props = world::PropSet::get();
    props.addMesh("benchroom", tri);
    Vec3 p{700.0f, 0.0f, -400.0f};
    // The room sits 0.5 m above the terrain at its centre.
    p.y = world::terrainHeight(p.x, p.z) + 0.5f;
    props.add("benchroom", p, 0.3f);
    return p;
  }();
  return pos;
}

void stepFrom(benchmark::State& st, const sim::State& start, const sim::Cmd& c) {
  for (auto _ : st) {
    // The start state is copied each iteration, so every measured step begins from the same state.
    sim::State s = start;
    sim::step(s, c);
    benchmark::DoNotOptimize(s);
  }
}

void BM_StepOpenGround(benchmark::State& st) {
  // PropSet is reached before timing, so any setup on its first use falls outside the loop.
  world::PropSet::get();
  sim::State s = standingAt(1250.0f, -760.0f);
  s.vel = Vec3{0.0f, 0.0f, -11.0f};
  stepFrom(st, s, running(0.0f));
}
BENCHMARK(BM_StepOpenGround);

void BM_StepNearBase(benchmark::State& st) {
  // Pressed against the Nexus's first station, among the base's boxes.
  const world::Structure& station = world::structures()[0];
  // Offset 1.6 m on both axes, running at atan2(1, 1) = 45 degrees.
  sim::State s = standingAt(station.pos.x + 1.6f, station.pos.z + 1.6f);
  stepFrom(st, s, running(std::atan2(1.0f, 1.0f)));
}
BENCHMARK(BM_StepNearBase);

void BM_StepNearProp(benchmark::State& st) {
  Vec3 room = roomProp();
  sim::State s = standingAt(room.x + 3.0f, room.z + 2.0f);
  // Height taken from the room's placement rather than the terrain, so the player starts on the
  // prop's floor.
  s.pos.y = room.y;
  s.vel = Vec3{0.0f, 0.0f, -11.0f};
  stepFrom(st, s, running(0.0f));
  world::PropSet::get().clear();
}
BENCHMARK(BM_StepNearProp);

void BM_Replay120(benchmark::State& st) {
  // The client's worst correction: 120 unacknowledged commands replayed in one go,
  // running, jumping and jetting over hills.
  std::vector<sim::Cmd> cmds(120);
  for (size_t i = 0; i < cmds.size(); ++i) {
    cmds[i] = running(0.01f * static_cast<float>(i));
    cmds[i].seq = static_cast<uint32_t>(i);
    // Jumps at commands 0, 40 and 80; jets whenever i % 60 is from 41 to 59, i.e. commands 41 to
    // 59 and 101 to 119.
    if (i % 40 == 0) cmds[i].buttons |= sim::BtnJump;
    if (i % 60 > 40) cmds[i].buttons |= sim::BtnJet;
  }
  sim::State start = standingAt(1250.0f, -760.0f);
  for (auto _ : st) {
    sim::State s = start;
    // All 120 steps are timed as one replay.
    for (const sim::Cmd& c : cmds) sim::step(s, c);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Replay120)->Unit(benchmark::kMicrosecond);

// A body test that never reports a hit, so only the terrain can stop a projectile.
bool noBody(Vec3, Vec3, uint32_t, bool, uint32_t&, Vec3&) {
  return false;
}

void stepOnceOf(benchmark::State& st, unsigned kind) {
  sim::State shooter = standingAt(1250.0f, -760.0f);
  shooter.pitch = 0.2f;
  // The projectile is launched once from a shooter pitched up by 0.2.
  combat::Projectile start = combat::launch(kind, 1, 1, shooter, 0.0f, 0.0f);
  for (auto _ : st) {
    // A fresh copy of the launched projectile each iteration, so every measurement is its first
    // flight step.
    combat::Projectile p = start;
    combat::StepResult r = combat::stepOnce(p, world::terrainHeight, noBody);
    benchmark::DoNotOptimize(r);
  }
}

void BM_StepOnceRail(benchmark::State& st) {
  stepOnceOf(st, combat::Rail);
}
void BM_StepOnceDisc(benchmark::State& st) {
  stepOnceOf(st, combat::Disc);
}
void BM_StepOnceGrenade(benchmark::State& st) {
  stepOnceOf(st, combat::Grenade);
}
BENCHMARK(BM_StepOnceRail);
BENCHMARK(BM_StepOnceDisc);
BENCHMARK(BM_StepOnceGrenade);

}  // namespace
