#include "assetserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/httpget.h"
#include "sha256.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using vrel::test::writeFile;

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    root_ = tmp_.path;
    dir_ = root_ / "srv";
    writeFile(dir_ / "a.bin", "alpha");
    writeFile(dir_ / "models/m.glb", "model bytes");
    writeFile(dir_ / ".sync", "hidden state");
    writeFile(root_ / "secret.txt", "outside");
    fs::create_directories(root_ / "outdir");
    writeFile(root_ / "outdir/x.bin", "outside too");
    fs::create_symlink(root_ / "secret.txt", dir_ / "link.bin");
    fs::create_directory_symlink(root_ / "outdir", dir_ / "linkdir");
  }
  void TearDown() override { server_.stop(); }
  void start(const std::string& key = "", const vrel::server::HttpLimits& limits = {}) {
    vrel::AssetServerOptions o;
    o.dir = dir_.string();
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    o.key = key;
    o.limits = limits;
    std::string err;
    ASSERT_TRUE(server_.start(o, err)) << err;
    std::string openErr;
    ASSERT_TRUE(conn_.open("127.0.0.1", server_.port(), 5, openErr)) << openErr;
  }
  int get(const std::string& path, const vrel::HttpConn::Headers& headers = {},
          std::string* body = nullptr) {
    std::string err, got;
    int status = conn_.get(
        path, headers,
        [&](const char* d, size_t n) {
          got.append(d, n);
          return true;
        },
        err);
    if (body) *body = got;
    EXPECT_NE(status, -1) << path << ": " << err;
    return status;
  }
  // Waits up to 3 s for the published revision to differ from `old`.
  bool revisionChanges(const std::string& old) {
    for (int i = 0; i < 300 && server_.revision() == old; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_.revision() != old;
  }

  vrel::test::TempDir tmp_{"vrel_assetserver"};
  fs::path root_, dir_;
  vrel::AssetServer server_;
  vrel::HttpConn conn_;
};

TEST_F(AssetServerTest, ListsRegularFilesInsideTheDirectoryOnly) {
  start();
  std::string body;
  ASSERT_EQ(get("/manifest", {}, &body), 200);
  EXPECT_EQ(body, server_.manifestText());
  std::string items = vrel::sha256Hex("alpha", 5) + " 5 a.bin\n" +
                      vrel::sha256Hex("model bytes", 11) + " 11 models/m.glb\n";
  EXPECT_EQ(body, "rev " + server_.revision() + "\n" + items);
  EXPECT_EQ(server_.revision(), vrel::sha256Hex(items.data(), items.size()).substr(0, 32));
}

TEST_F(AssetServerTest, ServesListedFilesAndNothingElse) {
  start();
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/f/a.bin", 200},
      {"/f/models/m.glb", 200},
      {"/f/link.bin", 404},
      {"/f/linkdir/x.bin", 404},
      {"/f/.sync", 404},
      {"/f/../secret.txt", 404},
      {"/f/%2e%2e/secret.txt", 404},
      {"/f/models/../a.bin", 404},
      {"/f/models", 404},
      {"/f/", 404},
      {"/", 404},
      {"/f//etc/passwd", 404},
  };
  for (const Case& k : cases) {
    std::string body;
    EXPECT_EQ(get(k.path, {}, &body), k.status) << k.path;
    if (k.status == 200) {
      EXPECT_TRUE(body == "alpha" || body == "model bytes") << k.path;
    }
  }
}

TEST_F(AssetServerTest, AccessKeyGuardsEveryPath) {
  start("open sesame");
  EXPECT_EQ(get("/manifest"), 403);
  EXPECT_EQ(get("/manifest", {{"X-Vrel-Key", "open sesamE"}}), 403);
  EXPECT_EQ(get("/f/a.bin", {{"X-Vrel-Key", "open"}}), 403);
  EXPECT_EQ(get("/manifest", {{"X-Vrel-Key", "open sesame"}}), 200);
  EXPECT_EQ(get("/f/a.bin", {{"X-Vrel-Key", "open sesame"}}), 200);
}

TEST_F(AssetServerTest, IfNoneMatchAnswers304ForTheCurrentRevision) {
  start();
  std::string rev = server_.revision();
  struct Case {
    std::string tag;
    int status;
  } cases[] = {
      {rev, 304}, {"\"" + rev + "\"", 304}, {"W/\"" + rev + "\"", 304}, {"\"x\", " + rev, 304},
      {"*", 304}, {"older", 200},           {rev.substr(1), 200}};
  for (const Case& k : cases)
    EXPECT_EQ(get("/manifest", {{"If-None-Match", k.tag}}), k.status) << k.tag;
}

TEST_F(AssetServerTest, RescanPublishesEditsAndKeepsAnUnchangedRevision) {
  start();
  std::string first = server_.revision();
  std::string err;
  ASSERT_TRUE(server_.rescan(err)) << err;
  EXPECT_EQ(server_.revision(), first) << "same content, same revision";

  writeFile(dir_ / "sounds/new.ogg", "fresh");
  server_.requestRescan();  // what SIGHUP does
  ASSERT_TRUE(revisionChanges(first));
  EXPECT_EQ(server_.fileCount(), 3u);
  EXPECT_EQ(get("/f/sounds/new.ogg"), 200);
}

