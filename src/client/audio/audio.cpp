/*
 * Loads the .ogg clips of the first existing directory into a map keyed by lowercased file stem,
 * within a total frame budget, then opens one SDL stereo float stream whose callback mixes the
 * voice list. Main-thread calls (play, play2d, loop) look up the clip, take mu_ and pass the list
 * to the static startVoice or refreshLoop. The audio thread reaches mixVoices through callback and
 * mix under the same lock. Voices keep raw pointers into clips_, so init drops every voice before
 * it rebuilds the map.
 */
#include "audio/audio.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "text.h"

namespace vrel {

Audio g_audio;

namespace {

namespace fs = std::filesystem;

// A playing call's numbers come from game state that a server fed; a NaN or an
// infinity would poison every sample mixed after it, so such calls are ignored.
bool usable(Vec3 at, float volume, float pitch, float refDist) {
  // A positive, finite pitch keeps the read position moving forward through the clip.
  return std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z) &&
         std::isfinite(volume) && std::isfinite(refDist) && std::isfinite(pitch) && pitch > 0.0f;
}

std::string lowerStem(const fs::path& p) {
  return lowerAscii(p.stem().string());
}

}  // namespace

// --- Set-up and tear-down ---------------------------------------------------------------

size_t Audio::init(const std::vector<std::string>& dirs) {
  // shutdown runs before clips_ is cleared, so no voice still points into a clip that is being
  // destroyed.
  shutdown();
  clips_.clear();
  std::error_code ec;
  const std::string* dir = nullptr;
  // Only the first directory that exists is used, even if none of its files decode.
  for (const std::string& d : dirs) {
    if (fs::is_directory(d, ec)) {
      dir = &d;
      break;
    }
  }
  if (!dir) return 0;

  size_t totalFrames = 0;
  // Iteration stops at the first filesystem error. Because directory order is unspecified, which
  // files the budget leaves out depends on that order.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".ogg" || !it->is_regular_file(ec)) continue;
    const std::string file = path.filename().string();
    if (totalFrames >= kMaxTotalFrames) {
      printf("[audio] skipping %s: the sound memory budget is used up\n", file.c_str());
      continue;
    }
    // The cap is the smaller of the per-clip limit and the budget left. With 62 Mi frames used, a
    // clip may have at most 2 Mi frames, and a longer one is refused.
    ClipResult r =
        readOggClip(path.string(), std::min(kMaxClipFrames, kMaxTotalFrames - totalFrames));
    if (!r.ok) {
      printf("[audio] skipping %s: %s\n", file.c_str(), r.error.c_str());
      continue;
    }
    totalFrames += r.clip.pcm.size();
    // A later file with the same lowercased stem replaces the earlier clip, but the frames of both
    // still count against the budget.
    clips_[lowerStem(path)] = std::move(r.clip);
  }
  // When no clips load, SDL audio is never initialised.
  if (clips_.empty()) return 0;

  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    fprintf(stderr, "[audio] cannot init audio: %s\n", SDL_GetError());
    clips_.clear();
    return 0;
  }
  // F32, two channels and kRate match the interleaved left/right floats that mixVoices writes.
  const SDL_AudioSpec spec{SDL_AUDIO_F32, kChannels, kRate};
  stream_ =
      SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, &Audio::callback, this);
  if (!stream_) {
    fprintf(stderr, "[audio] no output device: %s\n", SDL_GetError());
    clips_.clear();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
  }
  // The device stream opens paused, so nothing is mixed until it is resumed here.
  SDL_ResumeAudioStreamDevice(stream_);
  return clips_.size();
}

void Audio::shutdown() {
  if (!stream_) return;
  // SDL_Quit destroys every audio stream itself; after it the handle is already
  // gone and must not be destroyed a second time.
  if (SDL_WasInit(SDL_INIT_AUDIO) != 0) {
    SDL_DestroyAudioStream(stream_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  // The handle is cleared even when SDL had already quit, so a second shutdown returns early.
  stream_ = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  voices_.clear();
}

std::vector<std::string> Audio::clipNames() const {
  std::vector<std::string> names;
  names.reserve(clips_.size());
  for (const auto& [name, clip] : clips_) names.push_back(name);
  return names;
}

// Reads clips_ without mu_, because only init writes the map. Names must match a lowercased stem
// exactly.
const Audio::Clip* Audio::clip(const std::string& name) const {
  auto it = clips_.find(name);
  return it == clips_.end() ? nullptr : &it->second;
}

size_t Audio::voiceCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return voices_.size();
}

std::vector<Audio::Voice> Audio::voices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return voices_;
}

