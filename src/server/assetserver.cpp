#include "assetserver.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace vrel {

namespace {

constexpr size_t kChunk = 256 * 1024;   // bytes read from disk per piece of a response
constexpr size_t kMaxPathBytes = 1024;  // longer names are not published

struct Entry {
  std::string sha;
  uint64_t size = 0;
  int64_t mtimeNs = 0;  // with the size, lets a rescan skip re-hashing
};

// One immutable snapshot of the published list; swapped whole on a rescan so
// that requests in flight keep the list they started with.
struct Index {
  std::map<std::string, Entry> files;
  std::string revision;
  std::string manifest;
};

// Names that travel unencoded in a request line and that every client accepts:
// no blanks or control bytes, nothing that a URL parser would decode or split
// ('%', '?', '#'), no backslash or colon, no "..", no hidden files or
// directories (they hold tools' state, such as a download directory's ".sync").
bool publishable(const std::string& rel) {
  if (rel.empty() || rel.size() > kMaxPathBytes || rel.find("..") != std::string::npos)
    return false;
  for (unsigned char c : rel)
    if (c <= 0x20 || c == 0x7f || c == '%' || c == '?' || c == '#' || c == '\\' || c == ':')
      return false;
  size_t start = 0;
  for (;;) {
    if (rel[start] == '.' || rel[start] == '/') return false;
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos || slash + 1 >= rel.size()) return slash == std::string::npos;
    start = slash + 1;
  }
}

int64_t mtimeOf(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Opens dir/rel for reading one component at a time, refusing any symbolic link
// on the way, so a link swapped in after the scan cannot lead out of the directory.
int openInside(const std::string& dir, const std::string& rel) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0) {
    size_t slash = rel.find('/', start);
    std::string comp = rel.substr(start, slash == std::string::npos ? slash : slash - start);
    bool last = slash == std::string::npos;
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
    int next = ::openat(fd, comp.c_str(), flags);
    ::close(fd);
    fd = next;
    if (last) break;
    start = slash + 1;
  }
  return fd;
}

bool hashFd(int fd, std::string& out) {
  Sha256 h;
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    h.update(buf.data(), size_t(n));
  }
  out = h.hex();
  return true;
}

// Constant-time in the key's content: both sides are hashed to a fixed length first.
bool keyMatches(const std::string& expected, const std::string& given) {
  uint8_t a[32], b[32];
  Sha256 ha, hb;
  ha.update(expected.data(), expected.size());
  hb.update(given.data(), given.size());
  ha.digest(a);
  hb.digest(b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// If-None-Match holds a list of entity tags, quoted or (from our client) bare.
bool etagMatches(const std::string& header, const std::string& revision) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t comma = header.find(',', pos);
    std::string tag = header.substr(pos, comma == std::string::npos ? comma : comma - pos);
    pos = comma == std::string::npos ? header.size() : comma + 1;
    size_t b = tag.find_first_not_of(" \t");
    size_t e = tag.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    tag = tag.substr(b, e - b + 1);
    if (tag == "*") return true;
    if (tag.compare(0, 2, "W/") == 0) tag = tag.substr(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
      tag = tag.substr(1, tag.size() - 2);
    if (tag == revision) return true;
  }
  return false;
}

}  // namespace

struct AssetServer::Impl {
  AssetServerOptions opt;
  server::HttpServer http;
  std::thread maintThread;
  bool started = false;

  mutable std::mutex indexMu;
  std::shared_ptr<const Index> index = std::make_shared<Index>();
  std::mutex scanMu;  // one rescan at a time

  std::mutex maintMu;
  std::condition_variable maintCv;
  bool stopping = false;
  std::atomic<bool> rescanWanted{false};

  std::shared_ptr<const Index> current() const {
    std::lock_guard<std::mutex> lock(indexMu);
    return index;
  }

