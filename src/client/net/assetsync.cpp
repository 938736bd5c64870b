#include "net/assetsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "net/httpget.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace vrel {

namespace {

constexpr int kTimeoutSeconds = 15;
constexpr size_t kMaxWorkers = 6;
constexpr int kAttempts = 3;                 // per file, in all
constexpr size_t kMaxListBytes = 64u << 20;  // a longer asset list is refused
constexpr auto kProgressEvery = std::chrono::milliseconds(50);
constexpr const char* kStateName = ".sync";
constexpr const char* kKeyRefused = "the server refused the asset key (asset_key in client.cfg)";
// 503: the server's files changed after it listed them; it publishes a new list
// at once. The run starts over with that list, a few times, a moment apart.
constexpr int kStatusRepublishing = 503;
constexpr int kSyncRounds = 3;
constexpr auto kRepublishPause = std::chrono::milliseconds(700);

std::string republishingText(const std::string& what) {
  return "the server answered 503 for " + what + " (it is publishing new files)";
}

using StateMap = std::map<std::string, std::string>;  // path -> verified hash

struct State {
  std::string revision;
  StateMap files;
};

State loadState(const fs::path& dir) {
  State st;
  std::ifstream in(dir / kStateName, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.compare(0, 4, "rev ") == 0) {
      st.revision = line.substr(4);
    } else if (line.size() > 65 && line[64] == ' ') {
      std::string path = line.substr(65);
      // A hand-edited state file must not steer deletions out of the directory.
      if (assetPathOk(path)) st.files[path] = line.substr(0, 64);
    }
  }
  return st;
}

// Written to a side file and renamed, so a crash never leaves half a state file.
void saveState(const fs::path& dir, const std::string& revision, const StateMap& files) {
  fs::path tmp = dir / ".sync.part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << "rev " << revision << "\n";
    for (const auto& [path, sha] : files) out << sha << " " << path << "\n";
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, dir / kStateName, ec);
  if (ec) fs::remove(tmp, ec);
}

// Whether dir/rel lands inside dir once the symbolic links among its existing
// directories are followed. The last component itself is never followed: it is
// replaced by rename, opened with O_NOFOLLOW and checked with symlink_status.
bool staysInside(const fs::path& dirCanon, const fs::path& dir, const std::string& rel) {
  std::error_code ec;
  fs::path parent = (dir / rel).parent_path();
  fs::path resolved = fs::weakly_canonical(parent, ec);
  if (ec) return false;
  auto d = dirCanon.begin();
  auto r = resolved.begin();
  for (; d != dirCanon.end(); ++d, ++r)
    if (r == resolved.end() || *r != *d) return false;
  return true;
}

std::string hashFile(const fs::path& p, bool& ok) {
  ok = false;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  Sha256 h;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    h.update(buf.data(), size_t(n));
  }
  ::close(fd);
  ok = true;
  return h.hex();
}

// A regular file (not a link) of exactly `size` bytes.
bool regularOfSize(const fs::path& p, uint64_t size) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  uint64_t n = fs::file_size(p, ec);
  return !ec && n == size;
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

// Everything the download workers share. The mutex guards the to-do index, the
// state map, the counters of the result and the failure record; the atomics are
// read by the calling thread for progress without the lock.
struct Shared {
  const SyncOptions* opt = nullptr;
  fs::path dir;
  fs::path dirCanon;
  const AssetList* list = nullptr;
  std::vector<std::string> todo;

  std::mutex mu;
  size_t next = 0;
  StateMap* state = nullptr;
  size_t downloaded = 0;
  uint64_t bytes = 0;
  std::string failure;
  bool failureUnreachable = false;
  bool failureRepublishing = false;  // the failure was a 503: worth another round

  std::atomic<bool> failed{false};
  std::atomic<size_t> filesDone{0};
  std::atomic<uint64_t> bytesDone{0};
  std::atomic<size_t> running{0};
};

void recordFailure(Shared& sh, const std::string& message, bool unreachable,
                   bool republishing = false) {
  std::lock_guard<std::mutex> lock(sh.mu);
  if (sh.failed.load()) return;  // only the first failure counts
  sh.failure = message;
  sh.failureUnreachable = unreachable;
  sh.failureRepublishing = republishing;
  sh.failed.store(true);
}

HttpConn::Headers keyHeader(const SyncOptions& opt) {
  HttpConn::Headers h;
  if (!opt.key.empty()) h.emplace_back("X-Vrel-Key", opt.key);
  return h;
}

