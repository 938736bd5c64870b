// Ogg Vorbis files into mono clips: a real file made by others decodes exactly as
// the decoder's own path does, hostile files are refused with a reason or decoded
// within bounds, and files on disk are read only within the size cap.
#include "audio/oggclip.h"

#include <gtest/gtest.h>
#include <stb_vorbis.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/audio/hostile_ogg.h"
#include "testutil.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using test::bellBytes;
using test::HostileCase;
using test::hostileFiles;
using test::kBell;
using test::TempDir;

ClipResult decode(const std::string& bytes, size_t maxFrames = kMaxClipFrames) {
  return decodeOggClip(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), maxFrames);
}

TEST(OggClip, StereoFileByOthersBecomesTheAverageOfItsChannels) {
  const std::string bytes = bellBytes();
  const ClipResult r = decode(bytes);
  ASSERT_TRUE(r.ok) << r.error;
  const SoundClip& clip = r.clip;
  EXPECT_EQ(clip.rate, 44100);

  // The same file through the decoder's own one-call path, 16-bit interleaved.
  int ch = 0, rate = 0;
  short* pcm = nullptr;
  const int n = stb_vorbis_decode_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         int(bytes.size()), &ch, &rate, &pcm);
  ASSERT_GT(n, 0);
  ASSERT_EQ(ch, 2);
  ASSERT_EQ(clip.pcm.size(), size_t(n));
  float peak = 0;
  for (int i = 0; i < n; ++i) {
    const float expect = float(pcm[2 * i] + pcm[2 * i + 1]) / (2 * 32768.0f);
    ASSERT_EQ(clip.pcm[size_t(i)], expect) << "frame " << i;
    peak = std::max(peak, std::fabs(clip.pcm[size_t(i)]));
  }
  free(pcm);
  EXPECT_GT(peak, 0.05f) << "the bell is audible";
}

TEST(OggClip, HostileFilesAreRefusedOrDecodedWithinBounds) {
  for (const HostileCase& t : hostileFiles()) {
    const ClipResult r = decode(t.bytes);
    EXPECT_EQ(r.ok, t.decodes) << t.what << ": " << r.error;
    if (r.ok) {
      EXPECT_LT(r.clip.pcm.size(), 200000u) << t.what << " decodes only its real samples";
    } else {
      EXPECT_FALSE(r.error.empty()) << t.what;
      EXPECT_TRUE(r.clip.pcm.empty()) << t.what;
    }
  }
}

TEST(OggClip, ClipLongerThanTheLimitIsRefused) {
  const ClipResult r = decode(bellBytes(), 1000);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("longer than 1000 frames"), std::string::npos) << r.error;
}

// From disk: a readable file decodes as its bytes do; a missing one, or one
// claiming to be far larger than any sound, is refused with its reason, unread.
TEST(OggClip, FilesAreReadWithinTheSizeCap) {
  TempDir dir{"vrel_oggclip"};
  const fs::path huge = dir.path / "huge.ogg";
  std::ofstream(huge).close();
  fs::resize_file(huge, kMaxSoundFileBytes + 1);
  struct Case {
    std::string path;
    bool ok;
    const char* error;  // what a refusal says
  } cases[] = {
      {kBell, true, ""},
      {(dir.path / "missing.ogg").string(), false, "cannot read its size"},
      {huge.string(), false, "larger than 32 MB"},
  };
  for (const Case& t : cases) {
    const ClipResult r = readOggClip(t.path);
    EXPECT_EQ(r.ok, t.ok) << t.path << ": " << r.error;
    EXPECT_EQ(r.error, t.error) << t.path;
    if (t.ok) {
      EXPECT_EQ(r.clip.pcm, decode(bellBytes()).clip.pcm) << t.path;
    }
  }
}

}  // namespace
}  // namespace vrel
