// The software mixer: mixing as a pure function of the voice list (gain by distance,
// panning, resampling, clipping, loop fades, the voice limit), loading a sound
// directory of real Ogg Vorbis files made by others and hostile ones, and the live
// stream on SDL's dummy, disk and missing drivers.
#include "audio/audio.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "client/audio/hostile_ogg.h"
#include "testutil.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using test::HostileCase;
using test::hostileFiles;
using test::kBell;
using test::kOther;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr float kPi = std::numbers::pi_v<float>;

Audio::Clip constantClip(float value, size_t frames = 44100, int rate = Audio::kRate) {
  Audio::Clip c;
  c.pcm.assign(frames, value);
  c.rate = rate;
  return c;
}

// Mixes the voices into a fresh buffer of `frames` stereo frames.
std::vector<float> mixed(std::vector<Audio::Voice>& voices, int frames, Vec3 listener = {},
                         float yaw = 0.0f, uint64_t nowMs = 0, float master = 1.0f) {
  std::vector<float> out(size_t(frames) * 2, 0.0f);
  Audio::mixVoices(voices, listener, yaw, master, nowMs, out.data(), frames);
  return out;
}

// --- Gain and pan ------------------------------------------------------------------------

struct PlacedCase {
  const char* what;
  Vec3 at;            // source position
  float refDist;      // m
  float yaw;          // listener heading, the listener at the origin
  float left, right;  // expected channel gains on a constant 1.0 clip
};

TEST(AudioMix, PositionalGainAndPan) {
  const float c = std::sqrt(0.5f);  // straight ahead: no pan, both sides at 0.707
  const PlacedCase cases[] = {
      {"ahead at refDist is at half gain", {0, 0, -50}, 50, 0, 0.5f * c, 0.5f * c},
      {"ahead at 2 x refDist is at a fifth", {0, 0, -100}, 50, 0, 0.2f * c, 0.2f * c},
      {"refDist 1 at 1 m is at half gain", {0, 0, -1}, 1, 0, 0.5f * c, 0.5f * c},
      {"refDist below 1 counts metres", {0, 0, -1}, 0.25f, 0, 0.5f * c, 0.5f * c},
      {"+90 degrees (right) is only right", {50, 0, 0}, 50, 0, 0.0f, 0.5f * 0.75f},
      {"-90 degrees (left) is only left", {-50, 0, 0}, 50, 0, 0.5f * 0.75f, 0.0f},
      {"behind sounds like ahead", {0, 0, 50}, 50, 0, 0.5f * c, 0.5f * c},
      {"turned left, -x is ahead", {-50, 0, 0}, 50, kPi / 2, 0.5f * c, 0.5f * c},
      {"turned left, -z is right", {0, 0, -50}, 50, kPi / 2, 0.0f, 0.5f * 0.75f},
      {"within half a metre no pan",
       {0.3f, 0, 0},
       25,
       0,
       1.0f / (0.012f * 0.012f + 1.0f),
       1.0f / (0.012f * 0.012f + 1.0f)},
  };
  Audio::Clip one = constantClip(1.0f);
  for (const PlacedCase& t : cases) {
    std::vector<Audio::Voice> voices;
    ASSERT_TRUE(Audio::startVoice(voices, &one, t.at, 1.0f, 1.0f, t.refDist, true));
    std::vector<float> out = mixed(voices, 64, Vec3{}, t.yaw);
    EXPECT_NEAR(out[20], t.left, 2e-3f) << t.what << " (left)";
    EXPECT_NEAR(out[21], t.right, 2e-3f) << t.what << " (right)";
  }
}

