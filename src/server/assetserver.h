// Our asset server: publishes one directory of game files over HTTP/1.1 with
// keep-alive. "/manifest" answers the asset list (a "rev " line naming a revision
// hashed from the list, then "<sha256> <size> <path>" per file) with the revision
// as ETag; "/f/<path>" serves exactly the listed files, never anything else, with
// the file's SHA-256 as ETag. Both answer If-None-Match with 304 and say that any
// HTTP cache may keep them if it revalidates, so a CDN can stand in front.
// "/health" answers "ok" and "/metrics" the process's metrics, without the key.
// Only GET and HEAD are served, bodies are refused unread (413), and one client
// address can hold only a few connections (see server::HttpLimits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "httpserver.h"

namespace vrel {

struct AssetServerOptions {
  std::string dir;  // directory of game files to publish
  std::string bindAddress = "0.0.0.0";
  uint16_t port = 27963;      // 0 picks a free port (see AssetServer::port)
  std::string key;            // when non-empty, "X-Vrel-Key" must match or 403
  int rescanSeconds = 0;      // periodic rebuild of the list; 0 = only on request
  server::HttpLimits limits;  // connection caps and time limits
};

class AssetServer {
 public:
  AssetServer();
  ~AssetServer();  // stops
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Hashes the directory, binds and starts serving on a thread of its own.
  // False with `error` when the directory cannot be read or the port not bound.
  bool start(const AssetServerOptions& options, std::string& error);
  // Stops serving, closes every connection and joins every thread; safe to call twice.
  void stop();
  // The bound port (the chosen one when started with port 0).
  uint16_t port() const;

  // Rebuilds the list now (unchanged files are not re-hashed). False with `error`
  // when the directory cannot be read; the previous list then stays published.
  bool rescan(std::string& error);
  // Asks the maintenance thread for a rebuild; async-signal-safe (for SIGHUP).
  void requestRescan();

  std::string revision() const;
  size_t fileCount() const;
  std::string manifestText() const;  // the body "/manifest" answers

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrel
