#include "intake.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim.h"

namespace vrel::server {
namespace {

constexpr size_t kBatch = 32;  // datagrams per system call
constexpr double kTickSeconds = sim::kTickMs / 1000.0;

}  // namespace

Intake::Intake(size_t datagramBytes) : slot_(datagramBytes), buffers_(kBatch * datagramBytes) {}

bool Intake::admit(const Endpoint& from) {
  if (!from.valid) return false;
  auto player = players_.find(endpointKey(from));
  if (player != players_.end()) {
    if (player->second < 1.0) return false;
    player->second -= 1.0;
    return true;
  }
  // Everyone else shares a budget per address (a port costs an attacker nothing)
  // and all of them one budget together (nor does an address, quite).
  if (strangersTotal_ >= kStrangersPerTick) return false;
  uint32_t& n = strangers_[from.addr.sin_addr.s_addr];
  if (n >= kStrangerDatagramsPerTick) return false;
  ++n;
  ++strangersTotal_;
  return true;
}

void Intake::drain(int fd, const std::vector<uint64_t>& players, double now,
                   const Handler& handle) {
  // Players keep what they saved, plus what the time since the last drain
  // earned; a new player starts with a full budget. Endpoints that left go.
  const double elapsed = lastDrain_ < 0.0 ? 0.0 : std::clamp(now - lastDrain_, 0.0, 3600.0);
  lastDrain_ = now;
  const double earned = elapsed / kTickSeconds * kPlayerDatagramsPerTick;
  std::unordered_map<uint64_t, double> kept;
  kept.reserve(players.size());
  for (uint64_t key : players) {
    auto old = players_.find(key);
    kept[key] = old == players_.end() ? double(kPlayerBurst)
                                      : std::min(old->second + earned, double(kPlayerBurst));
  }
  players_.swap(kept);
  strangers_.clear();
  strangersTotal_ = 0;
  if (fd < 0) return;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  for (size_t done = 0; done < kMaxReadsPerTick;) {
    const unsigned want = static_cast<unsigned>(std::min(kBatch, kMaxReadsPerTick - done));
    for (unsigned i = 0; i < want; ++i) {
      iov[i].iov_base = buffers_.data() + i * slot_;
      iov[i].iov_len = slot_;
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = ::recvmmsg(fd, msgs, want, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    // Nothing waiting, or an asynchronous error (ICMP port-unreachable from an
    // earlier send): either way no more datagrams this tick.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    read_ += static_cast<uint64_t>(n);
    for (int i = 0; i < n; ++i) {
      Endpoint source;
      if (from[i].ss_family == AF_INET &&
          msgs[i].msg_hdr.msg_namelen >= socklen_t(sizeof(sockaddr_in))) {
        std::memcpy(&source.addr, &from[i], sizeof(sockaddr_in));
        source.valid = true;
      }
      if (!admit(source)) {
        ++overBudget_;
        continue;
      }
      const bool player = handle(buffers_.data() + static_cast<size_t>(i) * slot_,
                                 std::min<size_t>(msgs[i].msg_len, slot_), source);
      // A stranger who has just joined sends as a player from now on.
      if (player) players_.emplace(endpointKey(source), double(kPlayerBurst));
    }
    if (static_cast<unsigned>(n) < want) break;  // the socket is empty
  }
}

}  // namespace vrel::server
