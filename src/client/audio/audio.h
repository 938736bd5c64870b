// The software mixer: every Ogg Vorbis file of the sound directory decoded into
// memory as mono float clips (oggclip.h), one stereo float output stream opened
// with SDL, and a list of playing voices mixed into it from SDL's audio callback.
// Game code starts one-shots (positional or not) and keeps loops alive by
// refreshing them every frame; a loop that stops being refreshed fades out by
// itself.
//
// Threads: the main thread calls play/play2d/loop/setListener, SDL's audio thread
// calls callback (hence mix). Both take mu_, the main thread only for list edits.
#pragma once

#include <SDL3/SDL_audio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/oggclip.h"
#include "math.h"

namespace vrel {

class Audio {
 public:
  static constexpr int kRate = 44100;        // output frames per second
  static constexpr int kChannels = 2;        // interleaved left, right
  static constexpr size_t kMaxVoices = 48;   // sounds beyond this are dropped
  static constexpr uint64_t kStaleMs = 151;  // a loop not refreshed this long fades out
  static constexpr float kFade = 0.0015f;    // loop gain step per output frame (~15 ms)
  static constexpr float kEndGain = 0.01f;   // a fading loop below this gain is removed

  // All clips together, whatever each file may cost on its own (oggclip.h).
  static constexpr size_t kMaxTotalFrames = 64u << 20;  // 256 MB

  // What the mixer plays: a decoded mono sound at its own rate.
  using Clip = SoundClip;

  // One playing sound.
  struct Voice {
    const Clip* clip = nullptr;  // not owning; null marks a finished voice
    double pos = 0.0;            // read position in source frames
    float volume = 1.0f;
    float pitch = 1.0f;     // playback speed factor
    float refDist = 25.0f;  // m, distance at which a positional sound is at half gain
    Vec3 at;                // world position
    bool world = false;     // positional: attenuated and panned
    bool looping = false;   // a refreshed loop rather than a one-shot
    uint32_t key = 0;       // caller's identity of a loop; 0 for one-shots
    float gain = 1.0f;      // current fade gain of a loop (one-shots keep 1)
    float target = 1.0f;    // gain the loop fades towards
    uint64_t seen = 0;      // ms (SDL_GetTicks) at the loop's last refresh
  };

  Audio() = default;
  ~Audio() { shutdown(); }
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;

  // Loads the clips of the first existing directory of dirs and opens the default
  // playback device. Returns the number of clips; 0 means silence (no directory, no
  // decodable file, no audio subsystem or no output device).
  size_t init(const std::vector<std::string>& dirs);
  // Destroys the stream if it is open. Safe after SDL_Quit, which has already
  // destroyed every stream by then.
  void shutdown();

  bool ready() const { return stream_ != nullptr; }
  std::vector<std::string> clipNames() const;
  // The clip of that name, or nullptr.
  const Clip* clip(const std::string& name) const;
  void setMasterVolume(float v) { master_.store(v); }
  float masterVolume() const { return master_.load(); }
  // Number of voices playing now, and a copy of them (taken under the lock).
  size_t voiceCount() const;
  std::vector<Voice> voices() const;
  // Holds or resumes the output: while held nothing is mixed, so nothing advances,
  // ends or fades. Does nothing without a stream.
  void pause(bool held);
  // Silences everything at once: every voice is dropped.
  void stopAll();

  void setListener(Vec3 pos, float yaw);
  // Positional one-shot.
  void play(const std::string& name, Vec3 at, float volume, float pitch, float refDist);
  // Non-positional one-shot.
  void play2d(const std::string& name, float volume, float pitch);
  // Starts or refreshes the loop identified by key; call it every frame to keep the
  // loop playing. A new loop fades in; another clip under the same key switches
  // the sound at once.
  void loop(uint32_t key, const std::string& name, Vec3 at, float volume, float pitch,
            float refDist, bool world);

  // SDL's stream callback; userdata is the Audio. Runs on the audio thread.
  static void SDLCALL callback(void* userdata, SDL_AudioStream* stream, int additional, int total);
  // Adds every voice into frames stereo frames of out (under the lock).
  void mix(float* out, int frames);

  // --- The mixer's pure parts, shared by the methods above and by tests ---------

  // Appends a one-shot voice when fewer than kMaxVoices play; false when dropped.
  static bool startVoice(std::vector<Voice>& voices, const Clip* clip, Vec3 at, float volume,
                         float pitch, float refDist, bool world);
  // The locked body of loop(): refresh the voice with this key or start one.
  static void refreshLoop(std::vector<Voice>& voices, uint32_t key, const Clip* clip, Vec3 at,
                          float volume, float pitch, float refDist, bool world, uint64_t nowMs);
  // Adds frames stereo frames of every voice to out, advances and ends voices, and
  // clamps out to [-1, 1]. nowMs is the clock loops' `seen` is measured against.
  static void mixVoices(std::vector<Voice>& voices, Vec3 listener, float listenerYaw, float master,
                        uint64_t nowMs, float* out, int frames);

 private:
  SDL_AudioStream* stream_ = nullptr;
  std::map<std::string, Clip> clips_;  // written only by init, before the stream opens
  mutable std::mutex mu_;              // guards voices_, listener_, listenerYaw_
  std::vector<Voice> voices_;
  Vec3 listener_;
  float listenerYaw_ = 0.0f;
  std::atomic<float> master_{0.8f};
  std::vector<float> scratch_;  // the audio thread's mix buffer, reused between callbacks
};

// The process's mixer; it outlives main and closes its stream last.
extern Audio g_audio;

}  // namespace vrel
