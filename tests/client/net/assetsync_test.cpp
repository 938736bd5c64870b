/*
 * Tests syncAssets, the client that mirrors a server's asset directory, against either the real
 * AssetServer on loopback or a FakeServer whose answers a test scripts request by request. The
 * AssetSync fixture makes a temporary root with a server directory "srv" and a client directory
 * "cli", starts the server on a port the system picks, and points each sync at it. Tests check the
 * SyncResult counters and error strings, the ".sync" state file the client keeps (a "rev" line
 * followed by hash and path lines), and which files or ".part" leftovers remain on disk. pattern
 * supplies repeatable bytes, so one seed recreates the exact content a test expects back.
 */
#include "net/assetsync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assetserver.h"
#include "sha256.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using vrel::test::readFile;
using vrel::test::writeFile;

// Fills n bytes from a linear congruential sequence seeded by seed, keeping the top byte of each
// step; equal seeds give equal bytes, and other seeds give the same length with different bytes.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

// A peer for what our asset server is never made to do: answer a hostile list, or
// drop the connection in the middle of a file. Answers each request from `respond`.
class FakeServer {
 public:
  // Returns the raw bytes to send; `closeAfter` ends the connection afterwards.
  using Respond = std::function<std::string(const std::string& path, bool& closeAfter)>;

  // The accept loop runs on its own thread from construction onward, so the port is live as soon
  // as the constructor returns.
  explicit FakeServer(Respond respond) : respond_(std::move(respond)) {
    listen_ = vrel::test::bindLoopback(SOCK_STREAM, port_);
    ::listen(listen_, 16);
    accept_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    stop_ = true;
    // The accept thread is the only one that adds to conns_, so it is joined first; only then can
    // conns_ be walked without racing.
    accept_.join();
    for (std::thread& t : conns_) t.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Counts how many requests so far named exactly this path, such as "/manifest" or "/f/a.bin".
  int count(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& p : paths_) n += p == path;
    return n;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms poll timeout lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      // Each connection gets its own thread, which serves any number of requests on it.
      if (fd >= 0) conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char tmp[4096];
        // A peer that stays silent for 5 seconds is handled like one that closed: poll returning 0
        // makes n 0, and n <= 0 also covers errors and a clean close.
        ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd, tmp, sizeof tmp, 0) : 0;
        if (n <= 0) {
          ::close(fd);
          return;
        }
        buf.append(tmp, size_t(n));
      }
      std::string line = buf.substr(0, buf.find("\r\n"));
      // Only the request line is kept; headers are discarded along with the blank line, and any
      // bytes after it stay in buf for the next request.
      buf.erase(0, end + 4);
      // Drops the first four characters, "GET " on a GET request line, and the trailing "
      // HTTP/1.1", leaving the path.
      std::string path = line.substr(4, line.rfind(" HTTP/1.1") - 4);
      {
        std::lock_guard<std::mutex> lock(mu_);
        paths_.push_back(path);
      }
      bool closeAfter = false;
      // The path is recorded before respond_ runs, so count sees every request, even one whose
      // connection is closed right after.
      std::string out = respond_(path, closeAfter);
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (closeAfter) {
        ::close(fd);
        return;
      }
    }
  }

  Respond respond_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// A 200 answer whose Content-Length matches the body exactly.
std::string okResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One line of an asset list: the SHA-256 hex of the content, its size in bytes and its path,
// separated by single spaces.
std::string itemLine(const std::string& content, const std::string& path) {
  return vrel::sha256Hex(content.data(), content.size()) + " " + std::to_string(content.size()) +
         " " + path + "\n";
}

class AssetSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    root_ = tmp_.path;
    srv_ = root_ / "srv";
    cli_ = root_ / "cli";
    fs::create_directories(srv_);
  }
  // Stops the fixture's server, whichever server the test ran against.
  void TearDown() override { server_.stop(); }

  void startServer(const std::string& key = "") {
    vrel::AssetServerOptions o;
    o.dir = srv_.string();
    o.bindAddress = "127.0.0.1";
    // Port 0 lets the system choose; server_.port() reports the result.
    o.port = 0;
    o.key = key;
    std::string err;
    ASSERT_TRUE(server_.start(o, err)) << err;
  }
  void rescan() {
    std::string err;
    ASSERT_TRUE(server_.rescan(err)) << err;
  }

  vrel::SyncResult sync(bool verify = false, const std::string& key = "", uint16_t port = 0,
                        std::function<void(const vrel::SyncProgress&)> progress = {}) {
    vrel::SyncOptions o;
    o.host = "127.0.0.1";
    // A port of 0 means the fixture's own server_; tests that use a FakeServer pass its port.
    o.port = port ? port : server_.port();
    o.key = key;
    o.dir = cli_.string();
    o.verify = verify;
    o.progress = std::move(progress);
    return vrel::syncAssets(o);
  }

  // Declared before server_, so it is destroyed after server_.
  vrel::test::TempDir tmp_{"vrel_assetsync"};
  fs::path root_, srv_, cli_;
  vrel::AssetServer server_;
};

