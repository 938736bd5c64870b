#include "audio/audio.h"
#include "text.h"

#include <SDL3/SDL.h>
#include <stb_vorbis.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vrel {

Audio g_audio;

namespace {

namespace fs = std::filesystem;

constexpr int kMaxFrameSamples = 4096;  // samples per channel of the largest Vorbis frame
constexpr int kMaxChannels = 16;        // the decoder refuses more itself

// A playing call's numbers come from game state that a server fed; a NaN or an
// infinity would poison every sample mixed after it, so such calls are ignored.
bool usable(Vec3 at, float volume, float pitch, float refDist) {
  return std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z) &&
         std::isfinite(volume) && std::isfinite(refDist) && std::isfinite(pitch) && pitch > 0.0f;
}

std::string lowerStem(const fs::path& p) {
  return lowerAscii(p.stem().string());
}

// Reads a whole file of at most maxBytes; false with a reason otherwise.
bool readBounded(const fs::path& path, size_t maxBytes, std::vector<uint8_t>& out,
                 std::string& error) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    error = "cannot read its size";
    return false;
  }
  if (size > maxBytes) {
    error = "larger than " + std::to_string(maxBytes >> 20) + " MB";
    return false;
  }
  FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) {
    error = "cannot open it";
    return false;
  }
  out.resize(size_t(size));
  const size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  if (got != out.size()) {
    error = "cannot read it";
    return false;
  }
  return true;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A decoded sample as the decoder's own 16-bit output rounds it, clamped to
// [-32768, 32767]. Its fast rounding trick (adding a magic number and reading the
// float's bits) overflows on the huge values a damaged stream can decode to, so
// those are clamped before it.
int sample16(float f) {
  constexpr float kMagic = 1.5f * float(1 << (23 - 15)) + 0.5f / float(1 << 15);
  constexpr int32_t kAddend = ((150 - 15) << 23) + (1 << 22);
  if (f >= 1.0f) return 32767;
  if (!(f > -1.0f)) return f <= -1.0f ? -32768 : 0;  // NaN counts as silence
  const float t = f + kMagic;
  int32_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  return std::clamp(bits - kAddend, -32768, 32767);
}

// Whether a Vorbis comment header's counts and lengths all lie inside the packet
// and stay small. The decoder allocates what they claim before reading the bytes,
// and does not survive the allocation failing.
bool sensibleComments(const std::vector<uint8_t>& packet) {
  constexpr uint32_t kMaxComments = 1024;
  if (packet.size() < 7 + 4 || packet[0] != 3 || std::memcmp(&packet[1], "vorbis", 6) != 0)
    return false;
  size_t at = 7;
  const uint32_t vendor = le32(&packet[at]);
  at += 4;
  if (vendor > packet.size() - at) return false;
  at += vendor;
  if (packet.size() - at < 4) return false;
  const uint32_t count = le32(&packet[at]);
  at += 4;
  if (count > kMaxComments) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (packet.size() - at < 4) return false;
    const uint32_t len = le32(&packet[at]);
    at += 4;
    if (len > packet.size() - at) return false;
    at += len;
  }
  return true;
}

