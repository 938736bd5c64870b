/*
 * Tests vrel::HttpConn against ScriptServer, a loopback peer that plays a scripted HTTP exchange
 * on each accepted connection. Each test builds a server, whose constructor starts an accept
 * thread, then opens a client to its port and issues GETs. Every accepted socket runs the script
 * on its own thread, and readRequest records each request header under a mutex so the test can
 * inspect it later. The server's destructor joins all of these threads, so every script must
 * return, which is why scripts end with drain.
 */
#include "net/httpget.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

// A raw-socket HTTP peer on 127.0.0.1 that answers each connection with a script,
// for the misbehaviours a real server cannot be made to show on demand.
class ScriptServer {
 public:
  // Called once per accepted connection with the socket and the connection's index.
  using Script = std::function<void(ScriptServer&, int fd, int index)>;

  // The accept thread starts only after the socket is bound and listening, so a client that
  // connects as soon as the constructor returns waits in the backlog of 8.
  explicit ScriptServer(Script script) : script_(std::move(script)) {
    listen_ = vrel::test::bindLoopback(SOCK_STREAM, port_);
    ::listen(listen_, 8);
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ ends run() within one 50 ms poll. Joining thread_ first means conns_ no longer
  // grows while the connection threads are joined, and each of those ends only when its script
  // returns.
  ~ScriptServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : conns_) t.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }
  // Returns a copy taken under the lock, because connection threads may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Reads one request header; empty when the peer closed or 5 s passed.
  std::string readRequest(int fd) {
    // The buffer for each fd lives on between calls, so bytes read past one header, such as a
    // pipelined second request, are kept for the next call.
    std::string* bufp;
    {
      std::lock_guard<std::mutex> lock(mu_);
      bufp = &buffers_[fd];  // map nodes stay put, so the reference outlives the lock
    }
    std::string& buf = *bufp;
    for (;;) {
      // For example, a buffer holding "GET / HTTP/1.1\r\n\r\nGET" gives end = 14, so the 18-byte
      // request is taken and "GET" stays in the buffer.
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string req = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        return req;
      }
      pollfd p{fd, POLLIN, 0};
      // poll returns 0 on a timeout and a negative value on error, and both cases give an empty
      // result.
      if (::poll(&p, 1, 5000) <= 0) return {};
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf.append(tmp, size_t(n));
    }
  }
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
  // would end the test process. That error is ignored here.
  static void send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Waits until the client closes its side (or 5 s pass).
  static void drain(int fd) {
    char tmp[4096];
    pollfd p{fd, POLLIN, 0};
    // The loop stops on end of stream (recv returns 0), on a recv error, or on a 5 s poll timeout.
    while (::poll(&p, 1, 5000) > 0 && ::recv(fd, tmp, sizeof tmp, 0) > 0) {
    }
  }

 private:
  // The 50 ms poll timeout bounds how long stop_ goes unchecked. index numbers the accepted
  // connections from 0, so a script can treat the first connection differently from later ones.
  // Only this thread touches conns_ until the destructor has joined it.
  void run() {
    int index = 0;
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      int me = index++;
      conns_.emplace_back([this, fd, me] {
        script_(*this, fd, me);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::map<int, std::string> buffers_;  // per socket; each socket is used by one thread
};

std::string ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

struct Fetch {
  int status = 0;
  std::string body;
  std::string error;
  int sinkCalls = 0;
};

// The sink appends each chunk and counts the calls. Returning true tells get to keep reading.
Fetch fetch(vrel::HttpConn& c, const std::string& path = "/x") {
  Fetch f;
  f.status = c.get(
      path, {},
      [&](const char* d, size_t n) {
        f.body.append(d, n);
        ++f.sinkCalls;
        return true;
      },
      f.error);
  return f;
}

// A failed ASSERT here returns only from this helper. The calling test goes on running.
void openTo(vrel::HttpConn& c, const ScriptServer& s) {
  std::string err;
  ASSERT_TRUE(c.open("127.0.0.1", s.port(), 5, err)) << err;
}

TEST(HttpConn, SendsTheExactRequest) {
  ScriptServer s([](ScriptServer& srv, int fd, int) {
    srv.readRequest(fd);
    ScriptServer::send(fd, ok("hi"));
    ScriptServer::drain(fd);
  });
  vrel::HttpConn c;
  openTo(c, s);
  std::string err;
  // The path, space included, must be sent exactly as given, and the extra headers must follow
  // Host and Connection in the order passed.
  int status = c.get(
      "/f/a b.txt", {{"X-Vrel-Key", "k1"}, {"If-None-Match", "r7"}},
      [](const char*, size_t) { return true; }, err);
  EXPECT_EQ(status, 200) << err;
  c.close();
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0],
            "GET /f/a b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
            "X-Vrel-Key: k1\r\nIf-None-Match: r7\r\n\r\n");
}