TEST_F(AssetSync, FirstRunDownloadsAndSecondRunIsAnswered304) {
  writeFile(srv_ / "models/a.glb", pattern(100000, 1));
  writeFile(srv_ / "sounds/b.ogg", pattern(5000, 2));
  writeFile(srv_ / "props.layout", "prop 1\n");
  startServer();

  vrel::SyncResult r = sync();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.unchanged);
  EXPECT_EQ(r.total, 3u);
  EXPECT_EQ(r.downloaded, 3u);
  // 100000 + 5000 + 7 bytes ("prop 1\n" is seven) = 105007.
  EXPECT_EQ(r.bytes, 105007u);
  EXPECT_EQ(r.revision, server_.revision());
  EXPECT_EQ(readFile(cli_ / "models/a.glb"), pattern(100000, 1));
  EXPECT_EQ(readFile(cli_ / "props.layout"), "prop 1\n");

  std::string state = readFile(cli_ / ".sync");
  std::string a = pattern(100000, 1), b = pattern(5000, 2), p = "prop 1\n";
  // State lines are ordered by path: models/a.glb, props.layout, sounds/b.ogg.
  EXPECT_EQ(state, "rev " + server_.revision() + "\n" + vrel::sha256Hex(a.data(), a.size()) +
                       " models/a.glb\n" + vrel::sha256Hex(p.data(), p.size()) + " props.layout\n" +
                       vrel::sha256Hex(b.data(), b.size()) + " sounds/b.ogg\n");

  vrel::SyncResult again = sync();
  ASSERT_TRUE(again.ok) << again.error;
  // The second run must leave the state file byte for byte as the first one wrote it.
  EXPECT_TRUE(again.unchanged) << "an unchanged server must answer 304";
  EXPECT_EQ(again.downloaded, 0u);
  EXPECT_EQ(again.total, 3u);
  EXPECT_EQ(again.revision, r.revision);
  EXPECT_EQ(readFile(cli_ / ".sync"), state);
}

// Names a client would have to send encoded (or that hold tools' hidden state)
// stay off the list; everything listed downloads.
TEST_F(AssetSync, OnlyNamesThatTravelUnencodedArePublished) {
  for (const char* name : {"plain.bin", "c++/plus+.bin", "with space.bin", "pct%41.bin", "q?.bin",
                           "hash#.bin", "colon:.bin", ".hidden", ".git/config"})
    writeFile(srv_ / name, name);
  startServer();
  // Of the nine names written, only plain.bin and c++/plus+.bin are published; "+" and "/" are the
  // only special characters that pass.
  EXPECT_EQ(server_.fileCount(), 2u) << server_.manifestText();
  vrel::SyncResult r = sync();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.downloaded, 2u);
  EXPECT_EQ(readFile(cli_ / "c++/plus+.bin"), "c++/plus+.bin");
}

TEST_F(AssetSync, VerifyModeRehashesEveryFile) {
  writeFile(srv_ / "a.bin", pattern(4096, 3));
  writeFile(srv_ / "b.bin", pattern(4096, 4));
  startServer();
  ASSERT_TRUE(sync().ok);

  // Same size, different bytes: only a full check can notice.
  writeFile(cli_ / "a.bin", pattern(4096, 99));
  vrel::SyncResult plain = sync();
  // A plain run trusts the revision in the state file, gets 304, and leaves the altered a.bin in
  // place.
  EXPECT_TRUE(plain.unchanged);
  EXPECT_EQ(plain.downloaded, 0u);

  vrel::SyncResult verified = sync(true);
  ASSERT_TRUE(verified.ok) << verified.error;
  EXPECT_FALSE(verified.unchanged) << "verify must not send If-None-Match";
  // Verify mode rehashes both files and downloads a.bin alone, as b.bin still matches.
  EXPECT_EQ(verified.downloaded, 1u);
  EXPECT_EQ(readFile(cli_ / "a.bin"), pattern(4096, 3));
}

