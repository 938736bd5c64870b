// Costs of the shared world queries that run per tick, per substep or per
// projectile step, and of building a large prop mesh's grid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "colliders.h"
#include "hexmap.h"
#include "noise.h"
#include "props.h"
#include "world.h"

namespace {

using namespace vrel::world;
using vrel::Vec3;

// Positions spread over the continent, the same for every run.
std::vector<std::pair<float, float>> samplePoints(int n) {
  // Each point depends only on its index, so every benchmark gets the same 1024 positions.
  std::vector<std::pair<float, float>> out;
  for (int i = 0; i < n; ++i) {
    uint32_t h = vrel::noise::hash(i, 7, 0xBE);
    out.emplace_back(vrel::noise::unit(h) * 5000.0f,
                     vrel::noise::unit(vrel::noise::hash(i, 8, 0xBE)) * 5000.0f);
  }
  return out;
}

void BM_RawHeight(benchmark::State& state) {
  auto pts = samplePoints(1024);
  size_t i = 0;
  for (auto _ : state) {
    // Masking with 1023 cycles over the 1024 points, which works only because the count is a power
    // of two: i = 1025 reads pts[1].
    auto [x, z] = pts[i++ & 1023];
    benchmark::DoNotOptimize(rawHeight(x, z));
  }
}
BENCHMARK(BM_RawHeight);

void BM_TerrainHeight(benchmark::State& state) {
  auto pts = samplePoints(1024);
  (void)WorldMap::get();
  // The map is fetched before timing, so whatever its first call does is left out of the per-query
  // cost.
  size_t i = 0;
  for (auto _ : state) {
    auto [x, z] = pts[i++ & 1023];
    benchmark::DoNotOptimize(terrainHeight(x, z));
  }
}
BENCHMARK(BM_TerrainHeight);

void BM_WorldMapBuild(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh map is built each iteration, and DoNotOptimize on its bases keeps the construction
    // from being dropped.
    WorldMap map;
    benchmark::DoNotOptimize(map.bases().data());
  }
}
BENCHMARK(BM_WorldMapBuild)->Unit(benchmark::kMillisecond);