TEST(HttpConn, RetriesOnceWhenTheServerClosedAKeptAliveConnection) {
  // The first connection's script returns right after answering, which closes its socket. The
  // client's second get then meets a dead kept-alive socket and must reconnect once, so
  // connections() reaches 2.
  ScriptServer s([](ScriptServer& srv, int fd, int index) {
    srv.readRequest(fd);
    ScriptServer::send(fd, ok(index == 0 ? "first" : "second"));
    if (index > 0) ScriptServer::drain(fd);  // the first connection closes at once
  });
  vrel::HttpConn c;
  openTo(c, s);
  EXPECT_EQ(fetch(c).body, "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the close arrive
  Fetch f = fetch(c);
  EXPECT_EQ(f.status, 200) << f.error;
  EXPECT_EQ(f.body, "second");
  EXPECT_EQ(s.connections(), 2);
}

TEST(HttpConn, KeepsBytesOfTheNextResponseThatArrivedEarly) {
  ScriptServer s([](ScriptServer& srv, int fd, int) {
    srv.readRequest(fd);
    // The server reads only one request, so the second fetch must be served from the bytes left
    // over after the first body, without a new connection.
    ScriptServer::send(fd, ok("hello") + ok("bye"));  // both answers in one packet
    ScriptServer::drain(fd);
  });
  vrel::HttpConn c;
  openTo(c, s);
  Fetch a = fetch(c);
  EXPECT_EQ(a.body, "hello");
  Fetch b = fetch(c);
  EXPECT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(b.body, "bye");
  EXPECT_EQ(s.connections(), 1);
}

TEST(HttpConn, DiscardsTheBodyOfAnErrorAndKeepsTheConnection) {
  ScriptServer s([](ScriptServer& srv, int fd, int) {
    srv.readRequest(fd);
    // The body arrives 20 ms after the header, so the client must wait for and discard all 20
    // bytes before it can parse the next response on the same socket.
    ScriptServer::send(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 20\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScriptServer::send(fd, "01234567890123456789");
    srv.readRequest(fd);
    ScriptServer::send(fd, ok("after"));
    ScriptServer::drain(fd);
  });
  vrel::HttpConn c;
  openTo(c, s);
  Fetch a = fetch(c);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.sinkCalls, 0) << "an error body must not reach the sink";
  EXPECT_TRUE(c.isOpen());
  EXPECT_EQ(fetch(c).body, "after");
  EXPECT_EQ(s.connections(), 1);
}

TEST(HttpConn, NotModifiedHasNoBodyWhateverTheHeaderSays) {
  ScriptServer s([](ScriptServer& srv, int fd, int) {
    srv.readRequest(fd);
    // No body bytes follow. A client that waited for the 10 announced bytes would eat the next
    // response instead.
    ScriptServer::send(fd, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n");
    srv.readRequest(fd);
    ScriptServer::send(fd, ok("next"));
    ScriptServer::drain(fd);
  });
  vrel::HttpConn c;
  openTo(c, s);
  Fetch a = fetch(c);
  EXPECT_EQ(a.status, 304);
  EXPECT_EQ(a.sinkCalls, 0);
  Fetch b = fetch(c);
  EXPECT_EQ(b.body, "next") << b.error;
  EXPECT_EQ(s.connections(), 1);
}

TEST(HttpConn, RefusesAHeaderOverSixtyFourKilobytes) {
  ScriptServer s([](ScriptServer& srv, int fd, int) {
    srv.readRequest(fd);
    // The 70000 bytes carry no blank line that ends the header, so the client must give up at its
    // size limit rather than wait for more.
    ScriptServer::send(fd, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x'));
    ScriptServer::drain(fd);
  });
  vrel::HttpConn c;
  openTo(c, s);
  Fetch f = fetch(c);
  EXPECT_EQ(f.status, -1);
  EXPECT_EQ(f.error, "response header too large");
  EXPECT_FALSE(c.isOpen());
}

TEST(HttpConn, RejectsBadStatusLines) {
  struct Case {
    const char* head;
  } cases[] = {{"HTTP/1.1 20\r\n\r\n"},
               {"HTTP/2 200 OK\r\n\r\n"},
               {"ICY 200 OK xx\r\n\r\n"},
               {"HTTP/1.1 2x0 OK\r\n\r\n"}};
  for (const Case& k : cases) {
    std::string head = k.head;
    // A fresh server per case means each bad line is the first response on a new connection.
    ScriptServer s([head](ScriptServer& srv, int fd, int) {
      srv.readRequest(fd);
      ScriptServer::send(fd, head);
      ScriptServer::drain(fd);
    });
    vrel::HttpConn c;
    openTo(c, s);
    Fetch f = fetch(c);
    EXPECT_EQ(f.status, -1) << head;
    EXPECT_EQ(f.error, "bad response") << head;
    EXPECT_FALSE(c.isOpen()) << head;
  }
}

TEST(HttpConn, ConnectionCloseInAnyCaseClosesAfterTheBody) {
  struct Case {
    const char* value;
    bool staysOpen;
  } cases[] = {{"CLOSE", false}, {"Close", false}, {"close", false}, {"keep-alive", true}};
  for (const Case& k : cases) {
    std::string extra = std::string("Connection: ") + k.value + "\r\n";
    ScriptServer s([extra](ScriptServer& srv, int fd, int) {
      srv.readRequest(fd);
      ScriptServer::send(fd, ok("body", extra));
      ScriptServer::drain(fd);
    });
    vrel::HttpConn c;
    openTo(c, s);
    Fetch f = fetch(c);
    EXPECT_EQ(f.body, "body") << k.value;
    EXPECT_EQ(c.isOpen(), k.staysOpen) << k.value;
  }
}

TEST(HttpConn, ReportsALostConnectionMidBodyAndAnAbortedSink) {
  ScriptServer s([](ScriptServer& srv, int fd, int index) {
    srv.readRequest(fd);
    if (index == 0) {
      // Announces 100 bytes, sends 10, then the return closes the socket.
      ScriptServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      return;  // closes mid-body
    }
    ScriptServer::send(fd, ok(std::string(200000, 'z')));
    ScriptServer::drain(fd);
  });
  vrel::HttpConn c;
  openTo(c, s);
  Fetch f = fetch(c);
  EXPECT_EQ(f.status, -1);
  EXPECT_EQ(f.error, "connection lost during a download");
  EXPECT_FALSE(c.isOpen());

  std::string err;
  size_t seen = 0;
  // This get runs on a closed connection and reaches the server's second connection, as connection
  // index 1. The sink refuses once 1000 bytes have been seen, long before the 200000-byte body
  // ends, so get reports an abort and closes the connection.
  int status = c.get(
      "/x", {},
      [&](const char*, size_t n) {
        seen += n;
        return seen < 1000;
      },
      err);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, "download aborted");
  EXPECT_FALSE(c.isOpen());
}

TEST(HttpConn, ReportsAPortNobodyListensOn) {
  // Nothing listens on this port, so open must fail within its 2 s limit and name the host and
  // port in the error.
  uint16_t port = vrel::test::freePort();
  vrel::HttpConn c;
  std::string err;
  EXPECT_FALSE(c.open("127.0.0.1", port, 2, err));
  EXPECT_EQ(err, "cannot connect to 127.0.0.1:" + std::to_string(port));
}

}  // namespace