TEST_F(AssetSync, ChangedFileIsFetchedAndDroppedFileDeletedOnlyWhenKnown) {
  writeFile(srv_ / "keep.bin", pattern(3000, 5));
  writeFile(srv_ / "change.bin", pattern(3000, 6));
  writeFile(srv_ / "drop.bin", pattern(3000, 7));
  startServer();
  ASSERT_TRUE(sync().ok);
  // mine.cfg is never listed in the state file, unlike drop.bin.
  writeFile(cli_ / "mine.cfg", "local file the server never listed\n");
  std::string oldRev = server_.revision();

  writeFile(srv_ / "change.bin", pattern(3500, 8));
  fs::remove(srv_ / "drop.bin");
  rescan();
  ASSERT_NE(server_.revision(), oldRev);

  vrel::SyncResult r = sync();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.downloaded, 1u);
  EXPECT_EQ(r.removed, 1u);
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(readFile(cli_ / "change.bin"), pattern(3500, 8));
  EXPECT_FALSE(fs::exists(cli_ / "drop.bin"));
  EXPECT_TRUE(fs::exists(cli_ / "mine.cfg")) << "files never recorded must not be touched";
}

// Files republished after the server listed them: it answers 503 and lists them
// anew; the client starts over with the new list instead of giving up.
TEST_F(AssetSync, FileChangedAfterTheListIsFetchedFromTheNewList) {
  writeFile(srv_ / "a.bin", pattern(5000, 30));
  writeFile(srv_ / "b.bin", pattern(5000, 31));
  startServer();
  const std::string oldRev = server_.revision();
  // The server is not rescanned here, so its published list still describes the old a.bin.
  writeFile(srv_ / "a.bin", pattern(6000, 32));  // changed under the published list
  vrel::SyncResult r = sync();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.revision, oldRev);
  EXPECT_EQ(readFile(cli_ / "a.bin"), pattern(6000, 32));
  EXPECT_EQ(readFile(cli_ / "b.bin"), pattern(5000, 31));
  EXPECT_EQ(r.downloaded, 2u);
}

// A server that keeps answering 503 counts as out of reach, so the game goes on
// with the files it has rather than quitting.
TEST_F(AssetSync, LastingRepublishingCountsAsUnreachable) {
  std::string content = pattern(1000, 33);
  std::string list = "rev r1\n" + itemLine(content, "a.bin");
  // First only the file answers 503, then the list as well; the error names whichever one was
  // refused.
  for (bool listToo : {false, true}) {
    FakeServer fake([&](const std::string& path, bool&) {
      if (path == "/manifest" && !listToo) return okResponse(list);
      return std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    vrel::SyncResult r = sync(false, "", fake.port());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.unreachable) << "a server still publishing is no fatal answer";
    EXPECT_EQ(r.error, std::string("the server answered 503 for ") +
                           (listToo ? "the asset list" : "a.bin") +
                           " (it is publishing new files)");
    // Each variant's run asks for the list three times before giving up.
    EXPECT_EQ(fake.count("/manifest"), 3) << "the run is started over with the new list";
  }
}

TEST_F(AssetSync, CorruptedDownloadFailsTheChecksum) {
  writeFile(srv_ / "a.bin", pattern(8000, 9));
  startServer();
  // Same size and time stamp after the scan: the server cannot tell and serves
  // the new bytes under the old hash.
  auto stamp = fs::last_write_time(srv_ / "a.bin");
  writeFile(srv_ / "a.bin", pattern(8000, 10));
  fs::last_write_time(srv_ / "a.bin", stamp);
  vrel::SyncResult r = sync();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.unreachable);
  EXPECT_EQ(r.error, "a downloaded file did not match its checksum: a.bin");
  // A file that fails its checksum leaves neither the final file nor its ".part" behind.
  EXPECT_FALSE(fs::exists(cli_ / "a.bin"));
  EXPECT_FALSE(fs::exists(cli_ / "a.bin.part"));
}

TEST_F(AssetSync, ConnectionDroppedMidFileIsTriedThreeTimes) {
  std::string content = pattern(10000, 11);
  std::string list = "rev r1\n" + itemLine(content, "a.bin");
  // Every file request gets 4000 of the 10000 promised bytes and then a closed connection.
  FakeServer fake([&](const std::string& path, bool& closeAfter) {
    if (path == "/manifest") return okResponse(list);
    closeAfter = true;
    return "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + content.substr(0, 4000);
  });
  vrel::SyncResult r = sync(false, "", fake.port());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.unreachable) << "a lost connection counts as unreachable";
  EXPECT_EQ(r.error, "downloading a.bin failed: connection lost during a download");
  // Three attempts for the one file, after which the partial download is deleted.
  EXPECT_EQ(fake.count("/f/a.bin"), 3);
  EXPECT_FALSE(fs::exists(cli_ / "a.bin.part"));
}

TEST_F(AssetSync, BodyLongerThanListedIsCutOffAndRefused) {
  std::string content = pattern(1000, 20);
  std::string list = "rev r1\n" + itemLine(content, "a.bin");
  FakeServer fake([&](const std::string& path, bool&) {
    if (path == "/manifest") return okResponse(list);
    // The body carries a further 1 MiB past the 1000 bytes the list promised; the run is expected
    // to fail with the disk-full wording and leave no ".part".
    return okResponse(content + pattern(1 << 20, 21));
  });
  vrel::SyncResult r = sync(false, "", fake.port());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "cannot write " + (cli_ / "a.bin.part").string() + " (is the disk full?)");
  EXPECT_FALSE(fs::exists(cli_ / "a.bin.part"));
}

TEST_F(AssetSync, UnwritableTargetReportsCannotWrite) {
  writeFile(srv_ / "sub/x.bin", pattern(100, 12));
  startServer();
  // A regular file where the directory should be stands in for a full or
  // read-only disk (permissions do not stop root).
  writeFile(cli_ / "sub", "not a directory");
  vrel::SyncResult r = sync();
  EXPECT_FALSE(r.ok);
  // Unlike the oversized-body case, the message has no "(is the disk full?)" suffix.
  EXPECT_EQ(r.error, "cannot write " + (cli_ / "sub/x.bin.part").string());
}

// After a failed run the state file keeps the old revision and lists a.bin, b.bin and c.bin, whose
// local bytes match the new list; d.bin, which failed its checksum, is left out.
TEST_F(AssetSync, StateAfterAFailedRunKeepsOldRevisionAndVerifiedFiles) {
  writeFile(srv_ / "a.bin", pattern(2000, 13));
  writeFile(srv_ / "b.bin", pattern(2000, 14));
  startServer();
  ASSERT_TRUE(sync().ok);
  std::string oldRev = server_.revision();
  writeFile(cli_ / "c.bin", pattern(2000, 15));  // present but unknown to the state file
  writeFile(srv_ / "c.bin", pattern(2000, 15));
  writeFile(srv_ / "d.bin", pattern(2000, 16));
  rescan();
  auto stamp = fs::last_write_time(srv_ / "d.bin");
  writeFile(srv_ / "d.bin", pattern(2000, 17));  // served bytes no longer match the list
  fs::last_write_time(srv_ / "d.bin", stamp);

  vrel::SyncResult r = sync();
  EXPECT_FALSE(r.ok);
  std::string a = pattern(2000, 13), b = pattern(2000, 14), c = pattern(2000, 15);
  EXPECT_EQ(readFile(cli_ / ".sync"), "rev " + oldRev + "\n" + vrel::sha256Hex(a.data(), a.size()) +
                                          " a.bin\n" + vrel::sha256Hex(b.data(), b.size()) +
                                          " b.bin\n" + vrel::sha256Hex(c.data(), c.size()) +
                                          " c.bin\n");
}

// Every rejected list must yield the malformed-list error and no file requests at all; a line
// whose hash is 63 characters is skipped rather than rejected, so that run succeeds.
TEST_F(AssetSync, HostileListsAreRejected) {
  std::string content = "x";
  struct Case {
    const char* name;
    std::string list;
    bool ok;
  } cases[] = {
      {"no rev line", itemLine(content, "a.bin"), false},
      {"dot dot", "rev 1\n" + itemLine(content, "../evil.bin"), false},
      {"dot dot inside", "rev 1\n" + itemLine(content, "a/../../evil.bin"), false},
      {"leading slash", "rev 1\n" + itemLine(content, "/tmp/evil.bin"), false},
      {"backslash", "rev 1\n" + itemLine(content, "a\\evil.bin"), false},
      {"colon", "rev 1\n" + itemLine(content, "C:evil.bin"), false},
      {"empty path", "rev 1\n" + itemLine(content, ""), false},
      {"empty component", "rev 1\n" + itemLine(content, "a//b.bin"), false},
      {"carriage return", "rev 1\r\n" + itemLine(content, "a.bin\r"), false},
      {"NUL byte", "rev 1\n" + itemLine(content, std::string("a.bin\0.x", 7)), false},
      {"63-character hash is skipped", "rev 1\n" + std::string(63, 'a') + " 1 a.bin\n", true},
      {"size not a number", "rev 1\n" + std::string(64, 'a') + " 1x a.bin\n", false},
  };
  for (const Case& k : cases) {
    std::string list = k.list;
    FakeServer fake([&](const std::string& path, bool&) {
      if (path == "/manifest") return okResponse(list);
      return okResponse(content);
    });
    vrel::SyncResult r = sync(true, "", fake.port());
    EXPECT_EQ(r.ok, k.ok) << k.name << ": " << r.error;
    if (!k.ok) {
      EXPECT_EQ(r.error, "the asset list from the server is malformed") << k.name;
    }
    EXPECT_EQ(fake.count("/f/a.bin") + fake.count("/f/../evil.bin"), 0) << k.name;
  }
  // No case may have written outside the client directory.
  EXPECT_FALSE(fs::exists(root_ / "evil.bin"));
}