  bool rebuild(std::string& error) {
    std::lock_guard<std::mutex> scanLock(scanMu);
    std::shared_ptr<const Index> old = current();
    auto next = std::make_shared<Index>();
    std::error_code ec;
    // Directory links are not followed and file links are skipped below, so
    // the list only ever names files that really live inside the directory.
    fs::recursive_directory_iterator it(opt.dir, fs::directory_options::skip_permission_denied, ec),
        end;
    if (ec) {
      error = "cannot read " + opt.dir + ": " + ec.message();
      return false;
    }
    size_t skipped = 0;
    for (; it != end; it.increment(ec)) {
      if (ec) {
        error = "cannot read " + opt.dir + ": " + ec.message();
        return false;
      }
      const fs::directory_entry& de = *it;
      std::string rel = de.path().lexically_relative(opt.dir).generic_string();
      bool hidden = !rel.empty() && de.path().filename().string().front() == '.';
      if (de.is_directory(ec) && !de.is_symlink(ec)) {
        if (hidden) it.disable_recursion_pending();
        continue;
      }
      if (de.is_symlink(ec) || !de.is_regular_file(ec)) continue;
      if (!publishable(rel)) {
        ++skipped;
        continue;
      }
      int fd = openInside(opt.dir, rel);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        continue;
      }
      Entry e;
      e.size = uint64_t(st.st_size);
      e.mtimeNs = mtimeOf(st);
      auto prev = old->files.find(rel);
      if (prev != old->files.end() && prev->second.size == e.size &&
          prev->second.mtimeNs == e.mtimeNs) {
        e.sha = prev->second.sha;
      } else if (!hashFd(fd, e.sha)) {
        ::close(fd);
        continue;
      }
      ::close(fd);
      next->files.emplace(std::move(rel), std::move(e));
    }
    std::string items;
    for (const auto& [path, e] : next->files)
      items += e.sha + " " + std::to_string(e.size) + " " + path + "\n";
    // The revision names the list's content, so identical trees give identical
    // revisions (and clients a 304) across restarts and rescans.
    next->revision = sha256Hex(items.data(), items.size()).substr(0, 32);
    next->manifest = "rev " + next->revision + "\n" + items;
    if (skipped > 0 && next->revision != old->revision)
      std::printf(
          "[assets] %zu files not published (names with blanks, '%%', '?', '#', "
          "':', '\\\\' or hidden)\n",
          skipped);
    if (next->revision != old->revision)
      std::printf("[assets] publishing %zu files from %s, revision %s\n", next->files.size(),
                  opt.dir.c_str(), next->revision.c_str());
    std::lock_guard<std::mutex> lock(indexMu);
    index = std::move(next);
    return true;
  }

  // Any HTTP cache or CDN in front of us may keep the answers, but must ask again
  // (a cheap 304 against the ETag) before reusing one: a path's content changes
  // with a new revision. Behind a key, a cache keeps one copy per key value, so a
  // request without the key is never answered from a keyed copy.
  void cacheable(server::HttpResponse& res) const {
    res.headers.emplace_back("Cache-Control", opt.key.empty() ? "public, no-cache" : "no-cache");
    if (!opt.key.empty()) res.headers.emplace_back("Vary", "X-Vrel-Key");
  }

  bool authorised(const server::HttpRequest& req, server::HttpResponse& res) const {
    if (opt.key.empty()) return true;
    if (keyMatches(opt.key, req.header("x-vrel-key"))) return true;
    res.headers.emplace_back("Cache-Control", "no-store");
    res.status = 403;
    res.body = "forbidden\n";
    return false;
  }

  void manifest(const server::HttpRequest& req, server::HttpResponse& res) const {
    if (!authorised(req, res)) return;
    std::shared_ptr<const Index> idx = current();
    res.headers.emplace_back("ETag", "\"" + idx->revision + "\"");
    cacheable(res);
    if (req.has("if-none-match") && etagMatches(req.header("if-none-match"), idx->revision)) {
      res.status = 304;
      return;
    }
    res.body = idx->manifest;
  }

  void file(const server::HttpRequest& req, const std::string& rel, server::HttpResponse& res) {
    if (!authorised(req, res)) return;
    std::shared_ptr<const Index> idx = current();
    // Only names in the published list are served: no traversal, no listings.
    auto it = idx->files.find(rel);
    if (it == idx->files.end()) {
      res.status = 404;
      return;
    }
    int fd = openInside(opt.dir, it->first);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    uint64_t(st.st_size) != it->second.size || mtimeOf(st) != it->second.mtimeNs)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      // Changed or gone since the scan: the list is stale, so publish anew.
      rescanWanted.store(true);
      maintCv.notify_one();
      res.headers.emplace_back("Cache-Control", "no-store");
      res.status = 503;
      return;
    }
    res.headers.emplace_back("ETag", "\"" + it->second.sha + "\"");
    cacheable(res);
    if (req.has("if-none-match") && etagMatches(req.header("if-none-match"), it->second.sha)) {
      ::close(fd);
      res.status = 304;  // the cache's copy is current: no body
      return;
    }
    res.contentType = "application/octet-stream";
    res.fileFd = fd;
    res.fileSize = it->second.size;
  }

  void handle(const server::HttpRequest& req, server::HttpResponse& res) {
    if (req.path == "/manifest") {
      manifest(req, res);
    } else if (req.path.compare(0, 3, "/f/") == 0 && req.path.size() > 3) {
      file(req, req.path.substr(3), res);
    } else if (req.path == "/health") {
      res.headers.emplace_back("Cache-Control", "no-store");
      res.body = "ok\n";
    } else if (req.path == "/metrics") {
      res.headers.emplace_back("Cache-Control", "no-store");
      res.contentType = server::metrics::kContentType;
      res.body = server::metrics::Metrics::global().render();
    } else {
      res.status = 404;
    }
  }

  void maintain() {
    auto lastScan = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(maintMu);
    while (!stopping) {
      maintCv.wait_for(lock, std::chrono::milliseconds(200));
      if (stopping) break;
      bool due = opt.rescanSeconds > 0 && std::chrono::steady_clock::now() - lastScan >=
                                              std::chrono::seconds(opt.rescanSeconds);
      if (!rescanWanted.exchange(false) && !due) continue;
      lock.unlock();
      std::string err;
      if (!rebuild(err)) std::printf("[assets] rescan failed: %s\n", err.c_str());
      lastScan = std::chrono::steady_clock::now();
      lock.lock();
    }
  }
};

