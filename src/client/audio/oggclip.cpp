#include "audio/oggclip.h"

#include <stb_vorbis.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vrel {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxFrameSamples = 4096;  // samples per channel of the largest Vorbis frame
constexpr int kMaxChannels = 16;        // the decoder refuses more itself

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

// A refusal: no clip, and why.
ClipResult refused(std::string why) {
  ClipResult r;
  r.error = std::move(why);
  return r;
}

}  // namespace

ClipResult decodeOggClip(const uint8_t* data, size_t size, size_t maxFrames) {
  if (!data || size == 0) return refused("empty file");
  if (size > kMaxSoundFileBytes || size > size_t(INT_MAX)) return refused("file too large");
  std::string error;
  if (!sensibleOgg(data, size, error)) return refused(std::move(error));
  // Every table the decoder builds from the headers (codebooks, floors, windows)
  // comes out of this fixed arena, so a header claiming millions of codebook
  // entries fails with "out of memory" here instead of allocating what it claims.
  // The arena is left uninitialised: pages the decoder never touches cost nothing.
  std::unique_ptr<char[]> arena(new char[kClipDecoderArenaBytes]);
  stb_vorbis_alloc alloc{arena.get(), int(kClipDecoderArenaBytes)};
  int err = 0;
  stb_vorbis* v = stb_vorbis_open_memory(data, int(size), &err, &alloc);
  if (!v)
    return refused("not a decodable Ogg Vorbis stream (decoder error " + std::to_string(err) + ")");
  const stb_vorbis_info info = stb_vorbis_get_info(v);
  const int ch = info.channels;
  const long rate = long(info.sample_rate);
  if (ch < 1 || ch > kMaxChannels) {
    stb_vorbis_close(v);
    return refused("unusable channel count " + std::to_string(ch));
  }
  if (rate < kMinClipRate || rate > kMaxClipRate) {
    stb_vorbis_close(v);
    return refused("unusable sample rate " + std::to_string(rate));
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
  if (tooLong) return refused("longer than " + std::to_string(maxFrames) + " frames");
  if (endError != VORBIS__no_error)
    return refused("truncated or corrupt after " + std::to_string(pcm.size()) +
                   " frames (decoder error " + std::to_string(endError) + ")");
  if (pcm.empty()) return refused("no samples");
  pcm.shrink_to_fit();
  ClipResult r;
  r.ok = true;
  r.clip.pcm = std::move(pcm);
  r.clip.rate = int(rate);
  return r;
}

ClipResult readOggClip(const std::string& path, size_t maxFrames) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!readBounded(path, kMaxSoundFileBytes, bytes, error)) return refused(std::move(error));
  return decodeOggClip(bytes.data(), bytes.size(), maxFrames);
}

}  // namespace vrel
