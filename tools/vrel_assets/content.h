#pragma once
// The generators of the default content. Each appends its files (path relative to
// the game-file directory, and bytes) to an Output; main writes them.
#include <string>
#include <utility>
#include <vector>

namespace vrel::assets {

struct Output {
  std::vector<std::pair<std::string, std::string>> files;
  void add(std::string path, std::string bytes) {
    files.emplace_back(std::move(path), std::move(bytes));
  }
};

void makeTextures(Output& out);
void makeModels(Output& out);
// Sound effects and voice lines; `threads` encoders run at once.
void makeSounds(Output& out, int threads);
// Voice lines spoken by espeak-ng; false (with `error`) when the synthesiser cannot start.
bool makeVoices(Output& out, int threads, std::string& error);
// One voice line (its menu code) of one pack as it goes into the pack: mono
// samples at `rate` Hz, the same whatever the process did before.
bool speakLine(unsigned pack, const std::string& code, std::vector<float>& pcm, int& rate,
               std::string& error);
void makeInteriors(Output& out);
// The program's desktop icon at every size in kIconSizes, as SIZExSIZE/apps/velocitor.png
// (the layout of an icon theme's directory).
inline constexpr int kIconSizeCount = 7;
extern const int kIconSizes[kIconSizeCount];
void makeIcons(Output& out);

}  // namespace vrel::assets