// Checks the container before the decoder sees it: the bytes must be whole Ogg
// pages back to back, the last one closing the stream (a file cut short, in a
// page or at a page boundary, fails; the decoder would play whatever prefix it
// could read), and the stream's comment header must be sane.
bool sensibleOgg(const uint8_t* data, size_t size, std::string& error) {
  constexpr size_t kMaxHeaderPacket = 256 * 1024;
  size_t at = 0;
  bool lastEnds = false;
  uint32_t serial = 0;
  int packetIndex = 0;  // of the first logical stream: 0 id, 1 comments, 2 setup
  std::vector<uint8_t> packet;
  bool commentsSeen = false;
  while (at < size) {
    if (size - at < 27 || std::memcmp(data + at, "OggS", 4) != 0) {
      error = "not a complete Ogg stream (truncated or damaged)";
      return false;
    }
    const size_t segments = data[at + 26];
    if (size - at - 27 < segments) {
      error = "not a complete Ogg stream (truncated or damaged)";
      return false;
    }
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += data[at + 27 + i];
    const size_t pageBytes = 27 + segments + body;
    if (size - at < pageBytes) {
      error = "not a complete Ogg stream (truncated or damaged)";
      return false;
    }
    const uint32_t pageSerial = le32(data + at + 14);
    if (at == 0) serial = pageSerial;
    if (pageSerial == serial && !commentsSeen) {
      const uint8_t* seg = data + at + 27 + segments;
      for (size_t i = 0; i < segments && !commentsSeen; ++i) {
        const size_t n = data[at + 27 + i];
        if (packetIndex == 1) {
          if (packet.size() + n > kMaxHeaderPacket) {
            error = "oversized comment header";
            return false;
          }
          packet.insert(packet.end(), seg, seg + n);
        }
        seg += n;
        if (n < 255) {  // a lacing value below 255 ends the packet
          if (packetIndex == 1) {
            if (!sensibleComments(packet)) {
              error = "damaged comment header";
              return false;
            }
            commentsSeen = true;
          }
          ++packetIndex;
        }
      }
    }
    lastEnds = (data[at + 5] & 0x04) != 0;  // end-of-stream flag
    at += pageBytes;
  }
  if (!lastEnds) {
    error = "not a complete Ogg stream (truncated or damaged)";
    return false;
  }
  if (!commentsSeen) {
    error = "no Vorbis comment header";
    return false;
  }
  return true;
}

}  // namespace

// --- Decoding -----------------------------------------------------------------------

bool Audio::decodeClip(const uint8_t* data, size_t size, Clip& out, std::string& error,
                       size_t maxFrames) {
  if (!data || size == 0) {
    error = "empty file";
    return false;
  }
  if (size > kMaxFileBytes || size > size_t(INT_MAX)) {
    error = "file too large";
    return false;
  }
  if (!sensibleOgg(data, size, error)) return false;
  // Every table the decoder builds from the headers (codebooks, floors, windows)
  // comes out of this fixed arena, so a header claiming millions of codebook
  // entries fails with "out of memory" here instead of allocating what it claims.
  // The arena is left uninitialised: pages the decoder never touches cost nothing.
  std::unique_ptr<char[]> arena(new char[kDecoderArenaBytes]);
  stb_vorbis_alloc alloc{arena.get(), int(kDecoderArenaBytes)};
  int err = 0;
  stb_vorbis* v = stb_vorbis_open_memory(data, int(size), &err, &alloc);
  if (!v) {
    error = "not a decodable Ogg Vorbis stream (decoder error " + std::to_string(err) + ")";
    return false;
  }
  const stb_vorbis_info info = stb_vorbis_get_info(v);
  const int ch = info.channels;
  const long rate = long(info.sample_rate);
  if (ch < 1 || ch > kMaxChannels) {
    stb_vorbis_close(v);
    error = "unusable channel count " + std::to_string(ch);
    return false;
  }
  if (rate < kMinClipRate || rate > kMaxClipRate) {
    stb_vorbis_close(v);
    error = "unusable sample rate " + std::to_string(rate);
    return false;
  }

  // Decoded frame by frame as 16-bit samples and folded to mono on the way, so the
  // only growing buffer is the clip itself, bounded by maxFrames whatever length the
  // stream claims.
  std::vector<float> pcm;
  const float scale = float(ch) * 32768.0f;
  bool tooLong = false;
  for (;;) {
    int channels = 0;
    float** out = nullptr;
    const int n = stb_vorbis_get_frame_float(v, &channels, &out);
    if (n <= 0 || !out || channels != ch) break;
    if (n > kMaxFrameSamples || pcm.size() + size_t(n) > maxFrames) {
      tooLong = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      int sum = 0;
      for (int c = 0; c < ch; ++c) sum += sample16(out[c][i]);
      pcm.push_back(float(sum) / scale);
    }
  }
  // A stream that ends inside a page or a packet leaves the decoder in error; a
  // clean end of the last page does not.
  const int endError = stb_vorbis_get_error(v);
  stb_vorbis_close(v);
  if (tooLong) {
    error = "longer than " + std::to_string(maxFrames) + " frames";
    return false;
  }
  if (endError != VORBIS__no_error) {
    error = "truncated or corrupt after " + std::to_string(pcm.size()) + " frames (decoder error " +
            std::to_string(endError) + ")";
    return false;
  }
  if (pcm.empty()) {
    error = "no samples";
    return false;
  }
  pcm.shrink_to_fit();
  out.pcm = std::move(pcm);
  out.rate = int(rate);
  return true;
}