AssetServer::AssetServer() : impl_(std::make_unique<Impl>()) {}

AssetServer::~AssetServer() {
  stop();
}

bool AssetServer::start(const AssetServerOptions& options, std::string& error) {
  if (impl_->started) {
    error = "the asset server is already running";
    return false;
  }
  impl_->opt = options;
  if (!impl_->rebuild(error)) return false;
  if (!impl_->http.start(
          "assets", options.bindAddress, options.port, options.limits,
          [this](const server::HttpRequest& req, server::HttpResponse& res) {
            impl_->handle(req, res);
          },
          error))
    return false;
  impl_->started = true;
  impl_->stopping = false;
  impl_->maintThread = std::thread([this] { impl_->maintain(); });
  return true;
}

void AssetServer::stop() {
  if (!impl_->started) return;
  {
    std::lock_guard<std::mutex> lock(impl_->maintMu);
    impl_->stopping = true;
  }
  impl_->maintCv.notify_one();
  impl_->http.stop();
  if (impl_->maintThread.joinable()) impl_->maintThread.join();
  impl_->started = false;
}

uint16_t AssetServer::port() const {
  return impl_->http.port();
}

bool AssetServer::rescan(std::string& error) {
  return impl_->rebuild(error);
}

void AssetServer::requestRescan() {
  impl_->rescanWanted.store(true);
}

std::string AssetServer::revision() const {
  return impl_->current()->revision;
}

size_t AssetServer::fileCount() const {
  return impl_->current()->files.size();
}

std::string AssetServer::manifestText() const {
  return impl_->current()->manifest;
}

}  // namespace vrel
