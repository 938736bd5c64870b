/*
 * Reads and writes a text list of assets: each "asset" line names an id, a kind, a source and
 * optional name=value settings, "tex" lines attach per-material texture overrides, and '#' starts
 * a comment. parse and seed gather assets in std::map and move them out, so the list is sorted by
 * id, and find, set, setTexture and remove keep that order with binary search. serialize turns the
 * list back into canonical text, which checksum hashes and save writes through a temporary file
 * and a rename. seed builds a list by scanning a folder for model and image files.
 */
#include "manifest.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

namespace vrel::manifest {

namespace {

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr size_t kMaxSeedFiles = 100000;  // seed stops listing a folder after this many files

// '\n' is absent because parse splits lines before words are split; writable checks it separately.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The words of one line (comment already removed).
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  // Runs of blanks separate words, so "  asset a\tshape " gives three words.
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool parseKind(const std::string& word, Kind& kind) {
  if (word == "interior")
    kind = Kind::Interior;
  else if (word == "shape")
    kind = Kind::Shape;
  else if (word == "texture")
    kind = Kind::Texture;
  else
    return false;
  return true;
}

bool parseCollision(const std::string& word, Collision& collision) {
  if (word == "auto")
    collision = Collision::Auto;
  else if (word == "box")
    collision = Collision::Box;
  else if (word == "none")
    collision = Collision::None;
  else
    return false;
  return true;
}

// Applies one name=value option; an empty result means it was accepted.
std::string applyOption(const std::string& word, Asset& asset) {
  size_t eq = word.find('=');
  // An option without '=' gets an empty value, so a bare "scale" is refused as 0 and a bare
  // "collision" as ''.
  std::string name = eq == std::string::npos ? word : word.substr(0, eq);
  std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
  if (name == "collision") {
    if (!parseCollision(value, asset.collision)) return "bad collision '" + value + "'";
  } else if (name == "scale") {
    // strtof reads the longest numeric prefix, so "2x" is taken as 2 and text with no number as 0.
    float s = std::strtof(value.c_str(), nullptr);
    // Infinity passes "greater than 0" but would make the asset build write
    // nonsense geometry, so an overflowing scale is refused as well.
    if (!(s > 0.0f) || !std::isfinite(s)) return "scale must be positive";
    asset.scale = s;
  } else if (name == "rotate") {
    float x = 0, y = 0, z = 0;
    if (std::sscanf(value.c_str(), "%f,%f,%f", &x, &y, &z) != 3 || !std::isfinite(x) ||
        !std::isfinite(y) || !std::isfinite(z)) {
      return "rotate needs x,y,z";
    }
    asset.rotate = {x, y, z};
  } else {
    return "unknown option '" + name + "'";
  }
  return {};
}

// Shortest decimal text that reads back as the same float.
std::string floatText(float v) {
  char buf[32];
  // Tries 6 to 9 significant digits and keeps the first text that reads back exactly; 0.1f stops
  // at "0.1", and 9 digits always round-trip a float.
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
    if (std::strtof(buf, nullptr) == v) break;
  }
  return buf;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write is retried; a short write continues from where it stopped.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Lower-casing means "Rock" and "ROCK" name the same files.
std::string fileStem(const std::string& id) {
  return lowerAscii(id);
}

const char* kindWord(Kind kind) {
  switch (kind) {
    case Kind::Shape:
      return "shape";
    case Kind::Texture:
      return "texture";
    default:
      return "interior";
  }
}

const char* collisionWord(Collision collision) {
  switch (collision) {
    case Collision::Box:
      return "box";
    case Collision::None:
      return "none";
    default:
      return "auto";
  }
}

Manifest Manifest::parse(const std::string& text, std::vector<std::string>* errors) {
  // Assets are gathered in a map while reading (a manifest of 100,000 assets
  // must not cost a sorted-vector insertion per line) and moved out in id order;
  // std::string compares bytes as unsigned, which is the byte order we keep.
  std::map<std::string, Asset> byId;
  // Texture overrides per asset id, gathered in maps (80,000 "tex" lines in
  // descending order must not cost a sorted-vector insertion each) and moved
  // into each asset's sorted list at the end.
  std::map<std::string, std::map<std::string, std::string>> texById;
  // Ids name files, and file names ignore case (see fileStem): two ids that
  // differ only in case would write the same files.
  std::set<std::string> stems;
  // Errors are only collected when a list is given; either way the bad line is dropped and parsing
  // continues.
  auto fail = [errors](size_t line, const std::string& message) {
    if (errors) errors->push_back("line " + std::to_string(line) + ": " + message);
  };
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line needs no trailing newline, and text ending in one yields no extra empty line.
    if (end == std::string::npos) end = text.size();
    ++lineNo;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t hash = line.find('#');
    // Everything from the first '#' on is comment, which is why writable refuses '#' in saved
    // words.
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    const std::string& keyword = words[0];
    if (keyword == "asset") {
      if (words.size() < 4) {
        fail(lineNo, "asset needs: id kind source");
        continue;
      }
      Asset asset;
      asset.id = words[1];
      if (!parseKind(words[2], asset.kind)) {
        fail(lineNo, "unknown kind '" + words[2] + "'");
        continue;
      }
      asset.source = words[3];
      std::string problem;
      // Stops at the first rejected option; otherwise a later option overrides an earlier one of
      // the same name.
      for (size_t i = 4; i < words.size() && problem.empty(); ++i) {
        problem = applyOption(words[i], asset);
      }
      if (!problem.empty()) {
        fail(lineNo, problem);
        continue;
      }
      // Checked only after the line is fully valid, so a rejected line does not reserve its stem;
      // on a repeat the first line wins.
      if (byId.count(asset.id) || !stems.insert(fileStem(asset.id)).second) {
        fail(lineNo, "duplicate asset '" + asset.id + "'");
        continue;
      }
      std::string id = asset.id;
      byId.emplace(std::move(id), std::move(asset));
    } else if (keyword == "tex") {
      if (words.size() != 4) {
        fail(lineNo, "tex needs: id material source");
        continue;
      }
      // Only assets from earlier lines are known, so a tex line must follow its asset line.
      auto it = byId.find(words[1]);
      if (it == byId.end()) {
        fail(lineNo, "tex refers to unknown asset '" + words[1] + "'");
        continue;
      }
      texById[words[1]][words[2]] = words[3];  // a later line for a material wins
    } else {
      fail(lineNo, "unknown line '" + keyword + "'");
    }
  }
  Manifest m;
  m.assets_.reserve(byId.size());
  // Map iteration gives ids ascending and, inside each asset, materials ascending, the orders that
  // find and setTexture search by.
  for (auto& [id, asset] : byId) {
    auto tex = texById.find(id);
    if (tex != texById.end()) {
      asset.textures.reserve(tex->second.size());
      for (auto& [material, source] : tex->second)
        asset.textures.push_back(TexOverride{material, std::move(source)});
    }
    m.assets_.push_back(std::move(asset));
  }
  return m;
}

Manifest Manifest::load(const std::string& path, std::vector<std::string>* errors) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // An unreadable, unsized or oversized file yields an empty manifest plus one message.
  if (!in || ec || size > kMaxFileBytes) {
    if (errors) errors->push_back("cannot read " + path);
    return {};
  }
  // Read at most the limit even if the file grows while we read it.
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount trims the buffer if the file shrank after its size was taken.
  text.resize(static_cast<size_t>(in.gcount()));
  return parse(text, errors);
}

