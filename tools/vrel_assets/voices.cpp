// Voice packs: every line of the voice menu spoken by espeak-ng in ten voices,
// male1..male5 and female1..female5, each with its own voice variant, pitch and
// pace.
//
// The same bytes on every run. The synthesiser is process-wide and keeps state
// from one utterance to the next (the same line spoken twice comes out different),
// and its breathy variants draw their noise from the C library's rand(), whose
// state depends on everything else the process did. So each line is spoken by a
// forked copy of this process that starts the synthesiser afresh, speaks that one
// line and hands the samples back through a pipe (no shell, no other program);
// only variants without breath noise are used, and a pack that breathes gets its
// breath from our own generator, seeded by the line's name.
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "content.h"
#include "ogg.h"
#include "voice.h"

namespace vrel::assets {
namespace {

struct PackVoice {
  const char* variant;  // espeak-ng voice name (a variant without breath noise)
  int pitch;            // 0-100, 50 normal
  int rate;             // words per minute
  float breath;         // our breath noise, relative to the speech's loudness; 0 none
};

// Indexed by pack number: 0-4 the male packs, 5-9 the female packs.
constexpr PackVoice kPackVoices[voice::kPackCount] = {
    {"en+m1", 40, 165, 0.0f},    {"en+m2", 50, 175, 0.0f},   {"en+m3", 35, 160, 0.0f},
    {"en+m4", 55, 180, 0.0f},    {"en+m7", 45, 170, 0.0f},   {"en+f1", 55, 170, 0.0f},
    {"en+linda", 60, 175, 0.12f}, {"en+steph", 50, 165, 0.12f}, {"en+f4", 65, 180, 0.0f},
    {"en+belinda", 58, 170, 0.2f}};

std::vector<short>* g_sink = nullptr;  // where the synthesis callback appends samples
constexpr size_t kMaxSamples = 60 * 48000;  // longer than any line at any rate

int collect(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && g_sink && g_sink->size() + size_t(count) <= kMaxSamples)
    g_sink->insert(g_sink->end(), wav, wav + count);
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

// Adds breath to a tidied line: white noise from a generator seeded by the line's
// name, softened by two one-pole filters and following the speech's loudness, so
// it is heard under the voiced sounds and never in the silences.
void breathe(std::vector<float>& pcm, float amount, uint32_t seed) {
  uint32_t state = seed ? seed : 0x9e3779b9u;
  float low = 0.0f, high = 0.0f, envelope = 0.0f;
  for (float& sample : pcm) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const float white = static_cast<float>(state >> 8) * (2.0f / 16777216.0f) - 1.0f;
    low = low + (white - low) * 0.45f;     // takes off the hardest hiss
    high = high + (low - high) * 0.02f;    // and the rumble below it
    const float level = std::fabs(sample);
    envelope = envelope + (level - envelope) * (level > envelope ? 0.05f : 0.002f);
    const float out = sample + (low - high) * envelope * amount * 2.0f;
    sample = std::clamp(out, -1.0f, 1.0f);
  }
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// In the forked child: starts the synthesiser, speaks the line and writes the
// rate, the sample count and the samples to `fd`. Never returns.
[[noreturn]] void speakInChild(const PackVoice& v, const std::string& phrase, int fd) {
  std::vector<short> samples;
  int32_t header[2] = {0, 0};
  const int rate =
      espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate > 0 &&
      (espeak_SetVoiceByName(v.variant) == EE_OK || espeak_SetVoiceByName("en") == EE_OK)) {
    espeak_SetSynthCallback(collect);
    espeak_SetParameter(espeakPITCH, v.pitch, 0);
    espeak_SetParameter(espeakRATE, v.rate, 0);
    g_sink = &samples;
    espeak_Synth(phrase.c_str(), phrase.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                 nullptr, nullptr);
    espeak_Synchronize();
    header[0] = rate;
    header[1] = int32_t(samples.size());
  }
  const bool ok = writeAll(fd, header, sizeof header) &&
                  writeAll(fd, samples.data(), samples.size() * sizeof(short));
  _exit(ok && header[0] > 0 ? 0 : 1);  // no destructors or exit handlers of the parent
}

// Reads exactly `size` bytes from `fd`, waiting at most `deadlineMs` in all.
bool readAll(int fd, void* data, size_t size, int64_t& waitedMs, int64_t deadlineMs) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      waitedMs += 100;
      if (waitedMs > deadlineMs) return false;
      continue;
    }
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Speaks `phrase` in a forked child that starts from the synthesiser's initial
// state; the raw samples and their rate. Call it only while the process has no
// other threads.
bool speakFresh(const PackVoice& v, const std::string& phrase, std::vector<short>& samples,
                int& rate, std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    speakInChild(v, phrase, fds[1]);
  }
  close(fds[1]);
  // A line takes well under a second; minutes allow for a machine under load.
  constexpr int64_t kDeadlineMs = 300 * 1000;
  int64_t waited = 0;
  int32_t header[2] = {0, 0};
  bool ok = readAll(fds[0], header, sizeof header, waited, kDeadlineMs) && header[0] > 0 &&
            header[1] >= 0 && size_t(header[1]) <= kMaxSamples;
  if (ok) {
    samples.resize(size_t(header[1]));
    ok = readAll(fds[0], samples.data(), samples.size() * sizeof(short), waited, kDeadlineMs);
  }
  close(fds[0]);
  if (!ok) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = std::string("espeak-ng could not speak with voice ") + v.variant +
            " (is its voice data installed?)";
    return false;
  }
  rate = header[0];
  return true;
}

