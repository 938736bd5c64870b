/*
 * A small blocking HTTP/1.x server for GET and HEAD. One thread accepts connections and hands each
 * to a detached thread of its own. That thread reads request heads under a deadline, refuses
 * bodies and other methods, calls the handler and writes the answer, streaming a file in pieces
 * when the handler hands over a descriptor. Impl keeps the shared bookkeeping under one mutex: the
 * open count, per-address counts and open sockets, which stop() shuts down so every connection
 * thread ends. finish() undoes a connection's bookkeeping and wakes stop() when the last one
 * closes.
 */
#include "httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "metrics.h"
#include "text.h"

namespace vrel::server {
namespace {

using Clock = std::chrono::steady_clock;

// Caps the buffer respond() allocates for a file; a 1 MiB file goes out as four preads and sends
// of 256 KiB.
constexpr size_t kChunk = 256 * 1024;  // bytes of a file sent per piece
constexpr int kListenBacklog = 128;

// Statuses not listed fall back by class: 301 gives "OK" and 502 gives "Error".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return status < 400 ? "OK" : "Error";
  }
}


// Strips spaces and tabs at the front, and also carriage returns at the end; a value of only
// blanks becomes empty, and " text/html \r" becomes "text/html".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Loops because send may write only part of the data; EINTR is retried, while an error or zero
// written ends with false.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // closed, or no progress within the send time-out
    data += w;
    n -= size_t(w);
  }
  return true;
}

// A short answer to a connection we will not serve, sent without waiting: the
// socket buffer of a fresh connection always has room for it.
void refuseAt(int fd, int status) {
  // Room for the longest phrase; the body is three status digits plus a newline, matching
  // Content-Length: 4.
  char text[160];
  int n = std::snprintf(text, sizeof text,
                        "HTTP/1.1 %d %s\r\nContent-Length: 4\r\nConnection: close\r\n\r\n%d\n",
                        status, reasonPhrase(status), status);
  (void)!::send(fd, text, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Outcome of reading one request head.
enum class Head { Ok, Closed, TimedOut, TooLarge };

}  // namespace

// Linear scan; serve() stores names lowercased, so callers must pass lowercase. The first of
// duplicate headers wins.
bool HttpRequest::has(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return true;
  return false;
}

// A missing header and an empty one both give "".
std::string HttpRequest::header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

struct HttpServer::Impl {
  std::string name;
  HttpLimits limits;
  HttpHandler handler;
  int listenFd = -1;
  // stop() writes to wake[1]; the accept loop polls wake[0] beside the listening socket.
  int wake[2] = {-1, -1};  // written by stop() to end the accept loop's poll
  uint16_t port = 0;
  std::thread acceptThread;
  bool started = false;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable allClosed;
  bool stopping = false;
  // Counts connections from accept until finish(), including one whose thread could not be
  // started; stop() waits for it to reach 0.
  int open = 0;
  uint64_t nextId = 1;
  // Keyed by connection id so stop() can shut every live socket down.
  std::map<uint64_t, int> fds;            // open connections' sockets
  // An entry is erased when its count drops to 0.
  std::map<std::string, int> perAddress;  // open connections per client address

  metrics::Counter* refusedTotal = nullptr;
  metrics::Counter* refusedAddress = nullptr;
  metrics::Counter* headTimeouts = nullptr;
  metrics::Counter* bodies = nullptr;
  metrics::Counter* methods = nullptr;
  metrics::Counter* requests = nullptr;

  void acceptLoop();
  void serve(uint64_t id, int fd, std::string peer);
  Head readHead(int fd, std::string& buf, size_t& headEnd, Clock::time_point deadline);
  bool waitReadable(int fd, Clock::time_point deadline);
  bool respond(int fd, const HttpRequest& req, HttpResponse& res, bool keepAlive);
  void finish(uint64_t id, int fd, const std::string& peer);
};

// Recomputes the time left on each pass, so an EINTR never stretches the deadline. The poll
// timeout is capped at 1,000,000 ms to fit an int. A poll error reads as a timeout, while POLLHUP
// counts as readable, so the following recv sees the close.
bool HttpServer::Impl::waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::min<long long>(left.count(), 1000000)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Reads until the blank line that ends a request's head. The deadline holds for
// the head as a whole: a client dribbling a byte at a time gains nothing.
Head HttpServer::Impl::readHead(int fd, std::string& buf, size_t& headEnd,
                                Clock::time_point deadline) {
  char chunk[4096];
  for (;;) {
    // buf may already hold the start of the next pipelined request, left over from the previous
    // head.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // One recv can carry the terminator past the limit, so a complete head is checked against it
      // as well.
      if (end + 4 > limits.maxHeadBytes) return Head::TooLarge;
      headEnd = end + 4;
      return Head::Ok;
    }
    // Checked before each read of up to 4096 bytes, so buf may pass the limit by nearly one chunk
    // before it is refused.
    if (buf.size() > limits.maxHeadBytes) return Head::TooLarge;
    // A deadline passed with nothing received is treated as a quiet close, not answered with 408.
    if (!waitReadable(fd, deadline)) return buf.empty() ? Head::Closed : Head::TimedOut;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Head::Closed;
    buf.append(chunk, size_t(n));
  }
}

