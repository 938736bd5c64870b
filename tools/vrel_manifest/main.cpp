// vrel_manifest: builds the source assets that an asset manifest lists into the
// game-file directory:
//
//   vrel_manifest build MANIFEST ASSETSDIR SHAPE2GLB
//     interior -> ASSETSDIR/interiors/<stem>.glb and ASSETSDIR/collision/<stem>.col
//     shape    -> ASSETSDIR/models/<stem>.glb
//     texture  -> ASSETSDIR/textures/<stem>.png
//   where <stem> is the id in lower case, the name the editor and the props
//   know the asset by.
//   vrel_manifest check MANIFEST
//
// Source paths are relative to the manifest's directory. Models are converted by
// running SHAPE2GLB (an argument vector, no shell). Every problem is reported with
// the manifest line it comes from; an asset that fails keeps its previous files.
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "manifest.h"

extern char** environ;

namespace {

// Each cap is the most bytes readFile may read from one file; a larger manifest or image fails
// with readFile's error instead of being read.
constexpr size_t kMaxManifestBytes = 4u << 20;  // a manifest is a short hand-written list
constexpr size_t kMaxIdLength = 64;
constexpr size_t kMaxImageBytes = 64u << 20;

// The line of each asset's "asset" statement, so that problems found while
// building can name it: the first such line per id (later duplicates are
// rejected by the parser).
std::map<std::string, int> assetLines(const std::string& text) {
  std::map<std::string, int> lines;
  size_t at = 0;
  // Walks the text one line at a time; when the last line has no newline, end is text.size(), at
  // becomes size + 1, and the loop stops.
  for (int lineNo = 1; at < text.size(); ++lineNo) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Only the first 4096 bytes of a line are scanned, which is far more than a keyword and an id
    // need.
    std::string line = text.substr(at, std::min(end - at, size_t(4096)));  // ids are short
    at = end + 1;
    // Text after '#' is a comment, so an "asset" that comes after one is not counted.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    char keyword[16] = {}, id[80] = {};
    if (std::sscanf(line.c_str(), "%15s %79s", keyword, id) == 2 &&
        std::strcmp(keyword, "asset") == 0)
      lines.emplace(id, lineNo);
  }
  return lines;
}

// An id names output files: letters, digits, '_', '-' and '.', not starting with
// '.', so that nothing can be written outside the game-file directory.
bool safeId(const std::string& id) {
  // A leading '.' rules out "." and "..", and the character set below rules out '/' and '\\', so
  // an id can only be a single file name inside the target directory.
  if (id.empty() || id.size() > kMaxIdLength || id[0] == '.') return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return false;
  return true;
}

std::string shorten(const std::string& s) {
  // Caps a message at 200 characters plus "...", so an overlong id or path from the manifest
  // cannot flood stderr.
  return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

int runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn rather than posix_spawnp: argv[0] is used as the path, with no PATH search and no
  // shell, and the child inherits this process's environment.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // An interrupted wait is retried, so a signal arriving here does not get the asset counted as
  // failed.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A converter killed by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool buildTexture(const std::string& source, const std::string& out, std::string& error) {
  std::string bytes;
  if (!vrel::assetkit::readFile(source, bytes, kMaxImageBytes, error)) return false;
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &n, 4);
  // Decoding always asks for 4 channels, so n is only the source's channel count, and the 8192 cap
  // keeps the RGBA buffer at 256 MiB or less.
  if (!px || w <= 0 || h <= 0 || w > 8192 || h > 8192) {
    if (px) stbi_image_free(px);
    error = source + " is not a readable image";
    return false;
  }
  std::vector<uint8_t> rgba(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  // The texture is written atomically, so a failed write leaves the previous PNG in place.
  return vrel::assetkit::writeFileAtomic(out, vrel::assetkit::encodePng(w, h, rgba), error);
}