void BM_PushOutOfBoxesNearNexus(benchmark::State& state) {
  (void)baseBoxes();
  const Box& pad = baseBoxes().byBase[0][0];
  Vec3 start{pad.c.x + 1.2f, pad.c.y - pad.h.y + 0.3f, pad.c.z + 0.4f};
  Vec3 normals[8];
  for (auto _ : state) {
    // pushOutOfBoxes moves p in place, so each iteration restarts from the same point rather than
    // from an already resolved one.
    Vec3 p = start;
    benchmark::DoNotOptimize(pushOutOfBoxes(p, normals, 8));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PushOutOfBoxesNearNexus);

// A rough 100 x 20 x 100 m interior: a floor grid of triangles plus stacked
// slabs, triangleCount triangles in all.
std::vector<Vec3> bigMesh(int triangleCount) {
  std::vector<Vec3> tri;
  tri.reserve(static_cast<size_t>(triangleCount) * 3);
  // side is the smallest row count for which eight layers of two triangles per cell reach
  // triangleCount: for 200000, 111 gives 197136 and 112 gives 200704, so step is 100/112.
  int side = 1;
  while (2 * side * side * 8 < triangleCount) ++side;
  float step = 100.0f / static_cast<float>(side);
  for (int layer = 0; layer < 8 && static_cast<int>(tri.size() / 3) < triangleCount; ++layer) {
    float y = static_cast<float>(layer) * 2.5f;
    for (int i = 0; i < side; ++i) {
      for (int j = 0; j < side; ++j) {
        // The break only leaves the j loop, and the layer condition stops the rest; for 200000 the
        // eighth layer fills 12192 of its 12544 cells.
        if (static_cast<int>(tri.size() / 3) + 2 > triangleCount) break;
        float x0 = static_cast<float>(i) * step - 50.0f, z0 = static_cast<float>(j) * step - 50.0f;
        float x1 = x0 + step, z1 = z0 + step;
        tri.insert(tri.end(), {{x0, y, z0}, {x0, y, z1}, {x1, y, z1}});
        tri.insert(tri.end(), {{x0, y, z0}, {x1, y, z1}, {x1, y, z0}});
      }
    }
  }
  return tri;
}

PropSet& bigSet() {
  // Built once on first use and shared by the prop benchmarks, so the mesh is made outside any
  // timed loop.
  static PropSet set = [] {
    PropSet s;
    s.addMesh("big", bigMesh(200000));
    s.add("big", Vec3{100, 50, -200}, 0.7f);
    return s;
  }();
  return set;
}

void BM_PropPushOut200k(benchmark::State& state) {
  PropSet& set = bigSet();
  Vec3 normals[8];
  // Layers lie at multiples of 2.5 in mesh space, so local y 4.8 is just under the floor at y = 5.
  Vec3 start = set.props()[0].toWorld(Vec3{3.3f, 5.0f - 0.2f, -7.1f});
  for (auto _ : state) {
    Vec3 p = start;
    benchmark::DoNotOptimize(set.pushOut(p, normals, 8));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PropPushOut200k);

void BM_PropSegmentHit200k(benchmark::State& state) {
  PropSet& set = bigSet();
  const Prop& p = set.props()[0];
  // A 12 m projectile step falling through two floors.
  Vec3 a = p.toWorld(Vec3{-20.3f, 9.0f, 13.7f});
  Vec3 b = p.toWorld(Vec3{-14.1f, -1.0f, 18.2f});
  Vec3 at, normal;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.segmentHit(a, b, at, normal));
  }
}
BENCHMARK(BM_PropSegmentHit200k);

void BM_PropSegmentMiss200k(benchmark::State& state) {
  PropSet& set = bigSet();
  // Both ends lie far from the only prop, which is placed at (100, 50, -200).
  Vec3 a{-500, 10, -500}, b{-490, 10, -480};
  Vec3 at, normal;
  for (auto _ : state) benchmark::DoNotOptimize(set.segmentHit(a, b, at, normal));
}
BENCHMARK(BM_PropSegmentMiss200k);

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is the peak resident size, in kilobytes on Linux.
  return u.ru_maxrss;
}

void BM_GridBuild2M(benchmark::State& state) {
  std::vector<Vec3> tri = bigMesh(2000000);
  long before = maxRssKb();
  size_t cells = 0, items = 0;
  for (auto _ : state) {
    // The copy into a new PropMesh is untimed, so only build() is measured.
    state.PauseTiming();
    PropMesh m;
    m.tri = tri;
    state.ResumeTiming();
    benchmark::DoNotOptimize(m.build());
    cells = m.cellStart.size();
    items = m.cellItems.size();
  }
  state.counters["triangles"] = static_cast<double>(tri.size() / 3);
  state.counters["gridMB"] = static_cast<double>((cells + items) * 4) / 1048576.0;
  state.counters["meshMB"] = static_cast<double>(tri.size() * sizeof(Vec3)) / 1048576.0;
  state.counters["peakRssMB"] = static_cast<double>(maxRssKb()) / 1024.0;
  // This is peak minus earlier peak, so it includes the mesh copies made in the loop and reads 0
  // if the earlier peak was never passed.
  state.counters["rssGrowthMB"] = static_cast<double>(maxRssKb() - before) / 1024.0;
}
BENCHMARK(BM_GridBuild2M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PropChecksum(benchmark::State& state) {
  PropSet& set = bigSet();
  for (auto _ : state) {
    // finish runs before every checksum, so its cost is in each measured iteration.
    set.finish();
    benchmark::DoNotOptimize(set.checksum());
  }
}
BENCHMARK(BM_PropChecksum);

}  // namespace
