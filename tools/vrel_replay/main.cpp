// vrel_replay: battle recordings (.vrec) without a window.
//
//   vrel_replay info FILE          the header, length and contents
//   vrel_replay verify FILE        plays the file through the game connection and
//                                  checks every prediction and correction
//   vrel_replay cut FILE OUT [--seconds S]
//                                  writes the whole frames of FILE (the first S
//                                  seconds) into OUT; also repairs a cut-short file
//
// verify options: --assets DIR and --props LAYOUT load the props the recording
// was made with when its props checksum is not that of an empty set.
//
// Exit status: 0 done (verify: everything as recorded), 1 verify found a
// difference (the first differing frame is printed), 2 bad command line or a
// file that cannot be read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "props.h"
#include "net/recording.h"
#include "world.h"

namespace {

using namespace vrel;

// Parses a non-negative number of seconds, filling out only on success.
bool parseSeconds(const std::string& text, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The empty check is needed because strtod leaves end at the start, which is '\0' for "". !(v >=
  // 0.0) rejects negatives and NaN, and "5s" fails on its trailing character.
  if (text.empty() || *end != '\0' || !(v >= 0.0) || v > 1e9) return false;
  out = v;
  return true;
}

const char kUsage[] =
    "usage: vrel_replay info FILE\n"
    "       vrel_replay verify FILE [--assets DIR] [--props LAYOUT]\n"
    "       vrel_replay cut FILE OUT [--seconds S]\n";

// Factions 1 to 3 print as their digit; 0 and any other value print "none".
const char* factionWord(uint8_t f) {
  switch (f) {
    case 1:
      return "1";
    case 2:
      return "2";
    case 3:
      return "3";
    default:
      return "none";
  }
}

int info(const std::string& path) {
  rec::Reader r;
  if (!r.open(path)) {
    std::fprintf(stderr, "vrel_replay: %s: %s\n", path.c_str(), r.error().c_str());
    return 2;
  }
  const rec::Header& h = r.header();
  char date[32] = "?";
  // If the start time cannot be converted, the date stays "?".
  std::time_t t = std::time_t(h.startedUnix);
  std::tm tm{};
  if (gmtime_r(&t, &tm)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
  std::printf("format %u, recorded by %s on %s\n", h.format, h.clientVersion.c_str(), date);
  std::printf("player %u, faction %s, props checksum %016llx, interp %.0f ms%s%s\n", h.playerId,
              factionWord(h.faction), (unsigned long long)h.propsChecksum, h.interpDelay * 1000.0,
              h.interpAuto ? " (adaptive)" : " (fixed)",
              h.blastPrediction ? "" : ", no blast prediction");
  rec::Frame f;
  double first = 0, last = 0;
  uint64_t datagrams = 0, bytes = 0, ticks = 0, polls = 0, other = 0;
  while (r.next(f)) {
    // framesRead() already counts the frame just read, so 1 marks the first one; the length is the
    // last frame's time minus the first's.
    if (r.framesRead() == 1) first = f.t;
    last = f.t;
    for (const rec::Event& e : f.events) {
      if (e.kind == rec::Event::Datagram) {
        datagrams++;
        bytes += e.bytes.size();
      } else if (e.kind == rec::Event::Tick) {
        ticks++;
      } else if (e.kind == rec::Event::Poll) {
        polls++;
      } else {
        other++;
      }
    }
  }
  std::printf("%llu frames, %.1f s, %llu datagrams (%llu bytes), %llu ticks, %llu polls, %llu other events\n",
              (unsigned long long)r.framesRead(), last - first, (unsigned long long)datagrams,
              (unsigned long long)bytes, (unsigned long long)ticks, (unsigned long long)polls,
              (unsigned long long)other);
  // A read error is reported after the counts, which cover only the frames before it; a cut-short
  // file is not an error and still exits with 0.
  if (!r.error().empty()) {
    std::fprintf(stderr, "vrel_replay: %s: %s\n", path.c_str(), r.error().c_str());
    return 2;
  }
  if (r.truncated()) std::printf("cut short: plays up to its last whole frame\n");
  return 0;
}

int verify(const std::string& path, const std::string& assets, const std::string& layout) {
  rec::Reader r;
  if (!r.open(path)) {
    std::fprintf(stderr, "vrel_replay: %s: %s\n", path.c_str(), r.error().c_str());
    return 2;
  }
  const rec::Header& h = r.header();
  world::PropSet& props = world::PropSet::get();
  // Props are loaded only when the current set does not match, and the checksum is compared again
  // because the loaded files may still differ from the recording's.
  if (props.checksum() != h.propsChecksum) props.load(assets, layout);
  if (props.checksum() != h.propsChecksum) {
    std::fprintf(stderr,
                 "vrel_replay: %s was recorded with props %016llx, these are %016llx (see --assets "
                 "and --props)\n",
                 path.c_str(), (unsigned long long)h.propsChecksum,
                 (unsigned long long)props.checksum());
    return 2;
  }
  GameNet net;
  // The replayer feeds each frame through a fresh GameNet built from the header, so frames must be
  // applied in file order.
  rec::Replayer play(h, net);
  rec::Frame f;
  const auto began = std::chrono::steady_clock::now();
  while (r.next(f)) {
    // Stops at the first frame whose predictions or corrections differ; the mismatch goes to
    // stdout with exit status 1, which the header reserves for a difference.
    if (!play.apply(f)) {
      std::printf("vrel_replay: %s: %s\n", path.c_str(), play.mismatch().c_str());
      return 1;
    }
  }
  if (!r.error().empty()) {
    std::fprintf(stderr, "vrel_replay: %s: %s\n", path.c_str(), r.error().c_str());
    return 2;
  }
  // Wall-clock time of the replay alone, measured with the steady clock so clock changes do not
  // affect it.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s: as recorded: %llu frames, %llu predictions and corrections checked%s (%.2f s)\n",
              path.c_str(), (unsigned long long)r.framesRead(), (unsigned long long)play.checks(),
              r.truncated() ? ", cut short after the last whole frame" : "", secs);
  return 0;
}

int cut(const std::string& path, const std::string& out, double seconds) {
  rec::Reader r;
  if (!r.open(path)) {
    std::fprintf(stderr, "vrel_replay: %s: %s\n", path.c_str(), r.error().c_str());
    return 2;
  }
  rec::Recorder w;
  std::string err;
  // The output gets the source's header unchanged, so verify treats the cut file like the
  // original.
  if (!w.open(out, r.header(), ~0ull, err)) {
    std::fprintf(stderr, "vrel_replay: %s\n", err.c_str());
    return 2;
  }
  rec::Frame f;
  double first = 0;
  uint64_t kept = 0;
  while (r.next(f)) {
    if (r.framesRead() == 1) first = f.t;
    // Times are relative to the first frame: with the first at 10.0 s and --seconds 5, a frame at
    // 15.0 is kept and one at 15.01 ends the copy.
    if (f.t - first > seconds) break;
    w.appendFrame(f);
    kept++;
  }
  // Closed before a read error is reported, so the frames already copied end up in OUT.
  w.close();
  if (!r.error().empty()) {
    std::fprintf(stderr, "vrel_replay: %s: %s (the frames before it were kept)\n", path.c_str(),
                 r.error().c_str());
  }
  std::printf("%s: %llu frames written\n", out.c_str(), (unsigned long long)kept);
  // A read error in the source still gives 0, since the whole frames before it were written.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  // Defaults used by verify when --assets or --props is not given.
  std::string assets = "assets", layout = "data/props.layout", out;
  // 1e18 seconds is far beyond any recording, so without --seconds every frame is copied.
  double seconds = 1e18;
  std::string file = argv[2];
  int i = 3;
  if (cmd == "cut") {
    if (argc < 4) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    out = argv[3];
    i = 4;
  }
  // Options always come as a name and a value; a name with nothing after it is reported as a
  // missing value.
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vrel_replay: missing value of %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    double num = 0;
    // Each option is accepted only with its own command, so "--seconds" on verify, or an
    // unparsable number, is a bad option.
    if (arg == "--assets" && cmd == "verify") {
      assets = value;
    } else if (arg == "--props" && cmd == "verify") {
      layout = value;
    } else if (arg == "--seconds" && cmd == "cut" && parseSeconds(value, num)) {
      seconds = num;
    } else {
      std::fprintf(stderr, "vrel_replay: bad option %s %s\n%s", arg.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }
  if (cmd == "info") return info(file);
  if (cmd == "verify") return verify(file, assets, layout);
  if (cmd == "cut") return cut(file, out, seconds);
  // Reached only after the options were parsed, so for an unknown command any option is reported
  // as bad first.
  std::fprintf(stderr, "vrel_replay: unknown command %s\n%s", cmd.c_str(), kUsage);
  return 2;
}
