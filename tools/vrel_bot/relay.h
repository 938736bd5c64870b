// A lossy link between one bot and the game server, on 127.0.0.1: every datagram
// either way is held for a random delay (jitter reorders some) and a few are lost
// in short bursts, as on a poor home connection. Runs on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "udp.h"

namespace vrel::bot {

struct LinkProfile {
  double loss = 0.05;     // share of datagrams lost, each way
  int maxBurst = 3;       // a loss takes 1..maxBurst datagrams in a row
  double minDelay = 0.040;  // s
  double maxDelay = 0.080;  // s
};

class LossyRelay {
 public:
  ~LossyRelay();
  // Opens the client-side socket on 127.0.0.1 and starts forwarding to `server`.
  bool start(const Endpoint& server, const LinkProfile& profile, uint32_t seed);
  void stop();
  // Where the client should send: 127.0.0.1 and this port.
  uint16_t port() const { return clientSide_.localPort(); }
  uint64_t forwarded() const { return forwarded_.load(); }
  uint64_t lost() const { return lost_.load(); }

 private:
  void run(LinkProfile profile, uint32_t seed);

  UdpSocket clientSide_;  // the client sends here; replies go back from here
  UdpSocket serverSide_;  // forwards to the server from here
  Endpoint server_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> forwarded_{0}, lost_{0};
};

}  // namespace vrel::bot
