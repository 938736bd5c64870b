/*
 * Exercises the UDP wrapper on loopback: opening on a system-chosen port, sending and receiving,
 * empty and oversized datagrams, an unopened socket, name resolution, endpoint helpers and moving
 * a socket. Receives go through `recvWithin`, because these sockets are polled: `recvFrom` returns
 * -1 when nothing is waiting.
 */
#include "udp.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using vrel::Endpoint;
using vrel::UdpSocket;

constexpr uint32_t kLoopback = 0x7F000001;

// Polls a non-blocking socket for up to a second.
long recvWithin(UdpSocket& s, void* buf, size_t cap, Endpoint& from) {
  // Returns the first length of 0 or more. After a second it returns whatever the last call gave,
  // usually -1, and it sleeps 1 ms between tries so the wait does not spin.
  double end = vrel::nowSeconds() + 1.0;
  for (;;) {
    long n = s.recvFrom(buf, cap, from);
    if (n >= 0 || vrel::nowSeconds() > end) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Udp, RoundTripOnLoopback) {
  UdpSocket a, b;
  // Port 0 lets the system pick a free port; `localPort` then reports it, which is why it must be
  // non-zero.
  ASSERT_TRUE(a.open(0, kLoopback));
  ASSERT_TRUE(b.open(0, kLoopback));
  ASSERT_NE(a.localPort(), 0);
  Endpoint toB = vrel::makeEndpoint(kLoopback, b.localPort());
  const char msg[] = "hello";
  ASSERT_EQ(a.sendTo(toB, msg, 5), 5);
  char buf[16];
  Endpoint from;
  ASSERT_EQ(recvWithin(b, buf, sizeof buf, from), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_TRUE(vrel::sameEndpoint(from, vrel::makeEndpoint(kLoopback, a.localPort())))
      << vrel::endpointText(from);
  // The key puts the address above the 16-bit port, so each address and port pair maps to its own
  // key.
  EXPECT_EQ(vrel::endpointKey(from), (uint64_t(kLoopback) << 16) | a.localPort());
}

TEST(Udp, EmptyAndTruncatedDatagrams) {
  UdpSocket a, b;
  ASSERT_TRUE(a.open(0, kLoopback));
  ASSERT_TRUE(b.open(0, kLoopback));
  Endpoint toB = vrel::makeEndpoint(kLoopback, b.localPort());
  char big[64] = {};
  // A zero-length send returns 0 yet still delivers a datagram. The 64-byte one that follows is
  // cut to the 16-byte buffer, and the rest of it is dropped.
  ASSERT_EQ(a.sendTo(toB, big, 0), 0);
  ASSERT_EQ(a.sendTo(toB, big, sizeof big), long(sizeof big));
  char buf[16];
  Endpoint from;
  EXPECT_EQ(recvWithin(b, buf, sizeof buf, from), 0) << "an empty datagram has length 0";
  EXPECT_EQ(recvWithin(b, buf, sizeof buf, from), 16) << "a long datagram is cut to the buffer";
  EXPECT_EQ(b.recvFrom(buf, sizeof buf, from), -1) << "nothing else is waiting";
}

TEST(Udp, ClosedSocketAndResolution) {
  UdpSocket s;
  char buf[8];
  Endpoint from;
  // An unopened socket returns -1 for both calls and reports port 0.
  EXPECT_EQ(s.recvFrom(buf, sizeof buf, from), -1);
  EXPECT_EQ(s.sendTo(vrel::makeEndpoint(kLoopback, 9), buf, 8), -1);
  EXPECT_EQ(s.localPort(), 0);

  Endpoint e;
  ASSERT_TRUE(vrel::resolveIPv4("127.0.0.1", 27961, e));
  EXPECT_EQ(vrel::endpointText(e), "127.0.0.1:27961");
  std::string err;
  // Names under .invalid never resolve, so the call fails and fills in the error text.
  EXPECT_FALSE(vrel::resolveIPv4("no-such-host.invalid", 1, e, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(vrel::sameEndpoint(Endpoint{}, Endpoint{})) << "unset endpoints never match";
}

TEST(Udp, MoveKeepsTheDescriptor) {
  UdpSocket a;
  ASSERT_TRUE(a.open());
  int fd = a.handle();
  // The move leaves handle -1 in the source, so only `b` closes the descriptor.
  UdpSocket b = std::move(a);
  EXPECT_EQ(a.handle(), -1);
  EXPECT_EQ(b.handle(), fd);
  b.close();
  EXPECT_FALSE(b.isOpen());
}

}  // namespace
