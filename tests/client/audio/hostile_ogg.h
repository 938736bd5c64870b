// Sound files for the decoder's and the mixer's tests: real Ogg Vorbis files made
// by others, and hostile files made from one of them (cut short, impossible
// channel counts and rates, absurd claimed lengths, another codec, noise).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace vrel::test {

// A stereo bell at 44.1 kHz, and a second file, both shipped with the desktop.
inline const char* const kBell = "/usr/share/sounds/freedesktop/stereo/bell.oga";
inline const char* const kOther = "/usr/share/sounds/freedesktop/stereo/complete.oga";

inline std::string bellBytes() {
  std::string b = readFile(kBell);
  if (b.size() < 64 || b.compare(0, 4, "OggS") != 0) ADD_FAILURE() << "cannot read " << kBell;
  return b;
}

// Offset of the channel count in an Ogg Vorbis file whose first page carries the
// identification header in one segment: page header (27) + segment table (1) +
// packet type and "vorbis" (7) + version (4).
inline constexpr size_t kChannelByte = 27 + 1 + 7 + 4;

// The granule position (claimed sample count) field of the last page.
inline size_t lastGranule(const std::string& b) {
  size_t at = b.rfind("OggS");
  return at == std::string::npos ? 0 : at + 6;
}

struct HostileCase {
  const char* what;
  std::string bytes;
  bool decodes;  // whether the real audio in it is still good to play
};

inline std::vector<HostileCase> hostileFiles() {
  const std::string bell = bellBytes();
  std::vector<HostileCase> cases;
  cases.push_back({"empty", "", false});
  cases.push_back({"four bytes", "OggS", false});
  cases.push_back({"truncated in its headers", bell.substr(0, 200), false});
  cases.push_back({"truncated in its audio", bell.substr(0, bell.size() * 2 / 3), false});
  std::string zeroCh = bell;
  zeroCh[kChannelByte] = 0;
  cases.push_back({"zero channels", zeroCh, false});
  std::string manyCh = bell;
  manyCh[kChannelByte] = char(255);
  cases.push_back({"255 channels", manyCh, false});
  std::string zeroRate = bell;
  std::memset(&zeroRate[kChannelByte + 1], 0, 4);
  cases.push_back({"zero sample rate", zeroRate, false});
  // The claimed length (last granule position) is never trusted: 2 GB of samples,
  // or the largest 64-bit count, changes nothing about what is decoded.
  std::string twoGb = bell;
  const uint64_t g2 = 1ull << 29;  // frames: 2 GB of 16-bit stereo
  std::memcpy(&twoGb[lastGranule(twoGb)], &g2, 8);
  cases.push_back({"2 GB claimed length", twoGb, true});
  std::string absurd = bell;
  const uint64_t gMax = ~0ull >> 1;
  std::memcpy(&absurd[lastGranule(absurd)], &gMax, 8);
  cases.push_back({"absurd sample count", absurd, true});
  // An Ogg stream of another codec: a first page (the bell's page header up to its
  // checksum, one segment) whose only packet is an Opus identification header.
  const std::string head("OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0", 19);
  cases.push_back(
      {"non-Vorbis Ogg", bell.substr(0, 26) + '\x01' + char(head.size()) + head, false});
  std::string noise(4096, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
  cases.push_back({"noise", noise, false});
  return cases;
}

}  // namespace vrel::test
