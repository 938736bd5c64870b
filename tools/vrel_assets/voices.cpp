// Voice packs: every line of the voice menu spoken by espeak-ng in ten voices,
// male1..male5 and female1..female5, each with its own voice variant, pitch and
// pace. The synthesiser runs in this process (no shell, no child program).
#include <espeak-ng/speak_lib.h>

#include <cmath>
#include <mutex>

#include "content.h"
#include "ogg.h"
#include "voice.h"

namespace vrel::assets {
namespace {

struct PackVoice {
  const char* variant;  // espeak-ng voice name
  int pitch;            // 0-100, 50 normal
  int rate;             // words per minute
};

// Indexed by pack number: 0-4 the male packs, 5-9 the female packs.
constexpr PackVoice kPackVoices[voice::kPackCount] = {
    {"en+m1", 40, 165}, {"en+m2", 50, 175}, {"en+m3", 35, 160}, {"en+m4", 55, 180},
    {"en+m7", 45, 170}, {"en+f1", 55, 170}, {"en+f2", 60, 175}, {"en+f3", 50, 165},
    {"en+f4", 65, 180}, {"en+f5", 58, 170}};

std::vector<short>* g_sink = nullptr;  // where the synthesis callback appends samples

int collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && g_sink) g_sink->insert(g_sink->end(), wav, wav + count);
  return 0;  // carry on
}

// Drops leading and trailing near-silence (keeping a few milliseconds) and scales
// the line to a common peak, so every pack is heard at the same loudness.
std::vector<float> tidy(const std::vector<short>& in, int rate) {
  size_t first = 0, last = in.size();
  while (first < last && std::abs(in[first]) < 300) ++first;
  while (last > first && std::abs(in[last - 1]) < 300) --last;
  const size_t pad = static_cast<size_t>(rate / 50);
  first = first > pad ? first - pad : 0;
  last = std::min(in.size(), last + pad);
  std::vector<float> out;
  int peak = 1;
  for (size_t i = first; i < last; ++i) peak = std::max(peak, std::abs(static_cast<int>(in[i])));
  const float gain = 0.85f / static_cast<float>(peak);
  for (size_t i = first; i < last; ++i) out.push_back(static_cast<float>(in[i]) * gain);
  return out;
}

}  // namespace

bool makeVoices(Output& out, int threads, std::string& error) {
  static std::mutex once;  // the synthesiser is process-wide
  std::lock_guard<std::mutex> lock(once);
  const int rate =
      espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) {
    error = "espeak-ng cannot start (is its voice data installed?)";
    return false;
  }
  espeak_SetSynthCallback(collect);

  struct Line {
    std::string name;
    std::vector<float> pcm;
  };
  std::vector<Line> lines;
  for (unsigned p = 0; p < static_cast<unsigned>(voice::kPackCount); ++p) {
    const PackVoice& v = kPackVoices[p];
    if (espeak_SetVoiceByName(v.variant) != EE_OK && espeak_SetVoiceByName("en") != EE_OK) {
      error = std::string("espeak-ng has no voice ") + v.variant;
      espeak_Terminate();
      return false;
    }
    espeak_SetParameter(espeakPITCH, v.pitch, 0);
    espeak_SetParameter(espeakRATE, v.rate, 0);
    for (const voice::Category& cat : voice::kMenu)
      for (const voice::Line& line : cat.lines) {
        if (!line.code || !*line.code) continue;
        std::vector<short> samples;
        g_sink = &samples;
        const std::string text = line.phrase;
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                     nullptr);
        espeak_Synchronize();
        g_sink = nullptr;
        std::vector<float> pcm = tidy(samples, rate);
        if (pcm.empty()) pcm.assign(static_cast<size_t>(rate / 10), 0.0f);  // keep the name present
        lines.push_back({voice::packName(p) + "." + line.code, std::move(pcm)});
      }
  }
  espeak_Terminate();

  std::vector<std::string> bytes(lines.size());
  runParallel(lines.size(), threads, [&](size_t i) {
    bytes[i] = encodeOgg(lines[i].pcm, rate, serialFor(lines[i].name));
  });
  for (size_t i = 0; i < lines.size(); ++i)
    out.add("sounds/" + lines[i].name + ".ogg", std::move(bytes[i]));
  return true;
}

}  // namespace vrel::assets