// A sound exactly to one side gives a pan of +-1 only up to rounding: the mixer
// must never take the square root of a number just below 0 (NaN samples).
TEST(AudioMix, SoundExactlyToTheSideNeverGivesNaN) {
  Audio::Clip one = constantClip(1.0f);
  struct Side {
    const char* what;
    float sign;  // +1 right, -1 left
    float distance;
  };
  const Side sides[] = {{"right, near", 1.0f, 3.0f},
                        {"right, far", 1.0f, 70.0f},
                        {"left, near", -1.0f, 3.0f},
                        {"left, far", -1.0f, 70.0f}};
  for (const Side& s : sides) {
    int bad = 0;
    for (int i = 0; i < 2000; ++i) {
      const float yaw = static_cast<float>(i) * 0.0031f;
      const Vec3 listener{static_cast<float>(i % 7) * 13.1f, 1.0f, -static_cast<float>(i % 5)};
      // The listener's right is (cos yaw, 0, -sin yaw).
      const Vec3 at = listener + Vec3{std::cos(yaw), 0.0f, -std::sin(yaw)} * (s.sign * s.distance);
      std::vector<Audio::Voice> voices;
      ASSERT_TRUE(Audio::startVoice(voices, &one, at, 1.0f, 1.0f, 25.0f, true));
      const std::vector<float> out = mixed(voices, 8, listener, yaw);
      for (float v : out)
        if (!(v >= 0.0f && v <= 1.0f)) ++bad;
    }
    EXPECT_EQ(bad, 0) << s.what << ": samples that are NaN or out of range";
  }
}

TEST(AudioMix, VolumeMasterAndNonPositionalSound) {
  Audio::Clip one = constantClip(1.0f);
  std::vector<Audio::Voice> voices;
  ASSERT_TRUE(Audio::startVoice(voices, &one, Vec3{}, 0.5f, 1.0f, 25.0f, false));
  // Far away and to the side means nothing for a non-positional sound.
  std::vector<float> out = mixed(voices, 16, Vec3{1000, 0, 0}, 1.0f, 0, 0.8f);
  EXPECT_FLOAT_EQ(out[10], 0.4f);
  EXPECT_FLOAT_EQ(out[11], 0.4f);
}

// --- Clipping, resampling, pitch -------------------------------------------------------------

TEST(AudioMix, OverlappingLoudSoundsAreClippedNotScaled) {
  Audio::Clip loud = constantClip(0.9f), quiet = constantClip(0.1f), neg = constantClip(-0.9f);
  struct Case {
    std::vector<const Audio::Clip*> clips;
    float expect;
  } cases[] = {
      {{&loud, &loud, &loud}, 1.0f},
      {{&neg, &neg}, -1.0f},
      {{&loud, &quiet}, 1.0f},
      {{&quiet, &quiet}, 0.2f},
  };
  for (const Case& t : cases) {
    std::vector<Audio::Voice> voices;
    for (const Audio::Clip* c : t.clips) Audio::startVoice(voices, c, Vec3{}, 1, 1, 25, false);
    std::vector<float> out = mixed(voices, 32);
    for (float s : out) ASSERT_NEAR(s, t.expect, 1e-6f) << t.clips.size() << " voices";
  }
}

TEST(AudioMix, ResamplesByClipRateAndPitch) {
  // A ramp clip: sample i holds i / 1000, so the value read tells the position.
  auto ramp = [](int rate) {
    Audio::Clip c;
    for (int i = 0; i < 1000; ++i) c.pcm.push_back(float(i) / 1000.0f);
    c.rate = rate;
    return c;
  };
  struct Case {
    const char* what;
    int rate;
    float pitch;
    double step;      // source frames per output frame
    int framesHeard;  // output frames until the one-shot ends
  } cases[] = {
      {"44,100 Hz at pitch 1", 44100, 1.0f, 1.0, 999},
      {"22,050 Hz clip plays at half speed, twice as long", 22050, 1.0f, 0.5, 1998},
      {"pitch 2 plays at double speed, half as long", 44100, 2.0f, 2.0, 500},
      {"22,050 Hz at pitch 2 plays at the output rate", 22050, 2.0f, 1.0, 999},
  };
  for (const Case& t : cases) {
    Audio::Clip clip = ramp(t.rate);
    std::vector<Audio::Voice> voices;
    Audio::startVoice(voices, &clip, Vec3{}, 1, t.pitch, 25, false);
    std::vector<float> out = mixed(voices, 3000);
    for (int j : {1, 3, 7, 100}) {
      const float expect = float(j * t.step / 1000.0);
      EXPECT_NEAR(out[2 * j], expect, 1e-5f) << t.what << ", frame " << j;
    }
    int heard = 0;
    while (heard < 3000 && (heard == 0 || out[2 * heard] != 0.0f)) ++heard;
    EXPECT_EQ(heard, t.framesHeard) << t.what;
    EXPECT_TRUE(voices.empty()) << t.what << ": a finished one-shot is freed";
  }
}