// Downloads one file with up to three attempts. False when a failure was recorded
// (or another worker's failure stopped the transfer).
bool fetchOne(Shared& sh, HttpConn& conn, const std::string& path) {
  const Item& item = sh.list->items.at(path);
  fs::path target = sh.dir / path;
  std::string part = target.string() + ".part";
  std::error_code ec;
  if (!staysInside(sh.dirCanon, sh.dir, path)) {
    recordFailure(sh,
                  "cannot write " + target.string() + " (it leads outside " + sh.dir.string() + ")",
                  false);
    return false;
  }
  fs::create_directories(target.parent_path(), ec);
  const HttpConn::Headers headers = keyHeader(*sh.opt);

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // O_NOFOLLOW: a planted link named like our .part file must not redirect the write.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      recordFailure(sh, "cannot write " + part, false);
      return false;
    }
    Sha256 hash;
    uint64_t attemptBytes = 0;
    bool writeFailed = false;
    std::string err;
    int status = conn.get(
        "/f/" + path, headers,
        [&](const char* data, size_t n) {
          // More than listed can never verify: stop before it fills the disk.
          if (n > item.size - attemptBytes || !writeAll(fd, data, n)) {
            writeFailed = true;
            return false;
          }
          hash.update(data, n);
          attemptBytes += n;
          sh.bytesDone.fetch_add(n);
          return !sh.failed.load();
        },
        err);
    if (::close(fd) != 0) writeFailed = true;

    if (status == 200 && !writeFailed && attemptBytes != item.size) writeFailed = true;
    if (writeFailed) {
      fs::remove(part, ec);
      recordFailure(sh, "cannot write " + part + " (is the disk full?)", false);
      return false;
    }
    if (sh.failed.load()) {  // stopped by another worker's failure
      fs::remove(part, ec);
      return false;
    }
    if (status == 200) {
      if (hash.hex() != item.sha) {
        fs::remove(part, ec);
        recordFailure(sh, "a downloaded file did not match its checksum: " + path, false);
        return false;
      }
      fs::rename(part, target, ec);
      if (ec) {
        fs::remove(target, ec);
        fs::rename(part, target, ec);
        if (ec) {
          fs::remove(part, ec);
          recordFailure(sh, "cannot move " + part + " into place", false);
          return false;
        }
      }
      {
        std::lock_guard<std::mutex> lock(sh.mu);
        (*sh.state)[path] = item.sha;
        sh.downloaded += 1;
        sh.bytes += attemptBytes;
      }
      sh.filesDone.fetch_add(1);
      return true;
    }
    fs::remove(part, ec);
    if (status == 403) {
      recordFailure(sh, kKeyRefused, false);
      return false;
    }
    if (status == kStatusRepublishing) {
      // No usable answer for now, like a server out of reach.
      recordFailure(sh, republishingText(path), true, true);
      return false;
    }
    if (status != -1) {
      recordFailure(sh, "the server answered " + std::to_string(status) + " for " + path, false);
      return false;
    }
    sh.bytesDone.fetch_sub(attemptBytes);
    if (attempt == kAttempts) {
      recordFailure(sh, "downloading " + path + " failed: " + err,
                    err.find("connect") != std::string::npos);
      return false;
    }
  }
  return false;
}

void worker(Shared& sh) {
  HttpConn conn;
  std::string err;
  if (!conn.open(sh.opt->host, sh.opt->port, kTimeoutSeconds, err)) {
    recordFailure(sh, err, true);
  } else {
    for (;;) {
      std::string path;
      {
        std::lock_guard<std::mutex> lock(sh.mu);
        if (sh.failed.load() || sh.next >= sh.todo.size()) break;
        path = sh.todo[sh.next++];
      }
      if (!fetchOne(sh, conn, path)) break;
    }
  }
  sh.running.fetch_sub(1);
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool assetPathOk(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  // Control bytes (NUL, CR, LF...) would cut the name short for the file system or
  // break the request line it travels in.
  if (hasControl(path)) return false;
  // Empty and "." components would alias other paths (or the directory itself).
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (comp.empty() || comp == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<AssetList> parseAssetList(std::string_view text) {
  AssetList list;
  bool haveRev = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, 4) == "rev ") {
      // The revision goes back to the server in a request header.
      if (hasControl(line.substr(4))) return std::nullopt;
      list.revision = std::string(line.substr(4));
      haveRev = true;
      continue;
    }
    size_t blank = line.find(' ');
    if (blank != 64) continue;
    size_t blank2 = line.find(' ', 65);
    if (blank2 == std::string_view::npos) continue;
    std::string_view sizeText = line.substr(65, blank2 - 65);
    uint64_t size = 0;
    auto r = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
    if (sizeText.empty() || r.ec != std::errc() || r.ptr != sizeText.data() + sizeText.size())
      return std::nullopt;  // an item line whose size is not a number
    std::string_view path = line.substr(blank2 + 1);
    if (!assetPathOk(path)) return std::nullopt;
    list.items[std::string(path)] = Item{std::string(line.substr(0, 64)), size};
  }
  if (!haveRev) return std::nullopt;
  return list;
}

namespace {

// One pass: the list, then the files. `republishing` tells the caller that the
// server answered 503 and a fresh pass may well succeed.
SyncResult syncOnce(const SyncOptions& opt, bool& republishing) {
  republishing = false;
  SyncResult res;
  std::error_code ec;
  const fs::path dir = opt.dir;
  fs::create_directories(dir, ec);
  State st = loadState(dir);

  HttpConn conn;
  if (!conn.open(opt.host, opt.port, kTimeoutSeconds, res.error)) {
    res.unreachable = true;
    return res;
  }

  HttpConn::Headers headers = keyHeader(opt);
  if (!st.revision.empty() && !opt.verify) headers.emplace_back("If-None-Match", st.revision);
  std::string body;
  bool tooLong = false;
  int status = conn.get(
      "/manifest", headers,
      [&](const char* data, size_t n) {
        if (body.size() + n > kMaxListBytes) {
          tooLong = true;
          return false;
        }
        body.append(data, n);
        return true;
      },
      res.error);
  conn.close();  // the workers bring their own connections
  if (tooLong) {
    res.error = "the asset list from the server is malformed";
    return res;
  }
  if (status == -1) {
    res.unreachable = true;
    return res;
  }
  if (status == 304) {
    res.ok = true;
    res.unchanged = true;
    res.revision = st.revision;
    res.total = st.files.size();
    return res;
  }
  if (status == 403) {
    res.error = kKeyRefused;
    return res;
  }
  if (status == kStatusRepublishing) {
    res.unreachable = true;
    res.error = republishingText("the asset list");
    republishing = true;
    return res;
  }
  if (status != 200) {
    res.error = "the server answered " + std::to_string(status) + " for the asset list";
    return res;
  }
  std::optional<AssetList> list = parseAssetList(body);
  body.clear();
  if (!list) {
    res.error = "the asset list from the server is malformed";
    return res;
  }
  res.total = list->items.size();

  Shared sh;
  sh.opt = &opt;
  sh.dir = dir;
  sh.dirCanon = fs::weakly_canonical(dir, ec);
  if (ec || sh.dirCanon.empty()) sh.dirCanon = fs::absolute(dir, ec).lexically_normal();
  sh.list = &*list;
  sh.state = &st.files;
  SyncProgress prog;
  for (const auto& [path, item] : list->items) {
    fs::path p = dir / path;
    if (!staysInside(sh.dirCanon, dir, path)) {
      // Refuse before anything is written; what was verified so far is kept.
      res.error = "cannot write " + p.string() + " (it leads outside " + dir.string() + ")";
      saveState(dir, st.revision, st.files);
      return res;
    }
    bool current = false;
    if (regularOfSize(p, item.size)) {
      auto known = st.files.find(path);
      if (!opt.verify && known != st.files.end() && known->second == item.sha) {
        current = true;
      } else {
        bool readOk = false;
        current = hashFile(p, readOk) == item.sha && readOk;
      }
    }
    if (current) {
      st.files[path] = item.sha;
    } else {
      sh.todo.push_back(path);
      prog.bytesTotal += item.size;
    }
  }
  prog.filesTotal = sh.todo.size();

  size_t count = sh.todo.empty()       ? 0
                 : sh.todo.size() <= 1 ? 1
                                       : std::min(sh.todo.size(), kMaxWorkers);
  res.workers = count;
  if (opt.progress) opt.progress(prog);
  std::vector<std::thread> threads;
  sh.running.store(count);
  for (size_t i = 0; i < count; ++i) threads.emplace_back(worker, std::ref(sh));
  while (sh.running.load() > 0) {
    std::this_thread::sleep_for(kProgressEvery);
    prog.filesDone = sh.filesDone.load();
    prog.bytesDone = sh.bytesDone.load();
    if (opt.progress) opt.progress(prog);
  }
  for (std::thread& t : threads) t.join();
  prog.filesDone = sh.filesDone.load();
  prog.bytesDone = sh.bytesDone.load();
  if (opt.progress) opt.progress(prog);

  res.downloaded = sh.downloaded;
  res.bytes = sh.bytes;
  if (sh.failed.load()) {
    res.error = sh.failure;
    res.unreachable = sh.failureUnreachable;
    republishing = sh.failureRepublishing;
    // The old revision makes the next run ask for the whole list again, while
    // the entries spare it the files already verified.
    saveState(dir, st.revision, st.files);
    return res;
  }

  for (auto it = st.files.begin(); it != st.files.end();) {
    if (list->items.count(it->first)) {
      ++it;
      continue;
    }
    // Only entries that pass the path rules ever reach the map, and a link in
    // between must not turn a deletion into one outside the directory.
    if (staysInside(sh.dirCanon, dir, it->first)) fs::remove(dir / it->first, ec);
    it = st.files.erase(it);
    res.removed += 1;
  }
  res.revision = list->revision;
  saveState(dir, res.revision, st.files);
  res.ok = true;
  return res;
}

}  // namespace

SyncResult syncAssets(const SyncOptions& opt) {
  SyncResult res;
  size_t downloaded = 0;
  uint64_t bytes = 0;
  for (int round = 1; round <= kSyncRounds; ++round) {
    bool republishing = false;
    res = syncOnce(opt, republishing);
    downloaded += res.downloaded;
    bytes += res.bytes;
    if (!republishing) break;
    std::printf("[client] the asset server is publishing new files (%s)%s\n", res.error.c_str(),
                round < kSyncRounds ? "; asking again" : "");
    if (round < kSyncRounds) std::this_thread::sleep_for(kRepublishPause);
  }
  // Files verified in an earlier round stay verified and count as downloaded.
  res.downloaded = downloaded;
  res.bytes = bytes;
  return res;
}

}  // namespace vrel
