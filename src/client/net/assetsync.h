// Brings the local directory of game files in line with the asset server's list:
// downloads what is missing or differs (verified by size and SHA-256), deletes what
// it once downloaded and the server no longer lists, and remembers verified files
// and the list's revision in a state file so that an unchanged server costs one 304.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

struct SyncProgress {
  size_t filesDone = 0;
  size_t filesTotal = 0;  // files to download in this run
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;  // bytes to download in this run
  std::string current;      // left empty
};

struct SyncOptions {
  std::string host;
  uint16_t port = 27963;
  std::string key;      // access key, sent as "X-Vrel-Key" when non-empty
  std::string dir;      // local game directory, created when missing
  bool verify = false;  // no conditional request; hash every present file
  std::function<void(const SyncProgress&)> progress;  // called on the calling thread only
};

struct SyncResult {
  bool ok = false;           // the directory matches the server's list
  bool unreachable = false;  // connection-level failure, or the server still answers 503
  bool unchanged = false;    // the server confirmed the local revision (304)
  std::string error;
  std::string revision;  // the revision now present
  size_t total = 0;      // files in the list (in the state file when unchanged)
  size_t downloaded = 0;
  size_t removed = 0;
  uint64_t bytes = 0;  // bytes downloaded
  size_t workers = 0;  // download threads this run started
};

// One entry of the asset list.
struct Item {
  std::string sha;  // 64 hexadecimal characters as listed
  uint64_t size = 0;
};

struct AssetList {
  std::string revision;
  std::map<std::string, Item> items;  // by relative path, so iteration is path order
};

// Parses the body of the asset list; nullopt when the list is malformed (no "rev "
// line, or a path that is empty, absolute, climbs with "..", or holds a backslash,
// a colon, a NUL byte, an empty or "." component).
std::optional<AssetList> parseAssetList(std::string_view text);

// True when `path` is acceptable as a relative path inside the game directory by
// the rules above (text only; symbolic links are checked at write time).
bool assetPathOk(std::string_view path);

// Blocking; progress is reported on the calling thread while 1-6 workers download.
// A 503 (the server's files changed after it listed them) starts the run over with
// the server's new list, up to three runs in all; a 503 after that is reported as
// unreachable, so the game carries on with the files it already has.
SyncResult syncAssets(const SyncOptions& options);

}  // namespace vrel