bool HttpServer::Impl::respond(int fd, const HttpRequest& req, HttpResponse& res, bool keepAlive) {
  // HEAD still gets the Content-Length of the body it would have had.
  const bool noBody = req.method == "HEAD" || res.status == 304;
  // An error answer without a body gets its status as text, e.g. 404 gives "404\n".
  if (res.fileFd < 0 && res.body.empty() && res.status >= 400)
    res.body = std::to_string(res.status) + "\n";
  const uint64_t length = res.fileFd >= 0 ? res.fileSize : res.body.size();
  std::string head =
      "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
  // A 304 carries neither Content-Type nor Content-Length.
  if (res.status != 304) {
    head += "Content-Type: " + res.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  bool ok;
  // An in-memory body goes out in the same send as the head.
  if (noBody || res.fileFd < 0) {
    if (!noBody) head += res.body;
    ok = sendAll(fd, head.data(), head.size());
  } else {
    ok = sendAll(fd, head.data(), head.size());
    // At least one byte even for an empty file, at most kChunk.
    std::vector<char> piece(std::min<uint64_t>(kChunk, std::max<uint64_t>(length, 1)));
    for (uint64_t off = 0; ok && off < length;) {
      ssize_t n = ::pread(res.fileFd, piece.data(),
                          size_t(std::min<uint64_t>(piece.size(), length - off)), off_t(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;  // truncated under us: the client sees a short body and a close
        break;
      }
      ok = sendAll(fd, piece.data(), size_t(n));
      off += uint64_t(n);
    }
  }
  // respond() owns the handler's file descriptor and closes it in every case: HEAD, 304 and failed
  // sends included.
  if (res.fileFd >= 0) {
    ::close(res.fileFd);
    res.fileFd = -1;
  }
  return ok;
}

void HttpServer::Impl::serve(uint64_t id, int fd, std::string peer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  tv.tv_sec = time_t(limits.sendSeconds);
  // Splits fractional seconds: sendSeconds 2.5 gives tv_sec 2 and tv_usec 500000. With this set, a
  // stalled client makes sendAll return false.
  tv.tv_usec = suseconds_t((limits.sendSeconds - double(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };

  std::string buf;
  bool first = true;
  for (;;) {
    // Between requests a kept-alive connection may idle a little; the head's own
    // time limit starts with its first byte (or with the connection).
    if (!first && buf.empty() && !waitReadable(fd, Clock::now() + seconds(limits.keepAliveSeconds)))
      break;
    first = false;
    size_t headEnd = 0;
    Head h = readHead(fd, buf, headEnd, Clock::now() + seconds(limits.headerSeconds));
    if (h == Head::Closed) break;
    if (h == Head::TimedOut) {
      headTimeouts->add();
      refuseAt(fd, 408);
      break;
    }
    if (h == Head::TooLarge) {
      refuseAt(fd, 431);
      break;
    }
    // The head without its blank line; bytes after it stay in buf for the next pass.
    const std::string head = buf.substr(0, headEnd - 4);
    buf.erase(0, headEnd);

    HttpRequest req;
    req.peer = peer;
    size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    // Requires exactly "METHOD SP target SP HTTP/1.x". For "GET / HTTP/1.1", sp1 = 3 and sp2 = 5,
    // and the size 14 equals sp2 + 9. A space inside the target makes the version compare fail.
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0 ||
        line.size() != sp2 + 9) {
      refuseAt(fd, 400);
      break;
    }
    req.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = target.substr(0, target.find('?'));
    // The size check above guarantees the line ends in the version's minor digit.
    const bool http10 = line.back() == '0';
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    bool bad = false;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string h2 = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h2.find(':');
      // A line with no colon or an empty name, such as a folded continuation, rejects the whole
      // request.
      if (colon == std::string::npos || colon == 0) {
        bad = true;
        break;
      }
      // Names are lowercased for header() and has(); values are trimmed, and duplicates are kept
      // in order.
      req.headers.emplace_back(lowerAscii(h2.substr(0, colon)), trim(h2.substr(colon + 1)));
    }
    if (bad) {
      refuseAt(fd, 400);
      break;
    }
    requests->add();
    // Only GET and HEAD, and never a body: both are refused from the head alone,
    // before a byte of any body is read, and the connection closes.
    const std::string length = req.header("content-length");
    if (req.has("transfer-encoding") || (!length.empty() && length != "0")) {
      bodies->add();
      HttpResponse res;
      res.status = 413;
      respond(fd, req, res, false);
      break;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      methods->add();
      HttpResponse res;
      res.status = 405;
      res.headers.emplace_back("Allow", "GET, HEAD");
      respond(fd, req, res, false);
      break;
    }
    const std::string connection = lowerAscii(req.header("connection"));
    // HTTP/1.0 stays open only on an explicit keep-alive, 1.1 unless told to close. The whole
    // value is compared, so "keep-alive, upgrade" does not count.
    const bool keepAlive = http10 ? connection == "keep-alive" : connection != "close";
    HttpResponse res;
    // Runs on this connection's thread, so the handler may run on several connections at once.
    handler(req, res);
    // A failed send ends the connection as well, since the stream may be left cut mid-answer.
    if (!respond(fd, req, res, keepAlive) || !keepAlive) break;
  }
  finish(id, fd, peer);
}

// Undoes what acceptLoop counted for the connection; the last one out wakes stop().
void HttpServer::Impl::finish(uint64_t id, int fd, const std::string& peer) {
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu);
  fds.erase(id);
  auto it = perAddress.find(peer);
  if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
  if (--open == 0) allClosed.notify_all();
}

// Waits for a connection or the wake pipe, admits it under the global and per-address limits, and
// gives it a thread.
void HttpServer::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so once stop() writes, no pending connection is taken.
    if (p[1].revents) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: wait a little rather than spin on the pending connection.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Any other address family keeps "?", so all such clients share one per-address count.
    char host[INET6_ADDRSTRLEN] = "?";
    if (addr.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
    else if (addr.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, host, sizeof host);
    const std::string peer = host;
    std::unique_lock<std::mutex> lock(mu);
    // stop() sets stopping under this same lock, so a connection accepted after its shutdown sweep
    // is closed here and never enters fds.
    if (stopping) {
      ::close(fd);
      return;
    }
    if (open >= limits.maxConnections) {
      lock.unlock();
      refusedTotal->add();
      refuseAt(fd, 503);
      ::close(fd);
      continue;
    }
    // Creates the entry at 0 for a new address; after a refusal here the count is at least 1, so
    // the entry is still used.
    int& mine = perAddress[peer];
    // Trusted addresses skip the per-address cap, but they still count toward it and toward
    // maxConnections.
    const bool trusted = std::find(limits.trustedAddresses.begin(), limits.trustedAddresses.end(),
                                   peer) != limits.trustedAddresses.end();
    if (!trusted && mine >= limits.maxPerAddress) {
      lock.unlock();
      refusedAddress->add();
      refuseAt(fd, 503);
      ::close(fd);
      continue;
    }
    ++mine;
    ++open;
    const uint64_t id = nextId++;
    fds[id] = fd;
    lock.unlock();
    // Detached; stop() tracks its life through open instead of a join.
    try {
      std::thread([this, id, fd, peer] { serve(id, fd, peer); }).detach();
    } catch (const std::system_error&) {
      refuseAt(fd, 503);  // no thread to be had: as if full
      finish(id, fd, peer);
    }
  }
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  stop();
}

