#include "intake.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim.h"

namespace vrel::server {
namespace {

constexpr size_t kBatch = 32;  // datagrams per system call
constexpr double kTickSeconds = sim::kTickMs / 1000.0;
constexpr int kPollMs = 10;  // how soon the reading thread sees a stop

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Intake::Intake(size_t datagramBytes) : slot_(datagramBytes), buffers_(kBatch * datagramBytes) {}

Intake::~Intake() {
  stop();
}

void Intake::newTick(const std::vector<uint64_t>& players, double now) {
  // Players keep what they saved, plus what the time since the last tick
  // earned; a new player starts with a full budget. Endpoints that left go.
  const double elapsed = lastTick_ < 0.0 ? 0.0 : std::clamp(now - lastTick_, 0.0, 3600.0);
  lastTick_ = now;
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
}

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

bool Intake::readSome(int fd, size_t maxReads, const Handler& handle) {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  for (size_t done = 0; done < maxReads;) {
    const unsigned want = static_cast<unsigned>(std::min(kBatch, maxReads - done));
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
    // earlier send): either way no more datagrams for now.
    if (n <= 0) return false;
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
    if (static_cast<unsigned>(n) < want) return false;  // the socket is empty
  }
  return true;
}

void Intake::drain(int fd, const std::vector<uint64_t>& players, double now,
                   const Handler& handle) {
  newTick(players, now);
  if (fd >= 0) readSome(fd, kMaxReadsPerTick, handle);
}

void Intake::start(int fd) {
  stop();
  if (fd < 0) return;
  stop_ = false;
  thread_ = std::thread([this, fd] { run(fd); });
}

void Intake::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Intake::run(int fd) {
  // What a batch admitted, copied out under the lock once per batch.
  std::vector<Waiting> batch;
  std::vector<uint8_t> batchBytes;
  const Handler keep = [&](const uint8_t* data, size_t size, const Endpoint& from) {
    batch.push_back({from, batchBytes.size(), size});
    batchBytes.insert(batchBytes.end(), data, data + size);
    return false;  // the tick tells who plays
  };
  double tickStart = -1.0;
  while (!stop_) {
    const double now = steadySeconds();
    if (tickStart < 0.0 || now - tickStart >= kTickSeconds) {
      std::vector<uint64_t> players;
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        changed = playersChanged_;
        if (changed) players = playersNow_;
        playersChanged_ = false;
      }
      if (!changed) {
        players.reserve(players_.size());
        for (const auto& [key, left] : players_) players.push_back(key);
      }
      newTick(players, now);
      tickStart = now;
    }
    batch.clear();
    batchBytes.clear();
    const bool more = readSome(fd, kBatch, keep);
    if (!batch.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Waiting& w : batch) {
        if (waiting_.size() >= kMaxWaiting || waitingBytes_.size() + w.size > kMaxWaitingBytes) {
          ++overBudget_;  // the tick is not taking them: the newest are dropped
          continue;
        }
        waiting_.push_back({w.from, waitingBytes_.size(), w.size});
        waitingBytes_.insert(waitingBytes_.end(), batchBytes.begin() + std::ptrdiff_t(w.offset),
                             batchBytes.begin() + std::ptrdiff_t(w.offset + w.size));
      }
    }
    if (more) continue;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, kPollMs);
  }
}

void Intake::take(const std::vector<uint64_t>& players, const Handler& handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken_.swap(waiting_);
    takenBytes_.swap(waitingBytes_);
    waiting_.clear();
    waitingBytes_.clear();
    playersNow_ = players;
    playersChanged_ = true;
  }
  for (const Waiting& w : taken_) handle(takenBytes_.data() + w.offset, w.size, w.from);
  taken_.clear();
  takenBytes_.clear();
}

}  // namespace vrel::server