// --- Loops and the voice limit -----------------------------------------------------------------

TEST(AudioMix, UnrefreshedLoopFadesToSilenceAndIsFreed) {
  Audio::Clip one = constantClip(1.0f, 1000);
  std::vector<Audio::Voice> voices;
  Audio::refreshLoop(voices, 7, &one, Vec3{}, 1, 1, 25, false, 1000);
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0].gain, 0.0f) << "a new loop starts silent";

  // Refreshed (now - seen < 151 ms): fades in towards 1 and keeps playing across wraps.
  std::vector<float> out = mixed(voices, 4096, Vec3{}, 0, 1100);
  EXPECT_LT(out[0], 0.01f);
  EXPECT_GT(out[2 * 4095], 0.99f);
  ASSERT_EQ(voices.size(), 1u);

  // 151 ms after the last refresh it is stale: it fades and then goes.
  float level = 1.0f;
  int buffers = 0;
  while (!voices.empty() && buffers < 10) {
    out = mixed(voices, 1024, Vec3{}, 0, 1151);
    EXPECT_LT(out[2 * 1023], level) << "buffer " << buffers;
    level = out[2 * 1023];
    ++buffers;
  }
  EXPECT_TRUE(voices.empty()) << "a stale loop is removed once nearly silent";
  EXPECT_LT(level, 0.011f);
  EXPECT_GE(buffers, 3) << "the fade takes about 3000 frames, not one buffer";
}

TEST(AudioMix, LoopRefreshKeepsOrSwitchesItsVoice) {
  Audio::Clip a = constantClip(0.25f), b = constantClip(0.5f);
  std::vector<Audio::Voice> voices;
  Audio::refreshLoop(voices, 3, &a, Vec3{}, 1, 1, 25, false, 0);
  mixed(voices, 8000, Vec3{}, 0, 10);
  ASSERT_EQ(voices.size(), 1u);
  const float gain = voices[0].gain;
  EXPECT_GT(gain, 0.99f);

  // The same key with another clip switches the sound at once, restarting it,
  // without a fade; another key is another loop.
  Audio::refreshLoop(voices, 3, &b, Vec3{1, 2, 3}, 0.7f, 1.5f, 40, true, 20);
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0].clip, &b);
  EXPECT_EQ(voices[0].pos, 0.0);
  EXPECT_EQ(voices[0].gain, gain);
  EXPECT_TRUE(voices[0].world);
  EXPECT_EQ(voices[0].volume, 0.7f);
  EXPECT_EQ(voices[0].seen, 20u);
  Audio::refreshLoop(voices, 4, &b, Vec3{}, 1, 1, 25, false, 20);
  EXPECT_EQ(voices.size(), 2u);
}

TEST(AudioMix, FortyNinthVoiceIsDropped) {
  Audio::Clip one = constantClip(0.01f);
  std::vector<Audio::Voice> voices;
  for (size_t i = 0; i < Audio::kMaxVoices; ++i)
    ASSERT_TRUE(Audio::startVoice(voices, &one, Vec3{}, 1, 1, 25, false)) << "voice " << i;
  EXPECT_FALSE(Audio::startVoice(voices, &one, Vec3{}, 1, 1, 25, false));
  Audio::refreshLoop(voices, 9, &one, Vec3{}, 1, 1, 25, false, 0);
  EXPECT_EQ(voices.size(), Audio::kMaxVoices) << "neither a one-shot nor a new loop joins";
  std::vector<float> out = mixed(voices, 4);
  EXPECT_NEAR(out[0], 0.48f, 1e-5f) << "exactly 48 voices are heard";
}