int build(const std::string& manifestPath, const std::string& dir, const std::string& shape2glb) {
  std::string text, error;
  if (!vrel::assetkit::readFile(manifestPath, text, kMaxManifestBytes, error)) {
    std::fprintf(stderr, "vrel_manifest: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> errors;
  const vrel::manifest::Manifest manifest = vrel::manifest::Manifest::parse(text, &errors);
  const std::map<std::string, int> lines = assetLines(text);
  // Parse errors make the exit status 1, but every asset that did parse is still built.
  bool failed = !errors.empty();
  for (const std::string& e : errors)
    std::fprintf(stderr, "%s:%s\n", manifestPath.c_str(), shorten(e).c_str() + 5);
  std::error_code ec;
  // The converter is checked once, before any asset, so its absence stops texture-only manifests
  // too.
  if (!std::filesystem::is_regular_file(shape2glb, ec)) {
    std::fprintf(stderr, "vrel_manifest: cannot find the converter %s\n", shape2glb.c_str());
    return 1;
  }
  const std::filesystem::path base = std::filesystem::path(manifestPath).parent_path();
  // Relative sources resolve against the manifest's directory: for "art/list.txt" and "crate.obj"
  // the result is "art/crate.obj". With no directory the base is empty and the path stays relative
  // to the working directory.
  auto resolve = [&base](const std::string& p) {
    std::filesystem::path path(p);
    return (path.is_absolute() ? path : base / path).string();
  };
  size_t built = 0;
  using vrel::manifest::Kind;
  for (const vrel::manifest::Asset& a : manifest.assets()) {
    const std::string& id = a.id;
    const auto line = lines.find(id);
    // Every per-asset problem passes through here, so any one of them makes the exit status 1
    // while the loop goes on to the next asset.
    auto report = [&](const std::string& m) {
      std::fprintf(stderr, "%s:%d: asset '%s': %s\n", manifestPath.c_str(),
                   line == lines.end() ? 0 : line->second, shorten(id).c_str(), shorten(m).c_str());
      failed = true;
    };
    if (!safeId(id)) {
      report("the id must be letters, digits, '_', '-' or '.' (at most 64, not starting with '.')");
      continue;
    }
    const std::string stem = vrel::manifest::fileStem(id);
    const std::string source = resolve(a.source);
    if (!std::filesystem::is_regular_file(source, ec)) {
      report("cannot read source " + a.source + ": no such file");
      continue;
    }
    if (a.kind == Kind::Texture) {
      // Textures are decoded and re-encoded here and never go through the converter.
      if (buildTexture(source, dir + "/textures/" + stem + ".png", error))
        ++built;
      else
        report(error);
      continue;
    }
    // The converter gets SOURCE and OUT first, then options; interiors add the collision file and
    // the collision word, while shapes get no --col and so no collision mesh.
    std::vector<std::string> args = {shape2glb, source};
    if (a.kind == Kind::Interior) {
      args.push_back(dir + "/interiors/" + stem + ".glb");
      args.insert(args.end(), {"--col", dir + "/collision/" + stem + ".col", "--collision",
                               vrel::manifest::collisionWord(a.collision)});
    } else {
      args.push_back(dir + "/models/" + stem + ".glb");
    }
    char num[64];
    // %.9g keeps nine significant digits, enough for the float to reach the converter unchanged.
    std::snprintf(num, sizeof num, "%.9g", static_cast<double>(a.scale));
    args.insert(args.end(), {"--scale", num});
    std::snprintf(num, sizeof num, "%.9g,%.9g,%.9g", static_cast<double>(a.rotate[0]),
                  static_cast<double>(a.rotate[1]), static_cast<double>(a.rotate[2]));
    // The stem followed by '.' becomes the prefix the converter puts before each material name.
    args.insert(args.end(), {"--rotate", num, "--stem", stem + "."});
    bool texOk = true;
    // Every override is checked before skipping, so each missing image gets its own message.
    for (const vrel::manifest::TexOverride& t : a.textures) {
      const std::string image = resolve(t.source);
      if (!std::filesystem::is_regular_file(image, ec)) {
        report("texture for material '" + t.material + "': cannot read " + t.source +
               ": no such file");
        texOk = false;
      }
      args.insert(args.end(), {"--tex", t.material + "=" + image});
    }
    if (!texOk) continue;
    // 0 means built, below 0 means it could not be run or was killed, and above 0 is the
    // converter's own failure status.
    const int status = runTool(args);
    if (status == 0)
      ++built;
    else
      report(status < 0 ? "cannot run " + shape2glb : "conversion of " + a.source + " failed");
  }
  std::printf("[manifest] built %zu of %zu assets into %s\n", built, manifest.assets().size(),
              dir.c_str());
  return failed ? 1 : 0;
}

int check(const std::string& manifestPath) {
  std::string text, error;
  if (!vrel::assetkit::readFile(manifestPath, text, kMaxManifestBytes, error)) {
    std::fprintf(stderr, "vrel_manifest: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> errors;
  const vrel::manifest::Manifest manifest = vrel::manifest::Manifest::parse(text, &errors);
  for (const std::string& e : errors)
    std::fprintf(stderr, "%s:%s\n", manifestPath.c_str(), shorten(e).c_str() + 5);
  std::printf("[manifest] %zu assets, %zu problems\n", manifest.assets().size(), errors.size());
  // The exit status is 1 when the parser reported any problem, even if some assets parsed.
  return errors.empty() ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: vrel_manifest build MANIFEST ASSETSDIR SHAPE2GLB\n"
               "       vrel_manifest check MANIFEST\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count must match exactly; anything else, extra arguments included, prints usage
  // and exits with 2.
  if (argc == 5 && std::strcmp(argv[1], "build") == 0) return build(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  return usage();
}