namespace {

// The first asset whose id is not less than id: where it is, or where it belongs
// (the list is kept sorted by id).
template <typename Assets>
auto firstNotBefore(Assets& assets, const std::string& id) {
  return std::lower_bound(assets.begin(), assets.end(), id,
                          [](const Asset& a, const std::string& key) { return a.id < key; });
}

}  // namespace

const Asset* Manifest::find(const std::string& id) const {
  auto it = firstNotBefore(assets_, id);
  if (it == assets_.end() || it->id != id) return nullptr;
  return &*it;
}

void Manifest::set(Asset asset) {
  // Replaces a same-id asset whole, texture overrides included; otherwise inserts at the sorted
  // position.
  auto it = firstNotBefore(assets_, asset.id);
  if (it != assets_.end() && it->id == asset.id) {
    *it = std::move(asset);
  } else {
    assets_.insert(it, std::move(asset));
  }
}

bool Manifest::setTexture(const std::string& id, const std::string& material,
                          const std::string& source) {
  // Returns false without a matching asset; a repeated material replaces its source, and a new one
  // is inserted in material order.
  auto it = firstNotBefore(assets_, id);
  if (it == assets_.end() || it->id != id) return false;
  std::vector<TexOverride>& list = it->textures;
  auto at =
      std::lower_bound(list.begin(), list.end(), material,
                       [](const TexOverride& t, const std::string& m) { return t.material < m; });
  if (at != list.end() && at->material == material) {
    at->source = source;
  } else {
    list.insert(at, TexOverride{material, source});
  }
  return true;
}

bool Manifest::remove(const std::string& id) {
  auto it = firstNotBefore(assets_, id);
  if (it == assets_.end() || it->id != id) return false;
  assets_.erase(it);
  return true;
}

bool Manifest::writable(const std::string& word) {
  // Refuses words that would not read back as one word: empty, or containing '#', a newline or a
  // blank.
  if (word.empty()) return false;
  for (char c : word) {
    if (c == '#' || c == '\n' || isBlank(c)) return false;
  }
  return true;
}

