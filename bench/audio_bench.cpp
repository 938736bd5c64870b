// Cost of the software mixer: one audio buffer of 1024 frames with the full 48
// positional voices (what the audio thread does under the lock every 23 ms at
// 44.1 kHz), and the main thread's side of the lock, a frame's worth of loop
// refreshes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/audio.h"

using namespace vrel;

namespace {

constexpr int kFrames = 1024;
constexpr double kBufferSeconds = double(kFrames) / Audio::kRate;

// Ten seconds of a rough tone at 22,050 Hz, so every read interpolates.
const Audio::Clip& clip() {
  static const Audio::Clip c = [] {
    Audio::Clip k;
    k.rate = 22050;
    k.pcm.resize(22050 * 10);
    for (size_t i = 0; i < k.pcm.size(); ++i)
      k.pcm[i] = 0.3f * std::sin(float(i) * 0.05f) + 0.1f * std::sin(float(i) * 0.31f);
    return k;
  }();
  return c;
}

// 48 voices spread around the listener: half one-shots, half loops refreshed "now".
std::vector<Audio::Voice> fullVoiceList() {
  std::vector<Audio::Voice> voices;
  for (size_t i = 0; i < Audio::kMaxVoices; ++i) {
    const float a = float(i) * 0.4f, d = 5.0f + float(i) * 3.0f;
    const Vec3 at{d * std::cos(a), 1.0f, d * std::sin(a)};
    if (i % 2)
      Audio::startVoice(voices, &clip(), at, 0.8f, 0.9f + 0.01f * float(i), 25.0f, true);
    else
      Audio::refreshLoop(voices, uint32_t(i + 1), &clip(), at, 0.5f, 1.1f, 40.0f, true, 0);
  }
  return voices;
}

void BM_Mix48PositionalVoices(benchmark::State& state) {
  std::vector<Audio::Voice> voices = fullVoiceList();
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    if (voices.size() < Audio::kMaxVoices) voices = fullVoiceList();  // keep the list full
    std::fill(out.begin(), out.end(), 0.0f);
    Audio::mixVoices(voices, Vec3{0, 1.7f, 0}, 0.3f, 0.8f, 100, out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
  }
  // Share of one core the audio thread spends mixing at the output rate.
  // (seconds per iteration / seconds of sound per buffer, as a percentage)
  state.counters["core_share_pct"] =
      benchmark::Counter(kBufferSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_Mix48PositionalVoices)->Unit(benchmark::kMicrosecond);

// The main thread's edits of one frame: 48 loops refreshed (what soundFrame does at
// most), the work it does while holding the lock.
void BM_Refresh48Loops(benchmark::State& state) {
  std::vector<Audio::Voice> voices = fullVoiceList();
  uint64_t now = 0;
  for (auto _ : state) {
    ++now;
    for (uint32_t k = 1; k <= Audio::kMaxVoices; k += 2)
      Audio::refreshLoop(voices, k, &clip(), Vec3{1, 2, 3}, 0.5f, 1.0f, 25.0f, true, now);
    benchmark::DoNotOptimize(voices.data());
  }
}
BENCHMARK(BM_Refresh48Loops)->Unit(benchmark::kMicrosecond);

}  // namespace
