#include "relay.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vrel::bot {

namespace {

constexpr size_t kMaxHeld = 4096;  // datagrams in flight at once (a bound, never reached)
constexpr size_t kMaxDatagram = 2048;

struct Held {
  double due = 0.0;
  bool toServer = false;
  std::vector<uint8_t> bytes;
};

}  // namespace

LossyRelay::~LossyRelay() {
  stop();
}

bool LossyRelay::start(const Endpoint& server, const LinkProfile& profile, uint32_t seed) {
  constexpr uint32_t kLoopback = 0x7F000001;
  if (!clientSide_.open(0, kLoopback) || !serverSide_.open(0, kLoopback)) return false;
  server_ = server;
  running_ = true;
  thread_ = std::thread([this, profile, seed] { run(profile, seed); });
  return true;
}

void LossyRelay::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void LossyRelay::run(LinkProfile profile, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Losses come in bursts of 1..maxBurst (mean (1 + maxBurst) / 2), so a burst
  // starts with about the share that makes the overall loss come out right.
  const double burstStart = profile.loss / (0.5 * (1.0 + profile.maxBurst));
  // Each way on its own: losses left in the current burst, and whether a burst
  // just ended (at least one datagram passes between bursts, so no more than
  // maxBurst are ever lost in a row).
  int burstLeftOf[2] = {0, 0};
  bool afterBurstOf[2] = {false, false};
  std::vector<Held> held;
  Endpoint client;
  std::vector<uint8_t> buf(kMaxDatagram);

  auto take = [&](bool toServer, long n, double now) {
    int& burstLeft = burstLeftOf[toServer ? 1 : 0];
    bool& afterBurst = afterBurstOf[toServer ? 1 : 0];
    if (burstLeft > 0) {
      --burstLeft;
      lost_.fetch_add(1);
      afterBurst = burstLeft == 0;
      return;
    }
    if (!afterBurst && unit(rng) < burstStart) {
      burstLeft = static_cast<int>(rng() % static_cast<uint32_t>(profile.maxBurst));
      afterBurst = burstLeft == 0;
      lost_.fetch_add(1);
      return;
    }
    afterBurst = false;
    if (held.size() >= kMaxHeld) return;
    const double delay = profile.minDelay + (profile.maxDelay - profile.minDelay) * unit(rng);
    held.push_back(Held{now + delay, toServer, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
  };

  while (running_) {
    double now = nowSeconds();
    double wait = 0.005;
    for (const Held& h : held) wait = std::min(wait, h.due - now);
    pollfd fds[2] = {{clientSide_.handle(), POLLIN, 0}, {serverSide_.handle(), POLLIN, 0}};
    ::poll(fds, 2, std::max(0, static_cast<int>(std::ceil(wait * 1000.0))));
    now = nowSeconds();
    Endpoint from;
    long n;
    while ((n = clientSide_.recvFrom(buf.data(), buf.size(), from)) >= 0) {
      client = from;
      take(true, n, now);
    }
    while ((n = serverSide_.recvFrom(buf.data(), buf.size(), from)) >= 0)
      if (sameEndpoint(from, server_)) take(false, n, now);
    for (size_t i = 0; i < held.size();) {
      if (held[i].due > now) {
        ++i;
        continue;
      }
      if (held[i].toServer)
        serverSide_.sendTo(server_, held[i].bytes.data(), held[i].bytes.size());
      else if (client.valid)
        clientSide_.sendTo(client, held[i].bytes.data(), held[i].bytes.size());
      forwarded_.fetch_add(1);
      held[i] = std::move(held.back());
      held.pop_back();
    }
  }
}

}  // namespace vrel::bot