TEST(AudioMix, UnusableNumbersStartNothing) {
  Audio::Clip one = constantClip(1.0f);
  const float nan = std::nanf("");
  std::vector<Audio::Voice> voices;
  EXPECT_FALSE(Audio::startVoice(voices, &one, Vec3{nan, 0, 0}, 1, 1, 25, true));
  EXPECT_FALSE(Audio::startVoice(voices, &one, Vec3{}, INFINITY, 1, 25, true));
  EXPECT_FALSE(Audio::startVoice(voices, &one, Vec3{}, 1, 0, 25, true));
  EXPECT_FALSE(Audio::startVoice(voices, &one, Vec3{}, 1, -1, 25, true));
  EXPECT_FALSE(Audio::startVoice(voices, nullptr, Vec3{}, 1, 1, 25, true));
  Audio::refreshLoop(voices, 1, &one, Vec3{}, nan, 1, 25, false, 0);
  EXPECT_TRUE(voices.empty());
  // One-sample clips wrap or end without reading past their end.
  Audio::Clip tiny = constantClip(0.5f, 1);
  Audio::startVoice(voices, &tiny, Vec3{}, 1, 1, 25, false);
  Audio::refreshLoop(voices, 1, &tiny, Vec3{}, 1, 1, 25, false, 0);
  std::vector<float> out = mixed(voices, 256);
  EXPECT_EQ(voices.size(), 1u) << "the one-shot ended, the loop plays";
  for (float s : out) EXPECT_TRUE(std::isfinite(s));
}

// --- The live mixer ----------------------------------------------------------------------------

// A sound directory with two real files by others, one under an upper-case stem,
// plus files that must not load.
struct SoundDir {
  TempDir dir{"vrel_audio"};
  fs::path sounds;
  SoundDir() {
    sounds = dir.path / "sounds";
    fs::create_directories(sounds);
    fs::copy_file(kBell, sounds / "bell.ogg");
    fs::copy_file(kOther, sounds / "Grenade_Exp.ogg");
    fs::copy_file(kBell, sounds / "LOUD.OGG");  // the extension must be exactly .ogg
    fs::copy_file(kBell, sounds / "bell.oga");  // likewise
    fs::create_directories(sounds / "sub");
    fs::copy_file(kBell, sounds / "sub" / "deep.ogg");  // not recursive
  }
};

// SDL reads its own copy of the environment, so the driver is chosen through hints
// that take precedence over it.
void setHint(const char* name, const char* value) {
  SDL_SetHintWithPriority(name, value, SDL_HINT_OVERRIDE);
}

class AudioLive : public ::testing::Test {
 protected:
  void SetUp() override { setHint(SDL_HINT_AUDIO_DRIVER, "dummy"); }
  void TearDown() override {
    SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
    SDL_ResetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE);
  }
};

TEST_F(AudioLive, LoadsEveryOggOfTheFirstExistingDirectoryByLowerCaseStem) {
  SoundDir sd;
  Audio audio;
  EXPECT_EQ(audio.init({(sd.dir.path / "missing").string(), sd.sounds.string(), "/"}), 2u);
  EXPECT_TRUE(audio.ready());
  EXPECT_EQ(audio.clipNames(), (std::vector<std::string>{"bell", "grenade_exp"}));
  EXPECT_NE(audio.clip("grenade_exp"), nullptr);
  EXPECT_EQ(audio.clip("Grenade_Exp"), nullptr) << "names are compared exactly";
  EXPECT_FLOAT_EQ(audio.masterVolume(), 0.8f);
  audio.shutdown();
  EXPECT_FALSE(audio.ready());
}

TEST_F(AudioLive, NoDirectoryOrOnlyUpperCaseExtensionsMeansSilence) {
  TempDir dir{"vrel_audio"};
  fs::copy_file(kBell, dir.path / "LOUD.OGG");
  Audio audio;
  EXPECT_EQ(audio.init({(dir.path / "missing").string()}), 0u);
  EXPECT_EQ(audio.init({dir.path.string()}), 0u);
  EXPECT_FALSE(audio.ready());
  audio.play2d("loud", 1, 1);
  EXPECT_EQ(audio.voiceCount(), 0u);
}

