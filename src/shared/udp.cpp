/*
 * Wraps POSIX socket calls for IPv4 UDP. Free functions build, compare, key and print sockaddr_in
 * endpoints. A UdpSocket owns one non-blocking descriptor, taken by open() and released by
 * close(), the destructor or move assignment. Failures come back as false or −1, not exceptions,
 * with the errno text copied into the optional err string. nowSeconds reads steady_clock, whose
 * epoch is unspecified, so only differences between its values mean anything.
 */
#include "udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vrel {

double nowSeconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  // Only address and port are compared; sin_family and padding are ignored. Two invalid endpoints
  // are never equal.
  return a.valid && b.valid && a.addr.sin_addr.s_addr == b.addr.sin_addr.s_addr &&
         a.addr.sin_port == b.addr.sin_port;
}

uint64_t endpointKey(const Endpoint& e) {
  return (uint64_t(ntohl(e.addr.sin_addr.s_addr)) << 16) | ntohs(e.addr.sin_port);
}

Endpoint makeEndpoint(uint32_t hostOrderAddr, uint16_t port) {
  Endpoint e;
  e.addr.sin_family = AF_INET;
  e.addr.sin_addr.s_addr = htonl(hostOrderAddr);
  e.addr.sin_port = htons(port);
  e.valid = true;
  return e;
}

bool resolveIPv4(const std::string& host, uint16_t port, Endpoint& out, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // No service is passed, so the port is set by hand below.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (err) *err = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
    if (res) freeaddrinfo(res);
    return false;
  }
  Endpoint e;
  // Asking for AF_INET means the first result is a sockaddr_in. It is copied out before res is
  // freed.
  std::memcpy(&e.addr, res->ai_addr, sizeof(sockaddr_in));
  freeaddrinfo(res);
  e.addr.sin_family = AF_INET;
  e.addr.sin_port = htons(port);
  e.valid = true;
  out = e;
  return true;
}

std::string endpointText(const Endpoint& e) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &e.addr.sin_addr, ip, sizeof ip);
  char buf[64];
  // 64 bytes hold the longest dotted quad (15 characters), the colon and a 5-digit port.
  std::snprintf(buf, sizeof buf, "%s:%u", ip, unsigned(ntohs(e.addr.sin_port)));
  return buf;
}

UdpSocket::~UdpSocket() {
  close();
}

// The source is left at −1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  // Without this check, self-assignment would close its own descriptor and then keep the dead
  // number.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool UdpSocket::open(uint16_t port, uint32_t bindAddr, std::string* err) {
  // Reopening releases the old descriptor even if the new open then fails.
  close();
  // SOCK_CLOEXEC keeps the descriptor out of processes started through exec.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  // Existing flags are kept and O_NONBLOCK is added. recvFrom relies on this to return −1 instead
  // of waiting.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    if (err) *err = std::string("non-blocking: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(bindAddr);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    if (err) *err = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // fd_ is set only after every step succeeds, so any failure leaves isOpen() false.
  fd_ = fd;
  return true;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // fd_ is reset unconditionally, so a second close() does nothing.
  fd_ = -1;
}

uint16_t UdpSocket::localPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // After binding port 0, this reports the port the kernel chose.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) return 0;
  return ntohs(a.sin_port);
}

long UdpSocket::sendTo(const Endpoint& to, const void* data, size_t size) {
  if (fd_ < 0 || !to.valid) return -1;
  // MSG_NOSIGNAL stops a failed send from raising SIGPIPE.
  ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr),
                       sizeof to.addr);
  return n < 0 ? -1 : long(n);
}

long UdpSocket::recvFrom(void* buf, size_t cap, Endpoint& from) {
  if (fd_ < 0) return -1;
  for (;;) {
    sockaddr_storage src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) {
      // A signal interrupted the call, so it is retried rather than reported as empty.
      if (errno == EINTR) continue;
      // Nothing waiting (EAGAIN) or an asynchronous error such as ICMP
      // port-unreachable from an earlier send; either way there is no datagram.
      return -1;
    }
    // The endpoint is reset first, so a sender that is not IPv4 leaves from.valid false while the
    // datagram's length is still returned.
    from = Endpoint{};
    if (src.ss_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
      std::memcpy(&from.addr, &src, sizeof(sockaddr_in));
      from.valid = true;
    }
    return long(n);
  }
}

}  // namespace vrel
