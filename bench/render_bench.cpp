// World mesh building, tile upload and the CPU side of a frame's render call.
// The GPU benchmarks need a display (run under scripts/xvfb.sh); without one
// they are skipped. CPU time is the calling thread's: with Mesa's software
// driver the rasterising threads are not counted.
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "hexmap.h"
#include "render/renderer.h"
#include "render/worldgeo.h"

namespace vrel {
namespace {

void BM_BuildWorldGeo(benchmark::State& state) {
  for (auto _ : state) {
    WorldGeo geo = buildWorldGeo();
    benchmark::DoNotOptimize(geo.terrainVerts.data());
  }
}
// A fixed three iterations, since each build is measured in milliseconds.
BENCHMARK(BM_BuildWorldGeo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildProps(benchmark::State& state) {
  std::vector<world::Faction> owners;
  // One owner per base, in the map's base order.
  for (const auto& b : world::WorldMap::get().bases()) owners.push_back(b.owner);
  for (auto _ : state) {
    auto props = buildProps(owners);
    benchmark::DoNotOptimize(props.data());
  }
}
BENCHMARK(BM_BuildProps)->Unit(benchmark::kMicrosecond);

void BM_TileResampleAndMips(benchmark::State& state) {
  std::vector<unsigned char> img(512 * 512 * 4);
  // A varying byte pattern: i times 31, kept to its low eight bits.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 31);
  for (auto _ : state) {
    auto mips = buildTileMips(resampleTile(img.data(), 512, 512));
    benchmark::DoNotOptimize(mips.data());
  }
}
BENCHMARK(BM_TileResampleAndMips)->Unit(benchmark::kMicrosecond);

// One window and renderer shared by the GPU benchmarks.
struct Gpu {
  SDL_Window* window = nullptr;
  Renderer renderer;
  bool ok = false;
  Gpu() {
    // With no DISPLAY or a failed SDL start, ok stays false and the GPU benchmarks skip.
    if (!getenv("DISPLAY") || !SDL_Init(SDL_INIT_VIDEO)) return;
    window = SDL_CreateWindow("bench", 320, 200, 0);
    std::string error;
    // ok is true only when both the window and the renderer were created.
    ok = window && renderer.init(window, "auto", false, false, worldMeshes(buildWorldGeo()), error);
  }
  ~Gpu() {
    renderer.shutdown();
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};
Gpu& gpu() {
  // A function-local static: made on the first call, shared by every GPU benchmark, destroyed at
  // program exit.
  static Gpu g;
  return g;
}

void BM_UploadLayer(benchmark::State& state) {
  if (!gpu().ok) {
    state.SkipWithError("no display or GPU device");
    return;
  }
  std::vector<unsigned char> img(512 * 512 * 4, 200);
  // Each iteration uploads the same 512 x 512 RGBA image to layer 20.
  for (auto _ : state) gpu().renderer.setTexture(20, img.data(), 512, 512);
}
BENCHMARK(BM_UploadLayer)->Unit(benchmark::kMicrosecond);

void BM_RenderFrame60k(benchmark::State& state) {
  if (!gpu().ok) {
    state.SkipWithError("no display or GPU device");
    return;
  }
  std::vector<Vertex> dynamic;
  dynamic.reserve(60000);
  // Boxes of 36 vertices each: 1666 boxes give 59,976 vertices, and the 24 left are copies of the
  // last vertex.
  while (dynamic.size() + 36 <= 60000) {
    float k = static_cast<float>(dynamic.size() / 36);
    // Forty boxes to a row, 3 m apart: box 41 sits at x = 3, z = -3.
    addBox(dynamic, Vec3{std::fmod(k, 40.0f) * 3.0f, 200.0f, -std::floor(k / 40.0f) * 3.0f},
           Vec3{1, 1, 1}, k, Color{200, 100, 50});
  }
  while (dynamic.size() < 60000) dynamic.push_back(dynamic.back());
  Vec3 eye{0, 260, 200};
  Mat4 vp = perspective(1.2f, 1.6f, 0.2f, 60000.0f) * lookAt(eye, Vec3{0, 0, -2000}, Vec3{0, 1, 0});
  for (auto _ : state) gpu().renderer.render(vp, eye, dynamic, nullptr);
  // Waits after the loop so work still queued on the GPU finishes before the next benchmark runs.
  SDL_WaitForGPUIdle(gpu().renderer.device());
}
BENCHMARK(BM_RenderFrame60k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vrel
