// Feeds arbitrary bytes to the Ogg clip decoder as if they were a downloaded sound
// file, and mixes whatever it accepts once: the decoder must refuse or decode
// within its bounds, and a decoded clip must mix to finite samples in [-1, 1].
//
// VREL_FUZZ_SEEDS=DIR writes the seed corpus (small Ogg Vorbis files of one to
// three channels at several rates, made with the reference encoder) to DIR and exits.
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/oggclip.h"
#include "fuzz_seeds.h"

namespace {

using vrel::Audio;

constexpr size_t kMaxFrames = 1u << 20;  // per input, well below the decoder's own bound

// ---- seed corpus -----------------------------------------------------------

struct Input {
  std::vector<uint8_t> bytes;
  void page(const ogg_page& og) {
    bytes.insert(bytes.end(), og.header, og.header + og.header_len);
    bytes.insert(bytes.end(), og.body, og.body + og.body_len);
  }
};

// A short chirp of `frames` frames, encoded at the lowest quality.
Input encode(int channels, long rate, int frames) {
  Input in;
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, channels, rate, -0.1f) != 0) {
    vorbis_info_clear(&vi);
    return in;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block vb;
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 12345);
  ogg_packet id, comment, code;
  vorbis_analysis_headerout(&vd, &vc, &id, &comment, &code);
  ogg_stream_packetin(&os, &id);
  ogg_stream_packetin(&os, &comment);
  ogg_stream_packetin(&os, &code);
  ogg_page og;
  while (ogg_stream_flush(&os, &og)) in.page(og);

  float** buf = vorbis_analysis_buffer(&vd, frames);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      buf[c][i] = 0.5f * std::sin(0.0005f * float(i) * float(i) + float(c));
  vorbis_analysis_wrote(&vd, frames);
  vorbis_analysis_wrote(&vd, 0);
  ogg_packet op;
  while (vorbis_analysis_blockout(&vd, &vb) == 1) {
    vorbis_analysis(&vb, nullptr);
    vorbis_bitrate_addblock(&vb);
    while (vorbis_bitrate_flushpacket(&vd, &op)) {
      ogg_stream_packetin(&os, &op);
      while (ogg_stream_pageout(&os, &og)) in.page(og);
    }
  }
  while (ogg_stream_flush(&os, &og)) in.page(og);
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return in;
}

void writeSeeds(const char* dir) {
  std::vector<std::pair<std::string, Input>> seeds;
  seeds.emplace_back("mono_8k", encode(1, 8000, 800));
  seeds.emplace_back("stereo_22k", encode(2, 22050, 2205));
  seeds.emplace_back("three_11k", encode(3, 11025, 600));
  vrel::fuzz::writeSeedFiles(dir, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VREL_FUZZ_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vrel::ClipResult r = vrel::decodeOggClip(data, size, kMaxFrames);
  if (!r.ok) {
    if (r.error.empty() || !r.clip.pcm.empty()) std::abort();  // a refusal says why, keeps nothing
    return 0;
  }
  const vrel::SoundClip& clip = r.clip;
  if (clip.pcm.empty() || clip.pcm.size() > kMaxFrames || clip.rate < vrel::kMinClipRate ||
      clip.rate > vrel::kMaxClipRate)
    std::abort();

  // One positional one-shot and one loop of the clip, mixed for one buffer.
  std::vector<Audio::Voice> voices;
  Audio::startVoice(voices, &clip, vrel::Vec3{3, 0, -4}, 1.0f, 1.3f, 10.0f, true);
  Audio::refreshLoop(voices, 1, &clip, vrel::Vec3{}, 1.0f, 0.7f, 25.0f, false, 0);
  std::vector<float> out(2 * 512, 0.0f);
  Audio::mixVoices(voices, vrel::Vec3{}, 0.5f, 0.8f, 10, out.data(), 512);
  for (float s : out)
    if (!(s >= -1.0f && s <= 1.0f)) std::abort();
  return 0;
}
