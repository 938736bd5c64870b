// Battle recordings: what recording costs the frame loop per frame, what the
// writer thread adds, how large a file grows per minute, and how long a seek to
// the middle takes (a seek plays the file from its start at full speed).
//
// The recording measured is VREL_BENCH_RECORDING when set (for example a
// ten-minute recording made with `vrel_bot --record`), else the kept regression
// recording of the tests.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/gamenet.h"
#include "net/recording.h"

namespace {

using namespace vrel;

std::string recordingPath() {
  if (const char* p = std::getenv("VREL_BENCH_RECORDING")) return p;
  return std::string(VREL_SOURCE_DIR) + "/tests/recordings/lossy-bots-40s.vrec";
}

// The recorded frames, read once.
const std::vector<rec::Frame>& frames(rec::Header* header = nullptr) {
  static rec::Header h;
  static std::vector<rec::Frame> all = [] {
    std::vector<rec::Frame> out;
    rec::Reader r;
    if (!r.open(recordingPath())) return out;
    h = r.header();
    rec::Frame f;
    while (r.next(f)) out.push_back(f);
    return out;
  }();
  if (header) *header = h;
  return all;
}

std::string scratch(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

// The frame loop's side of one recorded frame with its real events: the
// datagrams copied in, each command and poll with the state digest, the frame
// handed to the writer thread.
void BM_RecordFrame(benchmark::State& state) {
  rec::Header h;
  const std::vector<rec::Frame>& fs = frames(&h);
  if (fs.empty()) {
    state.SkipWithError("no recording to measure");
    return;
  }
  GameNet net;
  JoinInfo j;
  j.spawn = h.spawn;
  net.startDetached(j);
  rec::Recorder r;
  std::string err;
  const std::string path = scratch("vrel_bench_record.vrec");
  if (!r.open(path, h, ~0ull, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const rec::Frame& f = fs[i++ % fs.size()];
    r.beginFrame(f.t);
    for (const rec::Event& e : f.events) {
      if (e.kind == rec::Event::Datagram) r.received(e.bytes.data(), e.bytes.size());
      else if (e.kind == rec::Event::Tick) r.ticked(e.cmd, net);
      else if (e.kind == rec::Event::Poll) r.polled(net);
    }
    r.endFrame(f.view);
  }
  const bool stopped = r.stopped();
  r.close();
  if (stopped) state.SkipWithError("the writer fell behind and recording stopped");
  state.counters["file_bytes"] = double(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
// A fixed number of frames (about six minutes at 60 frames a second), so that
// the writer's queue bound is never what is measured.
BENCHMARK(BM_RecordFrame)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// The whole recording written and finished: the frame loop's side plus the
// writer thread's compression, per frame; and the file size per minute of battle.
void BM_RecordWholeFile(benchmark::State& state) {
  rec::Header h;
  const std::vector<rec::Frame>& fs = frames(&h);
  if (fs.size() < 2) {
    state.SkipWithError("no recording to measure");
    return;
  }
  const std::string path = scratch("vrel_bench_whole.vrec");
  for (auto _ : state) {
    rec::Recorder r;
    std::string err;
    if (!r.open(path, h, ~0ull, err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    for (const rec::Frame& f : fs) r.appendFrame(f);
    r.close();
  }
  const double minutes = (fs.back().t - fs.front().t) / 60.0;
  const double bytes = double(std::filesystem::file_size(path));
  state.counters["frames"] = double(fs.size());
  state.counters["us_per_frame"] = benchmark::Counter(
      double(fs.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
  state.counters["bytes_per_minute"] = minutes > 0 ? bytes / minutes : 0.0;
  state.counters["battle_seconds"] = minutes * 60.0;
  std::filesystem::remove(path);
}
BENCHMARK(BM_RecordWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A seek to the middle: the file opened and measured, then played from its start.
void BM_SeekToMiddle(benchmark::State& state) {
  const std::string path = recordingPath();
  double length = 0;
  for (auto _ : state) {
    std::unique_ptr<GameNet> slot;
    rec::Playback pb;
    if (!pb.open(path, slot)) {
      state.SkipWithError(pb.error().c_str());
      return;
    }
    length = pb.length();
    pb.seek(length / 2);
    benchmark::DoNotOptimize(slot->predicted());
  }
  state.counters["recording_seconds"] = length;
}
BENCHMARK(BM_SeekToMiddle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
