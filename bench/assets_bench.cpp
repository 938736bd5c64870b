// Game file delivery: our SHA-256 against OpenSSL's on one core, and a full sync
// of 500 files (200 MB) from our asset server on loopback, cold and warm (304),
// against six parallel curl processes fetching the same files.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assetserver.h"
#include "net/assetsync.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

std::vector<char> noise(size_t n, uint32_t seed) {
  std::vector<char> v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : v) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return v;
}

const std::vector<char>& hashInput() {
  static const std::vector<char> data = noise(16u << 20, 1);
  return data;
}

void BM_Sha256Ours(benchmark::State& state) {
  const std::vector<char>& data = hashInput();
  for (auto _ : state) {
    vrel::Sha256 h;
    h.update(data.data(), data.size());
    benchmark::DoNotOptimize(h.hex());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256Ours)->Unit(benchmark::kMillisecond);

void BM_Sha256OursPortable(benchmark::State& state) {
  vrel::sha256ForcePortable(true);
  BM_Sha256Ours(state);
  vrel::sha256ForcePortable(false);
}
BENCHMARK(BM_Sha256OursPortable)->Unit(benchmark::kMillisecond);

void BM_Sha256OpenSsl(benchmark::State& state) {
  const std::vector<char>& data = hashInput();
  for (auto _ : state) {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256OpenSsl)->Unit(benchmark::kMillisecond);

constexpr int kFiles = 500;
constexpr uint64_t kTotalBytes = 200ull << 20;

// In memory where the system offers it: the comparison is about transfer and
// verification, and disk write-back on a shared machine would swamp both.
fs::path benchRoot() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm/vrel_assets_bench";
  return fs::temp_directory_path() / "vrel_assets_bench";
}

// 500 files of varied sizes that add up to exactly 200 MB, in 10 directories,
// published by one asset server on 127.0.0.1 for the whole program.
struct Corpus {
  fs::path root = benchRoot();
  fs::path served = root / "served";
  vrel::AssetServer server;
  std::vector<std::string> paths;
  bool ok = false;

  Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(served);
    uint64_t left = kTotalBytes;
    for (int i = 0; i < kFiles; ++i) {
      // Sizes from about 40 KB to 760 KB around the 419 KB mean.
      uint64_t size = i == kFiles - 1 ? left : (kTotalBytes / kFiles) * (1 + (i * 37) % 18) / 10;
      if (size > left) size = left;
      left -= size;
      std::string rel = "d" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin";
      fs::create_directories((served / rel).parent_path());
      std::vector<char> bytes = noise(size, uint32_t(i + 100));
      std::ofstream(served / rel, std::ios::binary).write(bytes.data(), std::streamsize(size));
      paths.push_back(rel);
    }
    vrel::AssetServerOptions o;
    o.dir = served.string();
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    std::string err;
    ok = server.start(o, err);
    if (!ok) std::fprintf(stderr, "asset server: %s\n", err.c_str());
  }
  ~Corpus() {
    server.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

vrel::SyncResult syncInto(const fs::path& dir) {
  vrel::SyncOptions o;
  o.host = "127.0.0.1";
  o.port = corpus().server.port();
  o.dir = dir.string();
  return vrel::syncAssets(o);
}

void BM_SyncCold(benchmark::State& state) {
  Corpus& c = corpus();
  fs::path dir = c.root / "cold";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    vrel::SyncResult r = syncInto(dir);
    if (!r.ok || r.downloaded != size_t(kFiles)) state.SkipWithError(r.error.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotalBytes));
}
BENCHMARK(BM_SyncCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SyncWarm(benchmark::State& state) {
  Corpus& c = corpus();
  fs::path dir = c.root / "warm";
  if (!syncInto(dir).ok) state.SkipWithError("first sync failed");
  for (auto _ : state) {
    vrel::SyncResult r = syncInto(dir);
    if (!r.unchanged) state.SkipWithError("expected 304");
  }
}
BENCHMARK(BM_SyncWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Six curl processes at once, each fetching a sixth of the files over one kept-alive
// connection (one process per file would measure process start-up instead).
void BM_CurlParallel6(benchmark::State& state) {
  Corpus& c = corpus();
  fs::path dir = c.root / "curl";
  fs::path cfgDir = c.root / "curlcfg";
  fs::create_directories(cfgDir);
  for (int g = 0; g < 6; ++g) {
    std::ofstream cfg(cfgDir / ("group" + std::to_string(g)));
    for (size_t i = size_t(g); i < c.paths.size(); i += 6)
      cfg << "url = \"http://127.0.0.1:" << c.server.port() << "/f/" << c.paths[i]
          << "\"\noutput = \"" << (dir / c.paths[i]).string() << "\"\n";
  }
  std::string cmd = "ls " + cfgDir.string() + "/group* | xargs -P6 -n1 curl -sf --create-dirs -K";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotalBytes));
}
BENCHMARK(BM_CurlParallel6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