// One line as it goes into its pack: spoken afresh, tidied, with the pack's breath.
bool makeLine(unsigned pack, const std::string& phrase, const std::string& name,
              std::vector<float>& pcm, int& rate, std::string& error) {
  const PackVoice& v = kPackVoices[pack % voice::kPackCount];
  std::vector<short> samples;
  if (!speakFresh(v, phrase, samples, rate, error)) return false;
  pcm = tidy(samples, rate);
  if (pcm.empty()) pcm.assign(static_cast<size_t>(rate / 10), 0.0f);  // keep the name present
  if (v.breath > 0.0f) breathe(pcm, v.breath, serialFor(name));
  return true;
}

}  // namespace

bool speakLine(unsigned pack, const std::string& code, std::vector<float>& pcm, int& rate,
               std::string& error) {
  for (const voice::Category& cat : voice::kMenu)
    for (const voice::Line& line : cat.lines)
      if (line.code && code == line.code)
        return makeLine(pack, line.phrase, voice::packName(pack) + "." + code, pcm, rate, error);
  error = "no voice line " + code;
  return false;
}

bool makeVoices(Output& out, int threads, std::string& error) {
  struct Line {
    unsigned pack;
    const char* phrase;
    std::string name;
    std::string bytes;
  };
  std::vector<Line> lines;
  for (unsigned p = 0; p < static_cast<unsigned>(voice::kPackCount); ++p)
    for (const voice::Category& cat : voice::kMenu)
      for (const voice::Line& line : cat.lines)
        if (line.code && *line.code)
          lines.push_back({p, line.phrase, voice::packName(p) + "." + line.code, {}});

  // The children are forked from this thread alone, before any encoder thread
  // runs: a child of a process with other threads could inherit a lock one of them
  // held (it did under the sanitizers) and never finish.
  std::vector<std::vector<float>> pcm(lines.size());
  int rate = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!makeLine(lines[i].pack, lines[i].phrase, lines[i].name, pcm[i], rate, error))
      return false;
  runParallel(lines.size(), threads, [&](size_t i) {
    lines[i].bytes = encodeOgg(pcm[i], rate, serialFor(lines[i].name));
  });
  for (Line& l : lines) out.add("sounds/" + l.name + ".ogg", std::move(l.bytes));
  return true;
}

}  // namespace vrel::assets