TEST_F(AudioLive, EachHostileFileIsSkippedWithOneLine) {
  SoundDir sd;
  std::vector<HostileCase> cases = hostileFiles();
  size_t bad = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(writeFile(sd.sounds / ("hostile" + std::to_string(i) + ".ogg"), cases[i].bytes));
    bad += cases[i].decodes ? 0 : 1;
  }
  // A file claiming to be far larger than any sound: refused by its size, unread.
  {
    std::ofstream(sd.sounds / "huge.ogg").close();
    fs::resize_file(sd.sounds / "huge.ogg", kMaxSoundFileBytes + 1);
    ++bad;
  }
  Audio audio;
  testing::internal::CaptureStdout();
  const size_t n = audio.init({sd.sounds.string()});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 2 + cases.size() + 1 - bad);
  size_t lines = 0;
  for (size_t at = log.find("[audio] skipping "); at != std::string::npos;
       at = log.find("[audio] skipping ", at + 1))
    ++lines;
  EXPECT_EQ(lines, bad) << log;
  EXPECT_NE(log.find("[audio] skipping huge.ogg: larger than 32 MB\n"), std::string::npos) << log;
}

TEST_F(AudioLive, PlaysThroughTheStreamAndDropsTheFortyNinthVoice) {
  SoundDir sd;
  Audio audio;
  ASSERT_EQ(audio.init({sd.sounds.string()}), 2u);
  ASSERT_TRUE(audio.ready());
  audio.setListener(Vec3{0, 0, 0}, 0);
  audio.play2d("no_such_sound", 1, 1);
  EXPECT_EQ(audio.voiceCount(), 0u) << "an unknown name plays nothing";
  // The bell lasts longer than these calls take, so none ends in between.
  for (int i = 0; i < 49; ++i) audio.play("bell", Vec3{0, 0, -10}, 0.1f, 0.5f, 25);
  EXPECT_EQ(audio.voiceCount(), Audio::kMaxVoices);
  audio.shutdown();
  EXPECT_EQ(audio.voiceCount(), 0u);

  // A loop kept alive plays on; once no longer refreshed the audio thread fades
  // it out and frees it.
  ASSERT_EQ(audio.init({sd.sounds.string()}), 2u);
  for (int i = 0; i < 20; ++i) {
    audio.loop(1, "bell", Vec3{}, 1, 1, 25, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  EXPECT_EQ(audio.voiceCount(), 1u);
  for (int i = 0; i < 100 && audio.voiceCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(audio.voiceCount(), 0u);
}

TEST_F(AudioLive, DiskDriverWritesWhatWasHeard) {
  SoundDir sd;
  const fs::path raw = sd.dir.path / "out.raw";
  setHint(SDL_HINT_AUDIO_DRIVER, "disk");
  setHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, raw.c_str());
  Audio audio;
  ASSERT_EQ(audio.init({sd.sounds.string()}), 2u);
  audio.play2d("bell", 1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  audio.shutdown();
  const std::string bytes = readFile(raw);
  ASSERT_GE(bytes.size(), 4096u);
  float peak = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float s;
    std::memcpy(&s, &bytes[i], 4);
    peak = std::max(peak, std::fabs(s));
  }
  EXPECT_GT(peak, 0.05f) << "the output file holds the bell";
  EXPECT_LE(peak, 1.0f);
}

TEST_F(AudioLive, NoOutputDeviceMeansSilenceWithOneLine) {
  SoundDir sd;
  setHint(SDL_HINT_AUDIO_DRIVER, "no_such_driver");
  Audio audio;
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio.init({sd.sounds.string()}), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[audio] cannot init audio: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(audio.ready());
  EXPECT_TRUE(audio.clipNames().empty());
  audio.play2d("bell", 1, 1);
  audio.loop(1, "bell", Vec3{}, 1, 1, 25, false);
  EXPECT_EQ(audio.voiceCount(), 0u);
}

TEST_F(AudioLive, StreamClosedAfterSdlQuitIsNotClosedTwice) {
  SoundDir sd;
  Audio audio;
  ASSERT_EQ(audio.init({sd.sounds.string()}), 2u);
  audio.play2d("bell", 1, 1);
  SDL_Quit();  // as main does before the globals go
  audio.shutdown();
  EXPECT_FALSE(audio.ready());
}

}  // namespace
}  // namespace vrel
