// Non-blocking IPv4 UDP sockets and the process's monotonic clock, shared by the
// client's game connection and the game server.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrel {

// Seconds of the process's monotonic (steady) clock. All network, animation and
// event timing uses this one clock so that differences are always meaningful.
double nowSeconds();

// An IPv4 address and port. `valid` is false until it has been filled.
struct Endpoint {
  sockaddr_in addr{};
  bool valid = false;
};

// Same address and same port (both valid). Datagrams from anything else are foreign.
bool sameEndpoint(const Endpoint& a, const Endpoint& b);

// Address and port packed into one integer (address in the high 32 bits, port in
// host order in the low 16), a convenient key for tables of peers.
uint64_t endpointKey(const Endpoint& e);

// The endpoint for a literal IPv4 address ("127.0.0.1") and port, without name lookup.
Endpoint makeEndpoint(uint32_t hostOrderAddr, uint16_t port);

// Resolves `host` for IPv4 datagram use and takes the first address, with `port`.
// False (and `err` set) when the name does not resolve.
bool resolveIPv4(const std::string& host, uint16_t port, Endpoint& out, std::string* err = nullptr);

// "a.b.c.d:port", for log lines.
std::string endpointText(const Endpoint& e);

// One non-blocking IPv4 UDP socket. Owns its descriptor (closed on destruction);
// movable, not copyable. No call ever blocks.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Closes any open descriptor, then opens a socket bound to `bindAddr`:`port`
  // (host order; 0.0.0.0 = any address, port 0 = an ephemeral port) and makes it
  // non-blocking. Any failure closes it again and returns false with `err` set.
  bool open(uint16_t port = 0, uint32_t bindAddr = INADDR_ANY, std::string* err = nullptr);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int handle() const { return fd_; }  // -1 when closed

  // The locally bound port in host order (0 when closed).
  uint16_t localPort() const;

  // Sends one datagram. Returns the bytes sent, or -1 (closed socket, invalid
  // endpoint, or the kernel refused; the caller decides whether that matters).
  long sendTo(const Endpoint& to, const void* data, size_t size);

  // Receives one datagram into `buf` (at most `cap` bytes; a longer datagram is
  // truncated to `cap`). Returns its length (0 for an empty datagram) and the
  // sender in `from`, or -1 when nothing is waiting or the socket is closed.
  long recvFrom(void* buf, size_t cap, Endpoint& from);

 private:
  int fd_ = -1;
};

}  // namespace vrel
