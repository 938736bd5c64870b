/*
 * Speaks just enough HTTP/1.1 to send GET requests over one kept-alive TCP socket and stream each
 * body out. open resolves the host and connects with per-socket send and receive timeouts. get
 * writes the request with sendAll, reads the status line and headers with readHead, then reads
 * exactly Content-Length bytes, passing them to the sink only for status 200. Bytes received past
 * a header or body stay in pending_, so the next response is read from them first. get reopens a
 * closed socket from the host, port and timeout stored by the last open.
 */
#include "net/httpget.h"
#include "text.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace vrel {

namespace {

// readHead checks the limit before each receive, so the buffer can go past it by up to one
// kHeadRead piece before the header is refused.
constexpr size_t kMaxHead = 65536;    // a header that has not ended by then is refused
constexpr size_t kHeadRead = 8192;    // bytes asked for per receive while reading a header
// This also sizes the receive buffer that get reuses, so each recv for a body asks for at most
// this many bytes.
constexpr size_t kBodyPiece = 65536;  // largest piece handed to the sink

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}


}  // namespace

HttpConn::~HttpConn() {
  close();
}

// Can be called on a closed connection; it also drops pending_, because buffered bytes belong to
// the old socket's stream.
void HttpConn::close() {
  if (sock_ >= 0) ::close(int(sock_));
  sock_ = -1;
  pending_.clear();
}

bool HttpConn::open(const std::string& host, uint16_t port, int timeoutSeconds,
                    std::string& error) {
  // Host, port and timeout are stored even if this attempt fails, so a later get retries with
  // them.
  close();
  host_ = host;
  port_ = port;
  timeout_ = timeoutSeconds;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(port);
  if (getaddrinfo(host.c_str(), portText.c_str(), &hints, &list) != 0 || !list) {
    error = "cannot resolve " + host;
    return false;
  }
  // Resolved addresses are tried in the order getaddrinfo returns them; the first socket that
  // connects is kept and each failed one is closed.
  for (addrinfo* a = list; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    // Timeouts are set before connect and cover whole seconds only; a zero timeval means no limit
    // for SO_RCVTIMEO and SO_SNDTIMEO.
    timeval tv{};
    tv.tv_sec = timeout_;
    tv.tv_usec = 0;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      sock_ = s;
      break;
    }
    ::close(s);
  }
  freeaddrinfo(list);
  if (sock_ < 0) {
    error = "cannot connect to " + host + ":" + portText;
    return false;
  }
  return true;
}

// Loops because send may accept only part of the buffer; a timeout or a closed peer gives n <= 0
// and so false, with no error text.
bool HttpConn::sendAll(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL: a peer that has gone away must give an error, not SIGPIPE.
    ssize_t n = ::send(int(sock_), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Gathers received bytes in pending_ until a blank line appears. head gets everything before it,
// without the CRLFCRLF. rest gets whatever arrived after it, which may be part or all of the body,
// or even the start of the next response.
bool HttpConn::readHead(std::string& head, std::string& rest, std::string& error) {
  size_t searchFrom = 0;
  for (;;) {
    size_t end = pending_.find("\r\n\r\n", searchFrom);
    if (end != std::string::npos) {
      head = pending_.substr(0, end);
      rest = pending_.substr(end + 4);
      pending_.clear();
      return true;
    }
    if (pending_.size() > kMaxHead) {
      error = "response header too large";
      return false;
    }
    // The terminator may straddle the old end of the buffer.
    searchFrom = pending_.size() >= 3 ? pending_.size() - 3 : 0;
    char buf[kHeadRead];
    ssize_t n;
    do {
      n = ::recv(int(sock_), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // n == 0 means the server closed the connection in order; n < 0 here includes the receive
    // timeout set in open.
    if (n <= 0) {
      error = "connection lost";
      return false;
    }
    pending_.append(buf, size_t(n));
  }
}

// Sends at most twice. A first attempt on a reused socket that fails in send or in readHead closes
// it and tries once more on a fresh connection. A fresh connection that fails returns -1 at once.
int HttpConn::get(const std::string& path, const Headers& headers, const Sink& sink,
                  std::string& error) {
  std::string head, rest;
  for (bool retried = false;;) {
    // A connection kept from an earlier answer may have been closed by the server
    // meanwhile; only such a reused connection earns the one retry.
    bool reused = sock_ >= 0;
    if (!reused && !open(host_, port_, timeout_, error)) return -1;
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: keep-alive\r\n";
    // Caller headers are written after Host and Connection, in the order given.
    for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
    req += "\r\n";
    if (sendAll(req) && readHead(head, rest, error)) break;
    close();
    if (reused && !retried) {
      retried = true;
      error.clear();
      continue;
    }
    // A failed sendAll leaves error empty, so this default covers it; a readHead failure keeps its
    // own text.
    if (error.empty()) error = "send failed";
    return -1;
  }

  // The line must start with "HTTP/1." and carry digits at offsets 9 to 11. For "HTTP/1.1 404 Not
  // Found" those are '4', '0', '4', which the next line turns into 4*100 + 0*10 + 4 = 404.
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || !isDigit(head[9]) ||
      !isDigit(head[10]) || !isDigit(head[11])) {
    error = "bad response";
    close();
    return -1;
  }
  int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');

  uint64_t length = 0;
  bool closeAfter = false;
  // Scanning starts at the line after the status line. A missing or unparsable Content-Length
  // leaves length 0, and if a header repeats, the last one wins.
  size_t lineStart = head.find('\n');
  while (lineStart != std::string::npos) {
    ++lineStart;
    size_t lineEnd = head.find('\n', lineStart);
    std::string line = head.substr(
        lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    lineStart = lineEnd;
    // Trailing CR and blanks are cut, so "close\r" compares equal to "close".
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lowerAscii(line.substr(0, colon));
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    std::string value = line.substr(v);
    if (name == "content-length") {
      uint64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      length = r.ec == std::errc() ? n : 0;
    } else if (name == "connection") {
      // Any other value, such as keep-alive, leaves the socket open after the body.
      closeAfter = lowerAscii(value) == "close";
    }
  }
  if (status == 304) length = 0;  // never a body, whatever the header claims

  // Only a 200 body goes to the sink; any other body is drained so that the
  // connection stays usable for the next request.
  bool deliver = status == 200 && sink;
  uint64_t got = 0;
  if (!rest.empty()) {
    // Bytes already buffered after the header count toward the body first. For example, length 100
    // with 150 bytes in rest gives 100 to the body and keeps 50 in pending_ for the next response.
    size_t take = rest.size() < length ? rest.size() : size_t(length);
    if (take > 0 && deliver && !sink(rest.data(), take)) {
      error = "download aborted";
      close();
      return -1;
    }
    got = take;
    pending_ = rest.substr(take);
  }
  // Each recv asks for no more than is still owed, so bytes of a following response are never
  // consumed here.
  if (got < length) {
    std::string buf(kBodyPiece, '\0');
    while (got < length) {
      uint64_t want = length - got < kBodyPiece ? length - got : kBodyPiece;
      ssize_t n;
      do {
        n = ::recv(int(sock_), buf.data(), size_t(want), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        error = "connection lost during a download";
        close();
        return -1;
      }
      if (deliver && !sink(buf.data(), size_t(n))) {
        error = "download aborted";
        close();
        return -1;
      }
      got += uint64_t(n);
    }
  }
  // The server announced it will close, so the socket is dropped now and the next get opens a new
  // one.
  if (closeAfter) close();
  return status;
}

}  // namespace vrel