TEST_F(AssetServerTest, AFileChangedSinceTheScanIsNotServedUnderItsOldHash) {
  start();
  std::string first = server_.revision();
  writeFile(dir_ / "a.bin", "alpha, longer now");
  EXPECT_EQ(get("/f/a.bin"), 503);
  ASSERT_TRUE(revisionChanges(first)) << "a stale file triggers a rescan";
  std::string body;
  EXPECT_EQ(get("/f/a.bin", {}, &body), 200);
  EXPECT_EQ(body, "alpha, longer now");
}

TEST_F(AssetServerTest, RefusesADirectoryItCannotRead) {
  vrel::AssetServer s;
  vrel::AssetServerOptions o;
  o.dir = (root_ / "missing").string();
  o.bindAddress = "127.0.0.1";
  o.port = 0;
  std::string err;
  EXPECT_FALSE(s.start(o, err));
  EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
}

}  // namespace

namespace {

// What an HTTP cache in front of the server needs: a validator on every answer,
// 304 for a copy that is still current, and permission to keep what it got.
TEST_F(AssetServerTest, AnswersCarryValidatorsForAnyHttpCache) {
  start();
  conn_.close();  // these requests look at raw headers; an idle kept-alive one would hold stop()
  const std::string rev = "\"" + server_.revision() + "\"";
  const std::string sha = "\"" + vrel::sha256Hex("alpha", 5) + "\"";
  const std::string other = "\"" + vrel::sha256Hex("model bytes", 11) + "\"";
  struct Case {
    std::string path, ifNoneMatch;
    const char* status;
    std::string etag;
  } cases[] = {
      {"/manifest", "", "200", rev},        {"/manifest", rev, "304", rev},
      {"/f/a.bin", "", "200", sha},         {"/f/a.bin", sha, "304", sha},
      {"/f/a.bin", "W/" + sha, "304", sha}, {"/f/a.bin", other, "200", sha},
      {"/f/a.bin", rev, "200", sha},
  };
  for (const Case& k : cases) {
    const std::string h = k.ifNoneMatch.empty() ? "" : "If-None-Match: " + k.ifNoneMatch + "\r\n";
    const std::string r = vrel::test::rawHttpGet(server_.port(), k.path, h);
    SCOPED_TRACE(k.path + " If-None-Match: " + k.ifNoneMatch);
    EXPECT_EQ(r.rfind(std::string("HTTP/1.1 ") + k.status, 0), 0u) << r;
    EXPECT_NE(r.find("ETag: " + k.etag + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Cache-Control: public, no-cache\r\n"), std::string::npos) << r;
    if (std::string(k.status) == "304") {
      EXPECT_EQ(r.find("alpha"), std::string::npos) << r;
    }
  }
}

// Behind an access key a shared cache keeps a copy per key, and a refusal is not
// kept at all.
// A client that keeps its connection open and idle (as a sync does between
// runs) must not hold up the server's shutdown for long.
TEST_F(AssetServerTest, StopsSoonWhileAClientKeepsAnIdleConnection) {
  start();
  EXPECT_EQ(get("/manifest"), 200);
  const auto t0 = std::chrono::steady_clock::now();
  server_.stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 10.0) << "stop() waited for the idle connection";
}

TEST_F(AssetServerTest, KeyedAnswersVaryByTheKey) {
  start("open sesame");
  conn_.close();
  const std::string ok =
      vrel::test::rawHttpGet(server_.port(), "/f/a.bin", "X-Vrel-Key: open sesame\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_NE(ok.find("Vary: X-Vrel-Key\r\n"), std::string::npos) << ok;
  EXPECT_EQ(ok.find("public"), std::string::npos) << ok;
  const std::string refused = vrel::test::rawHttpGet(server_.port(), "/f/a.bin");
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
  EXPECT_NE(refused.find("Cache-Control: no-store\r\n"), std::string::npos) << refused;
}

}  // namespace

namespace {

// Reads from `fd` until the peer closes or the read times out; what arrived.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Writes what fits without blocking; false once the server has closed.
bool sendSome(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
}

// Bodies are refused from the head alone, before any of a huge body is read, and
// nothing but GET and HEAD is served; the connection closes after the refusal.
TEST_F(AssetServerTest, RequestBodiesAndOtherMethodsAreRefusedFromTheHead) {
  start();
  struct Case {
    const char* head;
    const char* status;
  } cases[] = {
      {"POST /manifest HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", "413"},
      {"GET /manifest HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", "413"},
      {"POST /f/a.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "413"},
      {"PUT /f/a.bin HTTP/1.1\r\n\r\n", "405"},
      {"DELETE /manifest HTTP/1.1\r\n\r\n", "405"},
      {"GET /manifest HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "200"},
      {"HEAD /manifest HTTP/1.1\r\nConnection: close\r\n\r\n", "200"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head);
    int fd = vrel::test::connectFrom("127.0.0.2", server_.port(), 60);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendSome(fd, k.head));
    // The first megabyte of the body follows, as an attacker would send it; the
    // answer must come without the rest.
    ASSERT_TRUE(sendSome(fd, std::string(64 * 1024, 'x')));
    const std::string answer = readAll(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + k.status, 0), 0u) << answer;
  }
  EXPECT_EQ(get("/manifest"), 200);
}

// Requests whose head trickles in a byte at a time from one address hold at most
// a few connections, each for the head's time limit; everyone else's /manifest
// keeps answering meanwhile.
TEST_F(AssetServerTest, SlowHeadsFromOneAddressDoNotStarveOthers) {
  vrel::server::HttpLimits limits;
  limits.maxPerAddress = 4;
  limits.headerSeconds = 3.0;
  start("", limits);
  conn_.close();

  std::atomic<bool> attacking{true};
  std::atomic<int> refused{0}, cutOff{0};
  std::thread attacker([&] {
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
      int fd = vrel::test::connectFrom("127.0.0.2", server_.port(), 1);
      if (fd >= 0) fds.push_back(fd);
    }
    const std::string head = "GET /manifest HTTP/1.1\r\nX-Slow: ";
    for (size_t sent = 0; attacking.load() && !fds.empty(); ++sent) {
      for (size_t i = 0; i < fds.size();) {
        char byte = head[std::min(sent, head.size() - 1)];
        pollfd p{fds[i], POLLIN, 0};
        // An answer or a close: the server ended this one (503 refusal or 408).
        if (::poll(&p, 1, 0) == 1 || ::send(fds[i], &byte, 1, MSG_NOSIGNAL) != 1) {
          std::string r = readAll(fds[i]);
          (r.rfind("HTTP/1.1 503", 0) == 0 ? refused : cutOff).fetch_add(1);
          ::close(fds[i]);
          fds.erase(fds.begin() + long(i));
          continue;
        }
        ++i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : fds) ::close(fd);
  });

  // The honest client, on its own address, during the attack.
  for (int i = 0; i < 5; ++i) {
    vrel::HttpConn honest;
    std::string err, body;
    if (!honest.open("127.0.0.1", server_.port(), 10, err)) {
      ADD_FAILURE() << "honest connection: " << err;
      continue;
    }
    EXPECT_EQ(honest.get(
                  "/manifest", {},
                  [&](const char* d, size_t n) {
                    body.append(d, n);
                    return true;
                  },
                  err),
              200)
        << err;
    EXPECT_EQ(body, server_.manifestText());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Every slow head ends: refused at once beyond the cap, or cut off at the limit.
  for (int i = 0; i < 600 && refused.load() + cutOff.load() < 40; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  attacking = false;
  attacker.join();
  EXPECT_EQ(refused.load() + cutOff.load(), 40) << "a slow head kept its connection";
  EXPECT_GE(refused.load(), 36 - 4) << "more than the per-address cap were served";
  EXPECT_LE(cutOff.load(), 8);
}

TEST_F(AssetServerTest, HealthAndMetricsAnswerWithoutTheKey) {
  start("open sesame");
  conn_.close();
  const std::string health = vrel::test::rawHttpGet(server_.port(), "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_NE(health.find("\r\n\r\nok\n"), std::string::npos) << health;
  const std::string metrics = vrel::test::rawHttpGet(server_.port(), "/metrics");
  EXPECT_EQ(metrics.rfind("HTTP/1.1 200", 0), 0u) << metrics;
  EXPECT_NE(metrics.find("# TYPE vrel_http_requests_total counter"), std::string::npos) << metrics;
}

}  // namespace

namespace {

// A cache in front of the server carries many players' requests from one
// address: listed as trusted, it is held to the total only.
TEST_F(AssetServerTest, TrustedAddressesAreHeldToTheTotalOnly) {
  vrel::server::HttpLimits limits;
  limits.maxPerAddress = 1;
  limits.trustedAddresses = {"127.0.0.2"};
  start("", limits);
  conn_.close();
  const std::string get = "GET /health HTTP/1.1\r\n\r\n";
  struct Case {
    const char* source;
    bool secondServed;
  } cases[] = {{"127.0.0.2", true}, {"127.0.0.3", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    int first = vrel::test::connectFrom(k.source, server_.port(), 60);
    int second = vrel::test::connectFrom(k.source, server_.port(), 60);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The first is kept alive and open while the second asks.
    ASSERT_TRUE(sendSome(first, get));
    char buf[512];
    ASSERT_GT(::read(first, buf, sizeof buf), 0);
    ASSERT_TRUE(sendSome(second, get));
    const ssize_t n = ::read(second, buf, sizeof buf);
    const std::string answer(buf, n > 0 ? size_t(n) : 0);
    EXPECT_EQ(answer.rfind(k.secondServed ? "HTTP/1.1 200" : "HTTP/1.1 503", 0), 0u) << answer;
    ::close(first);
    ::close(second);
  }
}

}  // namespace
