// Ogg Vorbis sound files into mono float clips: the file read within a size cap,
// its Ogg container checked before the decoder sees it (whole pages, a closed
// stream, a sane comment header), and the stream decoded and folded to one
// channel within bounds on length, rate and the decoder's memory. Sound files
// come from the asset server and are hostile until checked; every failure is a
// result with a reason, never a crash or an allocation the file asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrel {

// Bounds on what one sound file may cost, whatever it claims about itself.
inline constexpr size_t kMaxSoundFileBytes = 32u << 20;      // larger files are not read
inline constexpr size_t kMaxClipFrames = 4u << 20;           // ~95 s at 44.1 kHz, 16 MB
inline constexpr size_t kClipDecoderArenaBytes = 16u << 20;  // the decoder's tables, per file
inline constexpr int kMinClipRate = 1000;                    // Hz
inline constexpr int kMaxClipRate = 384000;                  // Hz

// One decoded sound: mono samples nominally in [-1, 1] at the file's rate.
struct SoundClip {
  std::vector<float> pcm;
  int rate = 44100;  // Hz
};

// A decoded clip, or why there is none: when ok is false, error says why and the
// clip is empty.
struct ClipResult {
  bool ok = false;
  SoundClip clip;
  std::string error;
};

// Decodes one in-memory Ogg Vorbis file into a mono clip (channels averaged as the
// decoder's 16-bit output rounds them). Refuses anything undecodable, cut short or
// beyond the bounds above; maxFrames further limits the clip's length. Never
// allocates more than kClipDecoderArenaBytes plus the clip itself.
ClipResult decodeOggClip(const uint8_t* data, size_t size, size_t maxFrames = kMaxClipFrames);

// Reads the file at path (refused unread when larger than kMaxSoundFileBytes) and
// decodes it as decodeOggClip does.
ClipResult readOggClip(const std::string& path, size_t maxFrames = kMaxClipFrames);

}  // namespace vrel
