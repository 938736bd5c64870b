#pragma once
// The asset manifest ("assets.manifest"): the hand-edited list of source assets
// from which the companion asset build makes the interior models, collision
// meshes and textures. One statement per line:
//
//   asset <id> <interior|shape|texture> <source> [collision=auto|box|none]
//         [scale=<number>] [rotate=<x>,<y>,<z>]
//   tex <id> <material> <source>
//
// Everything from "#" to the end of a line is a comment. The editor reads the
// manifest to offer interiors for placement; the asset build reads, writes,
// seeds and summarises it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vrel::manifest {

enum class Kind : uint32_t { Interior = 0, Shape = 1, Texture = 2 };
// How the asset build derives an asset's collision.
enum class Collision : uint32_t { Auto = 0, Box = 1, None = 2 };

// Replaces the texture of one material of the source.
struct TexOverride {
  std::string material;
  std::string source;
  bool operator==(const TexOverride&) const = default;
};

struct Asset {
  std::string id;  // unique within a manifest, ignoring case
  Kind kind = Kind::Interior;
  std::string source;  // source file, relative to the manifest's folder
  Collision collision = Collision::Auto;
  float scale = 1.0f;                       // always > 0
  std::array<float, 3> rotate = {0, 0, 0};  // x, y, z
  std::vector<TexOverride> textures;        // sorted by material, each once
  bool operator==(const Asset&) const = default;
};

// The stem of the files an asset id names (interiors/<stem>.glb,
// collision/<stem>.col, models/<stem>.glb, textures/<stem>.png) and the name
// the editor and the props know it by: the id in lower case. Ids that differ
// only in case are therefore one asset (the second is a duplicate).
std::string fileStem(const std::string& id);

// The words the file uses for kinds and collision modes.
const char* kindWord(Kind kind);
const char* collisionWord(Collision collision);

class Manifest {
 public:
  static constexpr size_t kMaxFileBytes = 64u << 20;  // load refuses larger files

  // Parses manifest text. Every problem is appended to errors (when not null)
  // as "line N: message"; errors never stop the parse.
  static Manifest parse(const std::string& text, std::vector<std::string>* errors);
  // Reads and parses the whole file; an unreadable (or absurdly large) file
  // gives an empty manifest and one error naming the path.
  static Manifest load(const std::string& path, std::vector<std::string>* errors);

  // The assets sorted by id in byte order.
  const std::vector<Asset>& assets() const { return assets_; }
  // The asset with that id, or null (binary search).
  const Asset* find(const std::string& id) const;
  // Inserts the asset at its sorted place, or replaces the asset with its id.
  void set(Asset asset);
  // Sets the override of one material of an asset; false when no asset has id.
  bool setTexture(const std::string& id, const std::string& material, const std::string& source);
  // Removes the asset with that id; false when there is none.
  bool remove(const std::string& id);

  // The manifest as text that parse reads back to an equal manifest, provided
  // every id, source and material is a single word without "#" (writable()).
  std::string serialize() const;
  // FNV-1a (64-bit) of serialize(): equal manifests give equal checksums.
  uint64_t checksum() const;
  // Writes "# " + each header line, then serialize(), to a temporary file
  // beside path and renames it into place, so a failed save leaves the old file
  // intact. False when some field is not writable or the file cannot be written.
  bool save(const std::string& path, const std::string& header) const;
  // A starting manifest for a folder of sources: every model file becomes an
  // interior, every ".shape" file a shape and every image a texture; ids are
  // the lower-cased file stems (made unique), sources the paths relative to dir.
  static Manifest seed(const std::string& dir);

  // A word the file format can hold: non-empty, no white space, no "#".
  static bool writable(const std::string& word);

  bool operator==(const Manifest&) const = default;

 private:
  std::vector<Asset> assets_;
};

}  // namespace vrel::manifest