void Audio::pause(bool held) {
  if (!stream_) return;
  if (held)
    SDL_PauseAudioStreamDevice(stream_);
  else
    SDL_ResumeAudioStreamDevice(stream_);
}

void Audio::stopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  voices_.clear();
}

// --- Playing ------------------------------------------------------------------------------

void Audio::setListener(Vec3 pos, float yaw) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = pos;
  listenerYaw_ = yaw;
}

void Audio::play(const std::string& name, Vec3 at, float volume, float pitch, float refDist) {
  if (!stream_) return;
  const Clip* c = clip(name);
  if (!c) return;
  std::lock_guard<std::mutex> lock(mu_);
  startVoice(voices_, c, at, volume, pitch, refDist, true);
}

void Audio::play2d(const std::string& name, float volume, float pitch) {
  if (!stream_) return;
  const Clip* c = clip(name);
  if (!c) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The zero position and 25 m only have to pass usable(); with world false, the mixer ignores
  // both.
  startVoice(voices_, c, Vec3{}, volume, pitch, 25.0f, false);
}

void Audio::loop(uint32_t key, const std::string& name, Vec3 at, float volume, float pitch,
                 float refDist, bool world) {
  if (!stream_) return;
  const Clip* c = clip(name);
  if (!c) return;
  const uint64_t now = SDL_GetTicks();
  std::lock_guard<std::mutex> lock(mu_);
  refreshLoop(voices_, key, c, at, volume, pitch, refDist, world, now);
}

bool Audio::startVoice(std::vector<Voice>& voices, const Clip* clip, Vec3 at, float volume,
                       float pitch, float refDist, bool world) {
  // Loops count towards kMaxVoices too. A dropped sound is simply not heard.
  if (!clip || !usable(at, volume, pitch, refDist) || voices.size() >= kMaxVoices) return false;
  Voice v;
  v.clip = clip;
  v.volume = volume;
  v.pitch = pitch;
  v.refDist = refDist;
  v.at = at;
  v.world = world;
  voices.push_back(v);
  return true;
}

void Audio::refreshLoop(std::vector<Voice>& voices, uint32_t key, const Clip* clip, Vec3 at,
                        float volume, float pitch, float refDist, bool world, uint64_t nowMs) {
  if (!clip || !usable(at, volume, pitch, refDist)) return;
  for (Voice& v : voices) {
    // One-shots are never looping, so only a loop started under this key matches.
    if (!v.looping || v.key != key) continue;
    if (v.clip != clip) {
      v.clip = clip;  // another sound under the same key: switch without a fade
      v.pos = 0.0;
    }
    v.world = world;
    v.at = at;
    v.volume = volume;
    v.pitch = pitch;
    v.refDist = refDist;
    // Raising target back to 1 revives a loop that had begun fading out; its gain climbs again
    // from where it was.
    v.target = 1.0f;
    v.seen = nowMs;
    return;
  }
  // A loop dropped for lack of voices is tried again at its next refresh.
  if (!startVoice(voices, clip, at, volume, pitch, refDist, world)) return;
  Voice& v = voices.back();
  v.looping = true;
  v.key = key;
  v.gain = 0.0f;  // a new loop fades in
  v.target = 1.0f;
  v.seen = nowMs;
}

// --- Mixing ---------------------------------------------------------------------------------

void SDLCALL Audio::callback(void* userdata, SDL_AudioStream* stream, int additional, int) {
  Audio* self = static_cast<Audio*>(userdata);
  // additional is in bytes, four per float. For example, 4096 bytes gives 1024 floats, which is
  // 512 stereo frames.
  if (!self || additional < 4) return;  // nothing whole to give
  const int floats = additional / 4;
  // The buffer is zeroed because mixVoices adds into it rather than overwriting it.
  self->scratch_.assign(size_t(floats), 0.0f);
  self->mix(self->scratch_.data(), floats / kChannels);
  SDL_PutAudioStreamData(stream, self->scratch_.data(), floats * 4);
}

