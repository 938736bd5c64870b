// A minimal HTTP/1.1 GET client over one persistent TCP connection: enough to
// fetch the asset list and the game files from our asset server without an HTTP
// library. Plain HTTP only; no redirects, no chunked bodies (content-length only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vrel {

class HttpConn {
 public:
  // Extra request headers, sent in this order.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Receives consecutive pieces of a 200 body; return false to abort.
  using Sink = std::function<bool(const char* data, size_t n)>;

  HttpConn() = default;
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Closes any current connection, then resolves and connects. The time limit
  // (seconds) applies to every send and receive. False with `error` on failure.
  bool open(const std::string& host, uint16_t port, int timeoutSeconds, std::string& error);
  // One GET of `path` (sent as is). Returns the HTTP status, or -1 on a transport
  // failure with `error` set; a failed request always leaves the connection closed.
  // A reused connection that turns out dead is reopened and the request retried once.
  int get(const std::string& path, const Headers& headers, const Sink& sink, std::string& error);
  void close();
  bool isOpen() const { return sock_ >= 0; }

 private:
  bool readHead(std::string& head, std::string& rest, std::string& error);
  bool sendAll(const std::string& data);

  intptr_t sock_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  int timeout_ = 15;     // seconds
  std::string pending_;  // received bytes not consumed yet (start of the next response)
};

}  // namespace vrel