TEST_F(AssetSync, SymlinkLeadingOutsideIsRefused) {
  writeFile(srv_ / "link/evil.bin", pattern(100, 18));
  startServer();
  fs::create_directories(cli_);
  fs::create_directories(root_ / "outside");
  // cli/link points at a directory outside the client directory, and the server publishes
  // link/evil.bin through the same name.
  fs::create_directory_symlink(root_ / "outside", cli_ / "link");
  vrel::SyncResult r = sync();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("leads outside"), std::string::npos) << r.error;
  EXPECT_TRUE(fs::is_empty(root_ / "outside")) << "nothing may be written through the link";
}

TEST_F(AssetSync, WorkerCountFollowsTheWorkAndProgressStaysOnTheCaller) {
  struct Case {
    int files;
    size_t workers;
  } cases[] = {{10, 6}, {1, 1}, {0, 0}};
  for (const Case& k : cases) {
    // Each case has its own server and client directory, so no case sees another's files or state.
    vrel::AssetServer server;
    fs::path dir = root_ / ("srv" + std::to_string(k.files));
    fs::create_directories(dir);
    for (int i = 0; i < k.files; ++i)
      writeFile(dir / ("f" + std::to_string(i) + ".bin"), pattern(20000, i));
    vrel::AssetServerOptions o;
    o.dir = dir.string();
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    std::string err;
    ASSERT_TRUE(server.start(o, err)) << err;

    std::vector<vrel::SyncProgress> calls;
    bool otherThread = false;
    std::thread::id caller = std::this_thread::get_id();
    cli_ = root_ / ("cli" + std::to_string(k.files));
    vrel::SyncResult r = sync(false, "", server.port(), [&](const vrel::SyncProgress& p) {
      otherThread |= std::this_thread::get_id() != caller;
      calls.push_back(p);
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.workers, k.workers) << k.files << " files";
    EXPECT_FALSE(otherThread) << "progress must be reported on the calling thread";
    ASSERT_GE(calls.size(), 2u);
    if (k.files == 0) {
      // With nothing to fetch there are just two reports: one before and one after.
      EXPECT_EQ(calls.size(), 2u) << "no workers: one report before, one after";
    }
    EXPECT_EQ(calls.front().filesDone, 0u);
    EXPECT_EQ(calls.back().filesDone, size_t(k.files));
    EXPECT_EQ(calls.back().filesTotal, size_t(k.files));
    EXPECT_EQ(calls.back().bytesDone, calls.back().bytesTotal);
    // Each file is 20000 bytes, so a finished run reports files times 20000 in bytesDone and
    // bytesTotal.
    EXPECT_EQ(calls.back().bytesTotal, uint64_t(k.files) * 20000);
  }
}

TEST_F(AssetSync, AccessKeyIsChecked) {
  writeFile(srv_ / "a.bin", pattern(100, 19));
  startServer("sesame");
  // An empty key, a near miss and the key with extra characters are all refused with the same
  // message.
  for (const char* wrong : {"", "sesamf", "sesame-longer"}) {
    vrel::SyncResult r = sync(false, wrong);
    EXPECT_FALSE(r.ok) << wrong;
    EXPECT_EQ(r.error, "the server refused the asset key (asset_key in client.cfg)") << wrong;
  }
  vrel::SyncResult r = sync(false, "sesame");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.downloaded, 1u);
}

TEST_F(AssetSync, UnreachableServerIsReportedAsSuch) {
  // The client connects to a port with no listener and must report it as unreachable, naming the
  // host and port.
  uint16_t port = vrel::test::freePort();
  vrel::SyncResult r = sync(false, "", port);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.unreachable);
  EXPECT_EQ(r.error, "cannot connect to 127.0.0.1:" + std::to_string(port));
}

}  // namespace
