// Feeds arbitrary bytes to the recording reader as a .vrec file and plays
// whatever whole frames it accepts through the game connection, as verify and
// --play do. The reader must refuse or stop cleanly, never crash, and never
// hold more than its bounds allow.
#include <cstddef>
#include <cstdint>

#include "net/gamenet.h"
#include "net/recording.h"

namespace {

constexpr int kMaxFrames = 64;  // frames played per input, to keep each run short

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vrel;
  rec::Reader r;
  if (!r.openBytes(data, size)) return 0;
  GameNet net;
  rec::Replayer play(r.header(), net);
  rec::Frame f;
  for (int i = 0; i < kMaxFrames && r.next(f); ++i) play.apply(f);
  // The rest is only read.
  while (r.next(f)) {
  }
  return 0;
}
