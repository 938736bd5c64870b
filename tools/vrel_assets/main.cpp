// vrel_assets: writes the game's default content (textures, models, sounds, voice
// packs, interiors with collision meshes, the asset manifest and a prop layout)
// into a directory, the same bytes on every run; or, with --check, lists what a
// game-file directory lacks of the names the game looks up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "catalog.h"
#include "content.h"
#include "files.h"

namespace {

// Prints the three invocation forms to standard error and returns 2, the status used for a
// malformed command line; `--help` reuses it but returns 0.
int usage() {
  std::fprintf(stderr,
               "usage: vrel_assets [--threads N] DIR   write the default game files into DIR\n"
               "       vrel_assets --check DIR          list the game files DIR lacks\n"
               "       vrel_assets --icons DIR          write the desktop icon into an icon\n"
               "                                        theme directory DIR (SIZExSIZE/apps/)\n");
  return 2;
}

// Writes the files that differ from what DIR holds.
int writeFiles(const vrel::assets::Output& out, const std::string& dir, size_t& bytes,
               size_t& written) {
  // Both counters are reset here, so a caller's initial values don't matter; `bytes` ends as the
  // total size of every file in `out`, written or not, while `written` counts only files actually
  // replaced.
  bytes = written = 0;
  std::string error;
  for (const auto& [path, data] : out.files) {
    bytes += data.size();
    // Files whose bytes did not change are left alone, so their times stay and a
    // server rescanning the directory sees no change.
    std::string old, ignored;
    const std::string full = dir + "/" + path;
    // A failed read and differing content are treated alike: either one leads to a rewrite.
    if (vrel::assetkit::readFile(full, old, data.size(), ignored) && old == data) continue;
    // The first failed write stops the loop and returns 1; files already written stay in place,
    // and `written` reflects only those.
    if (!vrel::assetkit::writeFileAtomic(full, data, error)) {
      std::fprintf(stderr, "vrel_assets: %s\n", error.c_str());
      return 1;
    }
    ++written;
  }
  return 0;
}

int check(const std::string& dir) {
  // The directory is judged against the catalog's names, independently of what this run wrote.
  const std::vector<std::string> missing = vrel::assets::checkDirectory(dir);
  for (const std::string& m : missing) std::printf("missing: %s\n", m.c_str());
  const vrel::assets::Catalog& c = vrel::assets::catalog();
  if (missing.empty())
    std::printf("[assets] %s is complete: %zu textures, %zu models, %zu sounds, %zu interiors\n",
                dir.c_str(), c.textures.size(), c.models.size(), c.sounds.size(),
                c.interiors.size());
  else
    std::printf("[assets] %s lacks %zu game files\n", dir.c_str(), missing.size());
  // The exit status is 0 only when nothing is missing, so scripts can test it.
  return missing.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool checkOnly = false, iconsOnly = false;
  // `hardware_concurrency` may report 0; that and any non-numeric `--threads` value (which atoi
  // turns into 0) are raised to 1 by the clamp below.
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  std::string dir;
  // The first argument that doesn't start with '-' becomes DIR; a second one, an unknown flag, or
  // `--threads` with no value after it all print usage and exit with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check")
      checkOnly = true;
    else if (a == "--icons")
      iconsOnly = true;
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--help" || a == "-h")
      return usage(), 0;
    else if (!a.empty() && a[0] != '-' && dir.empty())
      dir = a;
    else
      return usage();
  }
  if (dir.empty()) return usage();
  // The thread count is clamped to 1..8; it is passed only to the sound and voice generators.
  if (threads < 1) threads = 1;
  if (threads > 8) threads = 8;
  // `--check` wins over `--icons` when both are given, and neither generates the default content.
  if (checkOnly) return check(dir);
  if (iconsOnly) {
    vrel::assets::Output icons;
    vrel::assets::makeIcons(icons);
    size_t bytes = 0, written = 0;
    if (writeFiles(icons, dir, bytes, written) != 0) return 1;
    std::printf("[assets] %zu icons in %s, %zu written\n", icons.files.size(), dir.c_str(),
                written);
    return 0;
  }

  // The first timing span covers textures, models and interiors together; sounds and voices are
  // timed separately and reported in the summary line.
  const auto start = std::chrono::steady_clock::now();
  vrel::assets::Output out;
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  vrel::assets::makeTextures(out);
  vrel::assets::makeModels(out);
  vrel::assets::makeInteriors(out);
  const double pictures = since(start);
  auto t = std::chrono::steady_clock::now();
  vrel::assets::makeSounds(out, threads);
  const double sounds = since(t);
  t = std::chrono::steady_clock::now();
  std::string error;
  // Voice generation is the only step here that reports failure; when it fails, nothing is written
  // to DIR.
  if (!vrel::assets::makeVoices(out, threads, error)) {
    std::fprintf(stderr, "vrel_assets: %s\n", error.c_str());
    return 1;
  }
  const double voices = since(t);
  size_t bytes = 0, written = 0;
  // Files are written only after every generator has filled `out`, so a failure during generation
  // leaves DIR untouched.
  if (writeFiles(out, dir, bytes, written) != 0) return 1;
  std::printf(
      "[assets] %zu game files (%.1f MB) in %s, %zu written, in %.1f s (textures, models and "
      "interiors "
      "%.1f s, sounds %.1f s, voices %.1f s)\n",
      out.files.size(), static_cast<double>(bytes) / 1048576.0, dir.c_str(), written, since(start),
      pictures, sounds, voices);
  // The run ends with a completeness check of DIR, so the exit status is 1 if the written set
  // still lacks any name the game looks up.
  return check(dir);
}