void Audio::mix(float* out, int frames) {
  const float m = master_.load();
  const uint64_t now = SDL_GetTicks();
  std::lock_guard<std::mutex> lock(mu_);
  mixVoices(voices_, listener_, listenerYaw_, m, now, out, frames);
}

void Audio::mixVoices(std::vector<Voice>& voices, Vec3 listener, float listenerYaw, float master,
                      uint64_t nowMs, float* out, int frames) {
  if (!out || frames <= 0) return;
  const float cy = std::cos(listenerYaw), sy = std::sin(listenerYaw);
  for (Voice& v : voices) {
    if (!v.clip) continue;
    const std::vector<float>& pcm = v.clip->pcm;
    const size_t n = pcm.size();
    if (n == 0) {
      v.clip = nullptr;
      continue;
    }
    float g = master * v.volume;
    float l = 1.0f, r = 1.0f;
    if (v.world) {
      const Vec3 d = v.at - listener;
      const float dist = length(d);
      // At dist equal to refDist, c is 1 and the gain halves. With refDist 40 and dist 80, c is 2
      // and the gain is 1/5. A refDist of 1 or less uses the raw distance.
      const float c = v.refDist > 1.0f ? dist / v.refDist : dist;
      g *= 1.0f / (c * c + 1.0f);
      // Within half a metre the direction means nothing: both channels stay at 1.
      if (dist > 0.5f) {
        // -1 fully left, +1 fully right; exactly to the side it rounds past +-1.
        const float pan = std::clamp((d.x * cy - d.z * sy) / dist, -1.0f, 1.0f);
        // This is equal-power panning, narrowed towards the side. At pan 0, k is 1 and each
        // channel is about 0.707. At pan 1, k is 0.75, giving l = 0 and r = 0.75. Non-positional
        // voices keep 1 on both channels.
        const float k = 0.75f + 0.25f * (1.0f - std::fabs(pan));
        l = std::sqrt((1.0f - pan) / 2.0f) * k;
        r = std::sqrt((1.0f + pan) / 2.0f) * k;
      }
    }
    // A 22050 Hz clip at pitch 1 advances 0.5 source frames per output frame.
    const double step = double(v.clip->rate) / double(kRate) * double(v.pitch);
    for (int j = 0; j < frames; ++j) {
      const double e = std::floor(v.pos);
      size_t i = 0;
      float h = 0.0f;
      // Interpolation needs samples e and e+1. With n = 1000, a position of 999 ends the voice, so
      // the last sample itself is never played.
      if (e + 1.0 >= double(n)) {
        if (!v.looping) {
          v.clip = nullptr;  // a finished one-shot gives nothing to the rest of the buffer
          break;
        }
        // The wrap drops the fractional remainder, and this frame plays pcm[0].
        v.pos = 0.0;  // a loop wraps to its first sample
      } else {
        i = size_t(e);
        h = float(v.pos - e);
      }
      // This is a one-pole fade applied per output frame; one-shots keep gain 1. Falling from 1 to
      // kEndGain takes about 3070 frames, roughly 70 ms.
      if (v.looping) v.gain += (v.target - v.gain) * kFade;
      const float s = h > 0.0f ? (1.0f - h) * pcm[i] + h * pcm[i + 1] : pcm[i];
      const float u = v.gain * g * s;
      out[2 * j] += l * u;
      out[2 * j + 1] += r * u;
      v.pos += step;
    }
    if (v.clip && v.looping) {
      // seen can be newer than nowMs, because the main thread may refresh after mix read the
      // clock. The first test stops the unsigned subtraction from wrapping.
      const bool stale = nowMs >= v.seen && nowMs - v.seen >= kStaleMs;
      if (stale) v.target = 0.0f;
      // Removal is checked only after a whole buffer, so a fade can last up to one buffer past
      // kEndGain.
      if ((stale || v.target == 0.0f) && v.gain < kEndGain) v.clip = nullptr;
    }
  }
  // Finished voices are erased after the loop, so the range-for above is not invalidated while it
  // runs.
  voices.erase(std::remove_if(voices.begin(), voices.end(),
                              [](const Voice& v) { return v.clip == nullptr; }),
               voices.end());
  // Summed voices beyond full scale are clipped to [-1, 1].
  for (int j = 0; j < 2 * frames; ++j) out[j] = std::clamp(out[j], -1.0f, 1.0f);
}

}  // namespace vrel