std::string Manifest::serialize() const {
  std::string out;
  // Writes assets in id order and omits options at their defaults, e.g. "asset rock shape
  // rocks/rock.shape scale=0.5".
  for (const Asset& a : assets_) {
    out += "asset " + a.id + " " + kindWord(a.kind) + " " + a.source;
    if (a.collision != Collision::Auto)
      out += std::string(" collision=") + collisionWord(a.collision);
    if (a.scale != 1.0f) out += " scale=" + floatText(a.scale);
    if (a.rotate[0] != 0.0f || a.rotate[1] != 0.0f || a.rotate[2] != 0.0f) {
      out += " rotate=" + floatText(a.rotate[0]) + "," + floatText(a.rotate[1]) + "," +
             floatText(a.rotate[2]);
    }
    out += "\n";
    for (const TexOverride& t : a.textures) {
      out += "tex " + a.id + " " + t.material + " " + t.source + "\n";
    }
  }
  return out;
}

uint64_t Manifest::checksum() const {
  uint64_t h = kFnvOffset;
  // Hashes the serialized text, so two manifests with the same saved form share a checksum.
  for (unsigned char c : serialize()) h = (h ^ c) * kFnvPrime;
  return h;
}

bool Manifest::save(const std::string& path, const std::string& header) const {
  // Every saved word is checked first; on failure nothing is written and the existing file is
  // untouched.
  for (const Asset& a : assets_) {
    if (!writable(a.id) || !writable(a.source)) return false;
    for (const TexOverride& t : a.textures) {
      if (!writable(t.material) || !writable(t.source)) return false;
    }
  }
  std::string text;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find('\n', pos);
    if (end == std::string::npos) end = header.size();
    // Each header line becomes a "# " comment that parse skips; header "a\nb" gives "# a" and "#
    // b".
    text += "# " + header.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  text += serialize();

  // mkstemp replaces the X's and creates the file next to the target, so the final rename stays on
  // one filesystem and swaps the whole file in one step.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  // mkstemp creates the file with owner-only permissions; this widens it to owner read-write and
  // read for everyone else.
  fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  bool ok = writeAll(fd, text);
  // Data reaches the disk before rename makes it visible under the real name.
  if (ok && fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // On any failure the temporary file is deleted and path keeps its old content.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

Manifest Manifest::seed(const std::string& dir) {
  namespace fs = std::filesystem;
  static const char* const kModelExt[] = {".obj",   ".fbx", ".gltf", ".glb", ".dae", ".3ds",
                                          ".blend", ".ply", ".stl",  ".x",   ".lwo", ".ms3d"};
  static const char* const kImageExt[] = {".png", ".jpg", ".jpeg", ".tga", ".bmp"};
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // Stops on an iteration error or at kMaxSeedFiles; unreadable folders are skipped rather than
  // ending the scan.
  for (; !ec && it != fs::recursive_directory_iterator() && files.size() < kMaxSeedFiles;
       it.increment(ec)) {
    std::error_code fileEc;
    if (it->is_regular_file(fileEc)) files.push_back(it->path());
  }
  // Sorted paths make the choice of numbered ids the same on every run.
  std::sort(files.begin(), files.end());

  std::map<std::string, Asset> byId;  // as in parse: no sorted insertion per file
  for (const fs::path& file : files) {
    // Kind comes from the lower-cased extension; files with any other extension are ignored.
    std::string ext = lowerAscii(file.extension().string());
    Asset asset;
    if (ext == ".shape") {
      asset.kind = Kind::Shape;
    } else if (std::find(std::begin(kImageExt), std::end(kImageExt), ext) != std::end(kImageExt)) {
      asset.kind = Kind::Texture;
    } else if (std::find(std::begin(kModelExt), std::end(kModelExt), ext) != std::end(kModelExt)) {
      asset.kind = Kind::Interior;
    } else {
      continue;
    }
    asset.source = file.lexically_relative(dir).generic_string();
    std::string stem;
    for (char c : lowerAscii(file.stem().string())) {
      // Characters outside a-z, 0-9, '_' and '-' become '_', so "Rock.v2.OBJ" gets id "rock_v2".
      bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      stem += plain ? c : '_';
    }
    // Files whose relative path holds a blank or '#' are skipped, since save could not write them.
    if (stem.empty() || !writable(asset.source)) continue;
    asset.id = stem;
    // Repeated stems get _2, _3 and so on in path order: a/rock.png and b/rock.png become "rock"
    // and "rock_2".
    for (int n = 2; byId.count(asset.id); ++n) asset.id = stem + "_" + std::to_string(n);
    std::string id = asset.id;
    byId.emplace(std::move(id), std::move(asset));
  }
  Manifest m;
  m.assets_.reserve(byId.size());
  for (auto& [id, asset] : byId) m.assets_.push_back(std::move(asset));
  return m;
}

}  // namespace vrel::manifest