// Fails if already serving. Both connection limits are raised to at least 1, so every address can
// hold one connection.
bool HttpServer::start(const std::string& name, const std::string& bind, uint16_t port,
                       const HttpLimits& limits, HttpHandler handler, std::string& error) {
  Impl& s = *impl_;
  if (s.started) {
    error = "already serving";
    return false;
  }
  s.name = name;
  s.limits = limits;
  s.limits.maxConnections = std::max(1, limits.maxConnections);
  s.limits.maxPerAddress = std::max(1, limits.maxPerAddress);
  s.handler = std::move(handler);
  metrics::Metrics& m = metrics::Metrics::global();
  const std::string help = "HTTP connections and requests refused, by reason";
  // Label prefix shared by the refusal counters, which differ only in reason.
  const std::string server = "server=\"" + name + "\",";
  s.refusedTotal = &m.counter("vrel_http_refused_total", help, server + "reason=\"connections\"");
  s.refusedAddress = &m.counter("vrel_http_refused_total", help, server + "reason=\"per_address\"");
  s.headTimeouts =
      &m.counter("vrel_http_refused_total", help, server + "reason=\"header_timeout\"");
  s.bodies = &m.counter("vrel_http_refused_total", help, server + "reason=\"body\"");
  s.methods = &m.counter("vrel_http_refused_total", help, server + "reason=\"method\"");
  s.requests =
      &m.counter("vrel_http_requests_total", "HTTP requests read", "server=\"" + name + "\"");

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, bind.c_str(), &a.sin_addr) != 1) {
    error = "bad listen address " + bind;
    return false;
  }
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listenFd, kListenBacklog) != 0) {
    error = "cannot listen on " + bind + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (s.listenFd >= 0) ::close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  // Port 0 lets the kernel choose a free one; port() reports the port actually bound.
  socklen_t len = sizeof a;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
  if (::pipe2(s.wake, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  s.stopping = false;
  s.started = true;
  // Captures Impl by reference; the destructor calls stop(), which joins this thread before Impl
  // goes away.
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  return true;
}

// Order matters: mark stopping and shut sockets down under the lock, wake and join the accept loop
// so open can no longer grow, then wait for it to reach 0. Only then are the listener and pipe
// closed. A second call does nothing, and start() may be called again afterwards.
void HttpServer::stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    // Wakes every connection's wait at once: its reads end as if the client closed.
    for (const auto& [id, fd] : s.fds) ::shutdown(fd, SHUT_RDWR);
  }
  (void)!::write(s.wake[1], "x", 1);
  s.acceptThread.join();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.allClosed.wait(lock, [&s] { return s.open == 0; });
  }
  ::close(s.listenFd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  s.listenFd = s.wake[0] = s.wake[1] = -1;
  s.started = false;
  s.port = 0;
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

// A snapshot that may change as soon as the lock is released.
int HttpServer::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open;
}

}  // namespace vrel::server
