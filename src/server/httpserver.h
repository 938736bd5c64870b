#pragma once
// A small HTTP/1.1 server for our GET-only services (the game files, the status
// ports). Built for the open internet: a request's head must arrive whole within
// a time limit, however slowly its bytes trickle in; connections are bounded per
// client address and in all, so one address cannot take the service from
// others; request bodies are refused (413) from their headers, never read; any
// method but GET and HEAD is refused (405). One thread per open connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vrel::server {

struct HttpRequest {
  std::string method;  // "GET" or "HEAD"
  std::string path;    // the target up to any '?', as sent (not decoded)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string peer;                                          // client address
  // The first header called `lowerName`, or "" (and has() false) when absent.
  bool has(const std::string& lowerName) const;
  std::string header(const std::string& lowerName) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "text/plain";
  std::string body;
  // Instead of `body`: `fileSize` bytes read from this descriptor from offset 0;
  // the server closes it. A file that ends early drops the connection.
  int fileFd = -1;
  uint64_t fileSize = 0;
};

struct HttpLimits {
  int maxConnections = 256;       // open at once from everyone; more are refused (503)
  int maxPerAddress = 16;         // open at once from one client address
  double headerSeconds = 10.0;    // a request's head must arrive whole within this
  double keepAliveSeconds = 2.0;  // idle time before a kept-alive connection closes
  double sendSeconds = 15.0;      // a response write making no progress this long ends it
  size_t maxHeadBytes = 16384;    // request line plus headers; more is refused (431)
  // Addresses exempt from maxPerAddress (a CDN's or cache's own, which carry
  // many clients' requests), not from maxConnections.
  std::vector<std::string> trustedAddresses;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `bind`:`port` (0 picks a free port) and serves `handler` on threads of
  // its own. `name` labels the refusal counters in the metrics ("assets", ...).
  bool start(const std::string& name, const std::string& bind, uint16_t port,
             const HttpLimits& limits, HttpHandler handler, std::string& error);
  // Closes the listener and every connection and joins the threads; a request
  // being answered is cut off. Safe to call twice.
  void stop();
  uint16_t port() const;
  int openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrel::server