// --- Set-up and tear-down ---------------------------------------------------------------

size_t Audio::init(const std::vector<std::string>& dirs) {
  shutdown();
  clips_.clear();
  std::error_code ec;
  const std::string* dir = nullptr;
  for (const std::string& d : dirs) {
    if (fs::is_directory(d, ec)) {
      dir = &d;
      break;
    }
  }
  if (!dir) return 0;

  size_t totalFrames = 0;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".ogg" || !it->is_regular_file(ec)) continue;
    const std::string file = path.filename().string();
    if (totalFrames >= kMaxTotalFrames) {
      printf("[audio] skipping %s: the sound memory budget is used up\n", file.c_str());
      continue;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    Clip clip;
    if (!readBounded(path, kMaxFileBytes, bytes, error) ||
        !decodeClip(bytes.data(), bytes.size(), clip, error,
                    std::min(kMaxClipFrames, kMaxTotalFrames - totalFrames))) {
      printf("[audio] skipping %s: %s\n", file.c_str(), error.c_str());
      continue;
    }
    totalFrames += clip.pcm.size();
    clips_[lowerStem(path)] = std::move(clip);
  }
  if (clips_.empty()) return 0;

  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    fprintf(stderr, "[audio] cannot init audio: %s\n", SDL_GetError());
    clips_.clear();
    return 0;
  }
  const SDL_AudioSpec spec{SDL_AUDIO_F32, kChannels, kRate};
  stream_ =
      SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, &Audio::callback, this);
  if (!stream_) {
    fprintf(stderr, "[audio] no output device: %s\n", SDL_GetError());
    clips_.clear();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
  }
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
    v.target = 1.0f;
    v.seen = nowMs;
    return;
  }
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
  if (!self || additional < 4) return;  // nothing whole to give
  const int floats = additional / 4;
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
      const float c = v.refDist > 1.0f ? dist / v.refDist : dist;
      g *= 1.0f / (c * c + 1.0f);
      // Within half a metre the direction means nothing: both channels stay at 1.
      if (dist > 0.5f) {
        // -1 fully left, +1 fully right; exactly to the side it rounds past +-1.
        const float pan = std::clamp((d.x * cy - d.z * sy) / dist, -1.0f, 1.0f);
        const float k = 0.75f + 0.25f * (1.0f - std::fabs(pan));
        l = std::sqrt((1.0f - pan) / 2.0f) * k;
        r = std::sqrt((1.0f + pan) / 2.0f) * k;
      }
    }
    const double step = double(v.clip->rate) / double(kRate) * double(v.pitch);
    for (int j = 0; j < frames; ++j) {
      const double e = std::floor(v.pos);
      size_t i = 0;
      float h = 0.0f;
      if (e + 1.0 >= double(n)) {
        if (!v.looping) {
          v.clip = nullptr;  // a finished one-shot gives nothing to the rest of the buffer
          break;
        }
        v.pos = 0.0;  // a loop wraps to its first sample
      } else {
        i = size_t(e);
        h = float(v.pos - e);
      }
      if (v.looping) v.gain += (v.target - v.gain) * kFade;
      const float s = h > 0.0f ? (1.0f - h) * pcm[i] + h * pcm[i + 1] : pcm[i];
      const float u = v.gain * g * s;
      out[2 * j] += l * u;
      out[2 * j + 1] += r * u;
      v.pos += step;
    }
    if (v.clip && v.looping) {
      const bool stale = nowMs >= v.seen && nowMs - v.seen >= kStaleMs;
      if (stale) v.target = 0.0f;
      if ((stale || v.target == 0.0f) && v.gain < kEndGain) v.clip = nullptr;
    }
  }
  voices.erase(std::remove_if(voices.begin(), voices.end(),
                              [](const Voice& v) { return v.clip == nullptr; }),
               voices.end());
  for (int j = 0; j < 2 * frames; ++j) out[j] = std::clamp(out[j], -1.0f, 1.0f);
}

}  // namespace vrel
