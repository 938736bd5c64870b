#include "lobbyserver.h"

#include <arpa/inet.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lobby.capnp.h"
#include "log.h"
#include "metrics.h"
#include "registry.h"
#include "text.h"

namespace vrel::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxTextBytes = 256;          // longer names/passwords are refused unread
constexpr uint64_t kReceiveLimitWords = 8192;  // 64 KiB per incoming message
constexpr size_t kMaxThrottled = 10000;        // names (and addresses) tracked for failed logins
constexpr size_t kMaxBudgets = 10000;          // addresses tracked per budget
constexpr int kDbThreads = 2;                  // threads for profile, faction and join calls
constexpr size_t kMaxQueuedDb = 64;            // beyond this, those calls answer an error
constexpr double kHashAnswerSeconds = 30.0;    // a queued hash job older than this answers busy
constexpr auto kTotalsPeriod = std::chrono::seconds(1);  // live game server totals refreshed
constexpr int kPurgeEvery = 60;  // totals periods between expired-ticket purges

// Threads that run password hashing jobs. Bounded: a full queue is refused, and
// the caller answers busy instead of piling up work.
class HashPool {
 public:
  void start(int threads, size_t maxQueued) {
    maxQueued_ = maxQueued;
    stop_ = false;  // a server may be started again after stop()
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  bool post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || jobs_.size() >= maxQueued_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }
  // Runs what is queued (each job notices a caller that has gone) and joins.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t maxQueued_ = 0;
  bool stop_ = false;
};

// Failed logins per account name. After failLimit failures in a row the name
// answers busy, whatever the password, until the lockout has passed. Touched only
// on the event loop thread.
class Throttle {
 public:
  Throttle(int failLimit, double lockoutSeconds)
      : failLimit_(failLimit),
        lockout_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(lockoutSeconds))) {}
  bool locked(const std::string& key) const {
    auto it = entries_.find(key);
    return it != entries_.end() && Clock::now() < it->second.lockedUntil;
  }
  // True when this failure starts a lockout.
  bool fail(const std::string& key) {
    Clock::time_point now = Clock::now();
    if (entries_.size() >= kMaxThrottled) prune(now);
    if (entries_.size() >= kMaxThrottled) return false;  // under attack from many names
    Entry& e = entries_[key];
    e.lastFail = now;
    if (++e.fails < failLimit_) return false;
    e.fails = 0;
    e.lockedUntil = now + lockout_;
    return true;
  }
  void succeed(const std::string& key) { entries_.erase(key); }

 private:
  struct Entry {
    int fails = 0;
    Clock::time_point lastFail{};
    Clock::time_point lockedUntil{};
  };
  void prune(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      bool stale = now >= it->second.lockedUntil && now - it->second.lastFail > lockout_;
      it = stale ? entries_.erase(it) : std::next(it);
    }
  }
  int failLimit_;
  Clock::duration lockout_;
  std::unordered_map<std::string, Entry> entries_;
};

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

kj::Duration kjSeconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s))
             .count() *
         kj::NANOSECONDS;
}

// Per-key (client address) token buckets: `burst` actions at once, one more every
// `refill` seconds. Touched only on the event loop thread. Bounded: when the
// table is full of addresses still owing, new addresses go untracked.
class Budget {
 public:
  Budget(int burst, double refillSeconds)
      : burst_(burst < 1 ? 1.0 : double(burst)),
        refill_(refillSeconds > 0 ? refillSeconds : 1e-3) {}
  // Takes one token now (true), or finds none (false).
  bool take(const std::string& key) { return reserve(key, 0.0) == 0.0; }
  // Reserves the next token: seconds until it is due (0: at once), or -1 when that
  // would be later than `maxWait` (nothing is reserved then).
  double reserve(const std::string& key, double maxWait) {
    const Clock::time_point now = Clock::now();
    Entry* e = entry(key, now);
    if (!e) return 0.0;
    if (e->tokens >= 1.0) {
      e->tokens -= 1.0;
      return 0.0;
    }
    const double wait = (1.0 - e->tokens) * refill_;
    if (wait > maxWait) return -1.0;
    e->tokens -= 1.0;  // below zero: reserved for a caller who waits
    return wait;
  }
  // True when no token is left (without taking one).
  bool empty(const std::string& key) {
    Entry* e = entry(key, Clock::now());
    return e && e->tokens < 1.0;
  }
  // Uses up one token if there is one (a failure to be paid for after the fact).
  void charge(const std::string& key) {
    Entry* e = entry(key, Clock::now());
    if (e && e->tokens >= 1.0) e->tokens -= 1.0;
  }

 private:
  struct Entry {
    double tokens = 0.0;
    Clock::time_point at{};
  };
  Entry* entry(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxBudgets) prune(now);
      if (entries_.size() >= kMaxBudgets) return nullptr;
      it = entries_.emplace(key, Entry{burst_, now}).first;
    }
    Entry& e = it->second;
    const double earned = std::chrono::duration<double>(now - e.at).count() / refill_;
    e.tokens = std::min(burst_, e.tokens + earned);
    e.at = now;
    return &e;
  }
  void prune(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const double earned = std::chrono::duration<double>(now - it->second.at).count() / refill_;
      it = it->second.tokens + earned >= burst_ ? entries_.erase(it) : std::next(it);
    }
  }
  double burst_, refill_;
  std::unordered_map<std::string, Entry> entries_;
};

// The lobby's figures for operators.
struct LobbyMetrics {
  metrics::Counter& counter(const char* name, const char* help, const std::string& label) {
    return metrics::Metrics::global().counter(name, help, label);
  }
  metrics::Counter& refused(const char* reason) {
    return counter("vrel_lobby_refused_total", "Lobby connections and calls refused, by reason",
                   std::string("reason=\"") + reason + "\"");
  }
  metrics::Counter& join(const char* result) {
    return counter("vrel_lobby_joins_total", "Join answers, by result",
                   std::string("result=\"") + result + "\"");
  }
  static std::string authResult(wire::AuthStatus status) {
    static const char* const kNames[] = {"ok",
                                         "username_taken",
                                         "username_invalid",
                                         "password_invalid",
                                         "bad_credentials",
                                         "busy",
                                         "server_error",
                                         "banned"};
    const size_t i = size_t(status);
    return std::string("result=\"") + (i < 8 ? kNames[i] : "other") + "\"";
  }
  metrics::Counter& login(wire::AuthStatus status) {
    return counter("vrel_lobby_logins_total", "Login answers, by result", authResult(status));
  }
  metrics::Counter& signup(wire::AuthStatus status) {
    return counter("vrel_lobby_signups_total", "Sign-up answers, by result", authResult(status));
  }
  metrics::Gauge& connections =
      metrics::Metrics::global().gauge("vrel_lobby_connections", "Lobby TCP connections open");
  metrics::Counter& connectionsRefused = refused("connections");
  metrics::Counter& perAddressRefused = refused("per_address");
  metrics::Counter& helloTimeouts = refused("hello_timeout");
  metrics::Counter& idleTimeouts = refused("idle");
  metrics::Counter& loginBudget = refused("login_budget");
  metrics::Counter& loginLocked = refused("login_lockout");
  metrics::Counter& signupBudget = refused("signup_budget");
  metrics::Counter& joinBudget = refused("join_budget");
  metrics::Summary& dbSeconds = metrics::Metrics::global().summary(
      "vrel_lobby_db_seconds", "Time of the lobby's profile, faction and join database calls");
  metrics::Summary& hashSeconds = metrics::Metrics::global().summary(
      "vrel_lobby_hash_seconds", "Time of sign-ups and logins (password hash and database)");
  metrics::Counter& dbErrors = counter("vrel_lobby_db_errors_total",
                                       "Profile and faction calls the database did not answer", "");
  metrics::Counter& joinsDelayed =
      counter("vrel_lobby_joins_delayed_total", "Joins held back by their address's budget", "");
};

LobbyMetrics& lobbyMetrics() {
  static LobbyMetrics m;
  return m;
}

const char* joinResult(wire::JoinStatus s) {
  switch (s) {
    case wire::JoinStatus::OK:
      return "ok";
    case wire::JoinStatus::NO_FACTION:
      return "no_faction";
    case wire::JoinStatus::SERVER_FULL:
      return "full";
    case wire::JoinStatus::BANNED:
      return "banned";
    default:
      return "error";
  }
}

// Where a faction's players enter until the game server supplies real spawn
// points: three points on a ring around the centre, facing inwards.
SpawnPoint ringSpawn(uint8_t faction) {
  constexpr float kRadius = 3500.0f;
  float a = static_cast<float>(faction) * 2.0943951f;  // 120 degrees apart
  SpawnPoint p;
  p.x = kRadius * std::sin(a);
  p.z = kRadius * std::cos(a);
  p.y = 100.0f;
  p.yaw = std::atan2(p.x, p.z);  // yaw 0 looks along -z: this faces the origin
  return p;
}

std::string peerName(kj::AsyncIoStream& stream) {
  sockaddr_storage addr{};
  kj::uint len = sizeof addr;
  try {
    stream.getpeername(reinterpret_cast<sockaddr*>(&addr), &len);
  } catch (const kj::Exception&) {
    return "?";
  }
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// The client address of "host:port" (what per-address limits count by).
std::string hostOf(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// What one TCP connection has established so far.
struct ConnState {
  uint64_t id = 0;
  std::string peer;
  std::string address;  // the client's address without the port
  Clock::time_point opened{}, lastCall{};
  int loggedIn = 0;      // accounts logged in over this connection
  bool trusted = false;  // exempt from the per-address limits
  bool greeted = false;  // any hello has been answered
  bool helloOk = false;  // a hello with our protocol version has been answered
  bool open = true;
};

// Kept trivially copyable: it crosses threads inside a promise.
struct LoginOutcome {
  wire::AuthStatus status = wire::AuthStatus::SERVER_ERROR;
  int64_t accountId = 0;
};

struct JoinOutcome {
  wire::JoinStatus status = wire::JoinStatus::SERVER_ERROR;
  uint64_t ticket = 0;
  uint32_t playerId = 0;
  uint16_t udpPort = 0;
  SpawnPoint spawn;
};

// Trivially copyable too: the name in a fixed buffer (names are short by rule).
struct ProfileOutcome {
  bool found = false;   // false: the account is gone or the database did not answer
  bool failed = false;  // the database did not answer: a server error, not a missing account
  bool locked = false;  // chooseFaction: this call locked the faction
  uint8_t faction = 0;
  char name[kMaxUsername + 1] = {};

  void take(const AccountRow& row) {
    found = true;
    faction = row.faction;
    std::snprintf(name, sizeof name, "%s", row.name.c_str());
  }
};

}  // namespace

struct LobbyServer::Impl {
  Impl(Tickets& t, ServerStatus& s) : tickets(t), status(s) {}

  Tickets& tickets;
  ServerStatus& status;
  LobbyConfig config;
  Accounts accounts;
  std::unique_ptr<Registry> registry;  // with a shared database: game servers and tickets
  HashPool pool;
  HashPool dbPool;           // profile, faction and join: database calls off the event loop
  std::thread totalsThread;  // with a registry: keeps status at the live servers' totals
  std::mutex totalsMu;
  std::condition_variable totalsCv;
  bool totalsStop = false;
  std::unique_ptr<Throttle> throttle;  // per name and address; event loop thread only
  std::unique_ptr<Budget> loginFails, signups, joins;  // per address; event loop thread only
  std::thread loopThread;
  std::atomic<uint16_t> port{0};
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stopFulfiller;  // set before start returns
  bool running = false;

  // Event loop thread only:
  kj::Timer* timer = nullptr;
  uint64_t nextConnId = 1;
  int openConnections = 0;
  std::unordered_map<std::string, int> perAddress;  // open connections by client address

  // Database threads:
  std::mutex idMu;  // guards the two below
  uint32_t nextPlayerId = 1;
  std::map<int64_t, uint32_t> playerIds;  // one player id per account for the process's life

  void run(std::promise<std::string>& ready);
  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& listener, kj::TaskSet& tasks);
  // Resolves when the connection should be closed: no hello in time, or idle
  // without an account logged in.
  kj::Promise<void> watch(std::shared_ptr<ConnState> st, kj::Duration period);
  void accept(kj::Own<kj::AsyncIoStream>&& stream, kj::TaskSet& tasks);
  JoinOutcome join(int64_t accountId);
  void keepTotals();
  void stopTotals() {
    {
      std::lock_guard<std::mutex> lock(totalsMu);
      totalsStop = true;
    }
    totalsCv.notify_all();
    if (totalsThread.joinable()) totalsThread.join();
    registry.reset();
  }

  uint32_t playerIdFor(int64_t accountId) {
    std::lock_guard<std::mutex> lock(idMu);
    auto it = playerIds.find(accountId);
    if (it != playerIds.end()) return it->second;
    uint32_t id = nextPlayerId++;
    playerIds[accountId] = id;
    return id;
  }
};

namespace {

void fillProfile(wire::Profile::Builder out, const ProfileOutcome& p) {
  out.setUsername(p.name);
  out.setFaction(static_cast<wire::Faction>(p.faction));
  out.setFactionLocked(p.faction != 0);
}

// Runs `work` on `pool` and resolves on the event loop thread. The work is skipped
// when the caller has gone away before its turn; a full pool answers `whenBusy`
// at once, and work still queued after `limitSeconds` is dropped and answered
// `whenBusy` too. Work that has started is always waited for, so an answer is
// never "busy" while the work goes on to take effect (an account created, a
// faction locked); the store's own deadlines bound how long that takes.
template <typename T>
kj::Promise<T> offload(HashPool& pool, kj::Timer& timer, double limitSeconds,
                       std::function<T()> work, T whenBusy, metrics::Summary* timing = nullptr) {
  enum : int { kQueued, kStarted, kDropped };
  auto paf = kj::newPromiseAndCrossThreadFulfiller<T>();
  auto fulfiller =
      std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<T>>>(kj::mv(paf.fulfiller));
  auto state = std::make_shared<std::atomic<int>>(kQueued);
  bool posted = pool.post([fulfiller, state, timing, work = std::move(work)]() {
    int queued = kQueued;
    if (!(*fulfiller)->isWaiting() || !state->compare_exchange_strong(queued, kStarted)) return;
    const Clock::time_point t0 = Clock::now();
    T result = work();
    if (timing) timing->observe(std::chrono::duration<double>(Clock::now() - t0).count());
    (*fulfiller)->fulfill(kj::mv(result));
  });
  if (!posted) return kj::mv(whenBusy);
  return paf.promise.exclusiveJoin(
      timer.afterDelay(kjSeconds(limitSeconds)).then([state, whenBusy]() -> kj::Promise<T> {
        int queued = kQueued;
        if (state->compare_exchange_strong(queued, kDropped)) return whenBusy;
        return kj::NEVER_DONE;  // running: its own answer comes
      }));
}

// A profile or faction call whose database did not answer: the account is not
// in question, so the caller is told to try again rather than that it is gone.
ProfileOutcome unanswered() {
  ProfileOutcome out;
  out.failed = true;
  return out;
}

kj::Promise<void> serverError() {
  return KJ_EXCEPTION(OVERLOADED, "server error: the account database did not answer");
}

class AccountImpl final : public wire::Account::Server {
 public:
  AccountImpl(LobbyServer::Impl& server, std::shared_ptr<ConnState> conn, int64_t accountId)
      : server_(server), conn_(std::move(conn)), accountId_(accountId) {}

 protected:
  kj::Promise<void> profile(ProfileContext context) override {
    Accounts* accounts = &server_.accounts;
    const int64_t id = accountId_;
    std::function<ProfileOutcome()> work = [accounts, id]() {
      ProfileOutcome out;
      if (auto row = accounts->byId(id, &out.failed)) out.take(*row);
      return out;
    };
    return offload<ProfileOutcome>(server_.dbPool, *server_.timer, server_.config.dbAnswerSeconds,
                                   std::move(work), unanswered(), &lobbyMetrics().dbSeconds)
        .then([context](ProfileOutcome out) mutable -> kj::Promise<void> {
          if (out.failed) {
            lobbyMetrics().dbErrors.add();
            return serverError();
          }
          if (!out.found) return KJ_EXCEPTION(FAILED, "account not available");
          fillProfile(context.getResults().initProfile(), out);
          return kj::READY_NOW;
        });
  }

  kj::Promise<void> chooseFaction(ChooseFactionContext context) override {
    uint16_t wanted = static_cast<uint16_t>(context.getParams().getFaction());
    Accounts* accounts = &server_.accounts;
    const int64_t id = accountId_;
    std::function<ProfileOutcome()> work = [accounts, id, wanted]() {
      ProfileOutcome out;
      bool lockFailed = false;
      if (wanted >= 1 && wanted <= 3)
        out.locked = accounts->lockFaction(id, static_cast<uint8_t>(wanted), &lockFailed);
      if (auto row = accounts->byId(id, &out.failed)) out.take(*row);
      out.failed = out.failed || lockFailed;
      return out;
    };
    return offload<ProfileOutcome>(server_.dbPool, *server_.timer, server_.config.dbAnswerSeconds,
                                   std::move(work), unanswered(), &lobbyMetrics().dbSeconds)
        .then([context](ProfileOutcome out) mutable -> kj::Promise<void> {
          if (out.failed) {
            lobbyMetrics().dbErrors.add();
            return serverError();
          }
          if (!out.found) return KJ_EXCEPTION(FAILED, "account not available");
          if (out.locked)
            std::printf("[server] lobby: %s joined faction %u\n", out.name, unsigned(out.faction));
          auto results = context.getResults();
          results.setOk(out.locked);
          fillProfile(results.initProfile(), out);
          return kj::READY_NOW;
        });
  }

  kj::Promise<void> join(JoinContext context) override {
    LobbyServer::Impl* server = &server_;
    const int64_t id = accountId_;
    // One address re-joining many accounts fast would fill the battle's seats
    // with tickets: its joins beyond its budget wait their turn, or fail.
    const double wait =
        conn_->trusted ? 0.0
                       : server_.joins->reserve(conn_->address, server_.config.joinMaxWaitSeconds);
    if (wait < 0) {
      lobbyMetrics().joinBudget.add();
      context.getResults().initResult().setStatus(wire::JoinStatus::SERVER_ERROR);
      return kj::READY_NOW;
    }
    kj::Promise<void> turn = kj::READY_NOW;
    if (wait > 0) {
      lobbyMetrics().joinsDelayed.add();
      turn = server_.timer->afterDelay(kjSeconds(wait));
    }
    return turn
        .then([server, id]() {
          std::function<JoinOutcome()> work = [server, id]() { return server->join(id); };
          return offload<JoinOutcome>(server->dbPool, *server->timer,
                                      server->config.dbAnswerSeconds, std::move(work),
                                      JoinOutcome{}, &lobbyMetrics().dbSeconds);
        })
        .then([context](JoinOutcome out) mutable {
          lobbyMetrics().join(joinResult(out.status)).add();
          auto result = context.getResults().initResult();
          result.setStatus(out.status);
          if (out.status != wire::JoinStatus::OK) return;
          result.setTicket(out.ticket);
          result.setPlayerId(out.playerId);
          result.setUdpPort(out.udpPort);
          auto spawn = result.initSpawn();
          spawn.setX(out.spawn.x);
          spawn.setY(out.spawn.y);
          spawn.setZ(out.spawn.z);
          result.setSpawnYaw(out.spawn.yaw);
        });
  }

 private:
  LobbyServer::Impl& server_;
  std::shared_ptr<ConnState> conn_;
  int64_t accountId_;
};

class GatewayImpl final : public wire::Gateway::Server {
 public:
  GatewayImpl(LobbyServer::Impl& server, std::shared_ptr<ConnState> conn)
      : server_(server), conn_(std::move(conn)) {}

 protected:
  kj::Promise<void> hello(HelloContext context) override {
    uint32_t clientProtocol = context.getParams().getClientProtocol();
    uint32_t ours = server_.config.protocol;
    bool compatible = clientProtocol == ours;
    conn_->lastCall = Clock::now();
    conn_->greeted = true;
    conn_->helloOk = compatible;
    auto info = context.getResults().initInfo();
    info.setProtocolVersion(ours);
    info.setCompatible(compatible);
    info.setName(server_.config.name);
    info.setOnlinePlayers(server_.status.onlinePlayers.load());
    info.setMaxPlayers(server_.status.maxPlayers.load());
    info.setTickRate(server_.status.tickRate.load());
    info.setSnapshotRate(server_.status.snapshotRate.load());
    info.setPropsChecksum(server_.status.propsChecksum.load());
    if (!compatible)
      std::printf("[server] lobby: %s speaks protocol %u, not %u\n", conn_->peer.c_str(),
                  unsigned(clientProtocol), unsigned(ours));
    return kj::READY_NOW;
  }

  kj::Promise<void> signup(SignupContext context) override {
    if (!conn_->helloOk)
      return KJ_EXCEPTION(FAILED, "hello with a compatible protocol version first");
    auto params = context.getParams();
    auto userText = params.getUsername();
    auto passText = params.getPassword();
    // Oversized fields are answered from their length alone: never copied or hashed.
    if (userText.size() > kMaxTextBytes || !validUsername({userText.cStr(), userText.size()})) {
      context.getResults().setStatus(wire::AuthStatus::USERNAME_INVALID);
      return kj::READY_NOW;
    }
    if (passText.size() > kMaxTextBytes || !validPassword({passText.cStr(), passText.size()})) {
      context.getResults().setStatus(wire::AuthStatus::PASSWORD_INVALID);
      return kj::READY_NOW;
    }
    conn_->lastCall = Clock::now();
    // One address may create only a few accounts in a while: a crowd of accounts
    // is what would let it fill the battle.
    if (!conn_->trusted && !server_.signups->take(conn_->address)) {
      lobbyMetrics().signupBudget.add();
      logf(LogLevel::Warn, "[server] lobby: sign-up from %s refused: too many from that address",
           conn_->address.c_str());
      context.getResults().setStatus(wire::AuthStatus::BUSY);
      return kj::READY_NOW;
    }
    std::string user(userText.cStr(), userText.size());
    std::string pass(passText.cStr(), passText.size());
    Accounts* accounts = &server_.accounts;
    std::function<wire::AuthStatus()> work = [accounts, user, pass]() {
      return accounts->create(user, pass);
    };
    return offload<wire::AuthStatus>(server_.pool, *server_.timer, kHashAnswerSeconds,
                                     std::move(work), wire::AuthStatus::BUSY,
                                     &lobbyMetrics().hashSeconds)
        .then([context, user](wire::AuthStatus status) mutable {
          lobbyMetrics().signup(status).add();
          context.getResults().setStatus(status);
          if (status == wire::AuthStatus::OK)
            std::printf("[server] lobby: account %s created\n", user.c_str());
          else if (status == wire::AuthStatus::SERVER_ERROR)
            logf(LogLevel::Warn, "[server] lobby: account %s could not be stored", user.c_str());
        });
  }

  kj::Promise<void> login(LoginContext context) override {
    if (!conn_->helloOk)
      return KJ_EXCEPTION(FAILED, "hello with a compatible protocol version first");
    auto params = context.getParams();
    auto userText = params.getUsername();
    auto passText = params.getPassword();
    if (userText.size() > kMaxTextBytes || passText.size() > kMaxTextBytes ||
        !validUsername({userText.cStr(), userText.size()})) {
      context.getResults().setStatus(wire::AuthStatus::BAD_CREDENTIALS);
      return kj::READY_NOW;
    }
    conn_->lastCall = Clock::now();
    std::string user(userText.cStr(), userText.size());
    // Failures count per address and per name from that address: a guesser runs
    // out of tries, and the name's owner, elsewhere, still gets in.
    const std::string address = conn_->address;
    std::string key = lowerAscii(user) + "|" + address;
    if (!conn_->trusted && server_.loginFails->empty(address)) {
      lobbyMetrics().loginBudget.add();
      logf(LogLevel::Warn, "[server] lobby: login from %s refused: too many failed logins",
           address.c_str());
      context.getResults().setStatus(wire::AuthStatus::BUSY);
      return kj::READY_NOW;
    }
    if (server_.throttle->locked(key)) {
      lobbyMetrics().loginLocked.add();
      logf(LogLevel::Warn, "[server] lobby: login for locked-out %s from %s refused", user.c_str(),
           conn_->peer.c_str());
      context.getResults().setStatus(wire::AuthStatus::BUSY);
      return kj::READY_NOW;
    }
    std::string pass(passText.cStr(), passText.size());
    Accounts* accounts = &server_.accounts;
    std::function<LoginOutcome()> work = [accounts, user, pass]() {
      LoginOutcome out;
      AccountRow row;
      out.status = accounts->verify(user, pass, row);
      out.accountId = row.id;
      return out;
    };
    LoginOutcome busy;
    busy.status = wire::AuthStatus::BUSY;
    return offload<LoginOutcome>(server_.pool, *server_.timer, kHashAnswerSeconds, std::move(work),
                                 std::move(busy), &lobbyMetrics().hashSeconds)
        .then([this, context, user, key, address](LoginOutcome out) mutable {
          lobbyMetrics().login(out.status).add();
          auto results = context.getResults();
          results.setStatus(out.status);
          if (out.status == wire::AuthStatus::OK) {
            server_.throttle->succeed(key);
            ++conn_->loggedIn;
            results.setAccount(kj::heap<AccountImpl>(server_, conn_, out.accountId));
            std::printf("[server] lobby: %s logged in from %s\n", user.c_str(),
                        conn_->peer.c_str());
          } else if (out.status == wire::AuthStatus::BAD_CREDENTIALS) {
            if (!conn_->trusted) server_.loginFails->charge(address);
            bool locked = server_.throttle->fail(key);
            logf(LogLevel::Warn, "[server] lobby: failed login for %s from %s%s", user.c_str(),
                 conn_->peer.c_str(), locked ? " (name locked out for a while)" : "");
          } else if (out.status == wire::AuthStatus::BANNED) {
            std::printf("[server] lobby: banned account %s refused\n", user.c_str());
          }
        });
  }

 private:
  LobbyServer::Impl& server_;
  std::shared_ptr<ConnState> conn_;
};

// One TCP connection with its own RPC system and its own Gateway, so that
// per-connection state (hello, the accounts logged in) never leaks across.
struct Connection {
  Connection(LobbyServer::Impl& server, kj::Own<kj::AsyncIoStream>&& s,
             std::shared_ptr<ConnState> st)
      : stream(kj::mv(s)),
        state(std::move(st)),
        network(*stream, capnp::rpc::twoparty::Side::SERVER, readerOptions()),
        rpc(capnp::makeRpcServer(network,
                                 wire::Gateway::Client(kj::heap<GatewayImpl>(server, state)))) {}

  static capnp::ReaderOptions readerOptions() {
    capnp::ReaderOptions o;
    o.traversalLimitInWords = kReceiveLimitWords;
    return o;
  }

  kj::Own<kj::AsyncIoStream> stream;
  std::shared_ptr<ConnState> state;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

class LogErrors final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&& e) override {
    logf(LogLevel::Error, "[server] lobby: %s", e.getDescription().cStr());
  }
};

}  // namespace

JoinOutcome LobbyServer::Impl::join(int64_t accountId) {
  JoinOutcome out;
  auto row = accounts.byId(accountId);
  if (!row) return out;  // gone, or the database did not answer: a server error
  if (row->banned) {
    out.status = wire::JoinStatus::BANNED;
    return out;
  }
  if (row->faction == 0) {
    out.status = wire::JoinStatus::NO_FACTION;
    return out;
  }
  TicketInfo t;
  t.accountId = row->id;
  t.name = row->name;
  t.faction = row->faction;
  out.spawn = config.spawnFor ? config.spawnFor(row->faction) : ringSpawn(row->faction);
  t.spawnX = out.spawn.x;
  t.spawnY = out.spawn.y;
  t.spawnZ = out.spawn.z;
  t.spawnYaw = out.spawn.yaw;
  const char* where = "";
  GameServerEntry gs;
  if (registry) {
    switch (registry->assign(gs)) {
      case Assignment::Ok:
        break;
      case Assignment::Full:
        out.status = wire::JoinStatus::SERVER_FULL;
        return out;
      case Assignment::NoServer:
        logf(LogLevel::Warn, "[server] lobby: no live game server for %s", row->name.c_str());
        return out;
      case Assignment::Error:
        return out;
    }
    // The account's row id is its player id on every game server: unique across
    // all of them, and the same whenever the player comes back.
    if (row->id <= 0 || row->id > INT32_MAX) return out;
    t.playerId = static_cast<uint32_t>(row->id);
    // A ticket is the player's only credential towards the game server: it must
    // be unguessable, and never 0 (0 means "no ticket" on the wire). The table's
    // key settles the (astronomically rare) repeat.
    bool stored = false;
    for (int attempt = 0; attempt < 3 && !stored; ++attempt) {
      do {
        randombytes_buf(&t.ticket, sizeof t.ticket);
      } while (t.ticket == 0);
      stored = registry->storeTicket(t, gs.id);
    }
    if (!stored) return out;
    out.udpPort = gs.port;
    where = " on ";
  } else {
    if (status.onlinePlayers.load() >= status.maxPlayers.load()) {
      out.status = wire::JoinStatus::SERVER_FULL;
      return out;
    }
    do {
      randombytes_buf(&t.ticket, sizeof t.ticket);
    } while (t.ticket == 0 || tickets.find(t.ticket));
    t.playerId = playerIdFor(row->id);
    tickets.issue(t);
    out.udpPort = status.gamePort.load();
  }
  out.status = wire::JoinStatus::OK;
  out.ticket = t.ticket;
  out.playerId = t.playerId;
  std::printf("[server] lobby: %s joined the battle as player %u%s%s%s\n", row->name.c_str(),
              unsigned(t.playerId), where, registry ? gs.address.c_str() : "",
              registry ? (":" + std::to_string(gs.port)).c_str() : "");
  return out;
}

void LobbyServer::Impl::keepTotals() {
  int round = 0;
  // Clients compare the announced checksum with the layout they downloaded; the
  // game servers' layout is the one that counts, whatever this lobby loaded.
  const uint64_t ownProps = status.propsChecksum.load();
  uint64_t shownProps = ownProps;
  bool agreed = true;
  std::unique_lock<std::mutex> lock(totalsMu);
  while (!totalsStop) {
    lock.unlock();
    LiveTotals live;
    if (registry->liveTotals(live)) {
      status.onlinePlayers = live.players;
      status.maxPlayers = live.capacity;
      if (live.servers > 0) {
        status.propsChecksum = live.propsChecksum;
        if (!live.propsAgree && agreed)
          std::printf(
              "[server] lobby: warning: the live game servers play on different prop "
              "layouts\n");
        if (live.propsAgree && live.propsChecksum != shownProps && live.propsChecksum != ownProps)
          std::printf(
              "[server] lobby: warning: the game servers' prop layout (checksum %016llx) "
              "is not this lobby's (%016llx); announcing the game servers'\n",
              static_cast<unsigned long long>(live.propsChecksum),
              static_cast<unsigned long long>(ownProps));
        agreed = live.propsAgree;
        shownProps = live.propsChecksum;
      }
    }
    if (++round % kPurgeEvery == 0) registry->purgeExpired();
    lock.lock();
    totalsCv.wait_for(lock, kTotalsPeriod, [this] { return totalsStop; });
  }
}

kj::Promise<void> LobbyServer::Impl::watch(std::shared_ptr<ConnState> st, kj::Duration period) {
  return timer->afterDelay(period).then([this, st, period]() -> kj::Promise<void> {
    const Clock::time_point now = Clock::now();
    if (!st->greeted && now - st->opened >= seconds(config.helloTimeoutSeconds)) {
      lobbyMetrics().helloTimeouts.add();
      std::printf("[server] lobby: connection %llu sent no hello in time\n",
                  (unsigned long long)st->id);
      return kj::READY_NOW;
    }
    if (st->greeted && st->loggedIn == 0 && now - st->lastCall >= seconds(config.idleSeconds)) {
      lobbyMetrics().idleTimeouts.add();
      std::printf("[server] lobby: connection %llu idle without a login, closed\n",
                  (unsigned long long)st->id);
      return kj::READY_NOW;
    }
    return watch(st, period);
  });
}

void LobbyServer::Impl::accept(kj::Own<kj::AsyncIoStream>&& stream, kj::TaskSet& tasks) {
  LobbyMetrics& m = lobbyMetrics();
  if (openConnections >= config.maxConnections) {
    m.connectionsRefused.add();
    logf(LogLevel::Warn, "[server] lobby: connection refused, %d already open", openConnections);
    return;  // dropping the stream closes it
  }
  auto st = std::make_shared<ConnState>();
  st->peer = peerName(*stream);
  st->address = hostOf(st->peer);
  for (const std::string& a : config.trustedAddresses)
    st->trusted = st->trusted || a == st->address;
  int& fromThere = perAddress[st->address];
  if (!st->trusted && fromThere >= config.maxPerAddress) {
    m.perAddressRefused.add();
    logf(LogLevel::Warn, "[server] lobby: connection from %s refused, %d already open from there",
         st->address.c_str(), fromThere);
    return;
  }
  ++fromThere;
  st->id = nextConnId++;
  st->opened = st->lastCall = Clock::now();
  ++openConnections;
  m.connections.add(1);
  // A client that vanishes without closing (power cut, lost route) is found out by
  // the kernel's probes, and its connection reclaimed like a closed one.
  try {
    int one = 1, idle = std::max(1, config.keepAliveSeconds), interval = 10, count = 6;
    stream->setsockopt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    stream->setsockopt(IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    stream->setsockopt(IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    stream->setsockopt(IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  } catch (const kj::Exception&) {
  }
  std::printf("[server] lobby: connection %llu from %s\n", (unsigned long long)st->id,
              st->peer.c_str());
  auto conn = kj::heap<Connection>(*this, kj::mv(stream), st);
  // Checked a few times per the shorter limit: a connection that never says hello,
  // or says it and then sits idle without logging in, would hold its slot for ever.
  const double period =
      std::clamp(std::min(config.helloTimeoutSeconds, config.idleSeconds) / 4.0, 0.05, 1.0);
  auto closed = conn->network.onDisconnect();
  tasks.add(closed.exclusiveJoin(watch(st, kjSeconds(period)))
                .then([this, st]() {
                  st->open = false;
                  --openConnections;
                  lobbyMetrics().connections.add(-1);
                  auto it = perAddress.find(st->address);
                  if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
                  std::printf("[server] lobby: connection %llu closed\n",
                              (unsigned long long)st->id);
                })
                .attach(kj::mv(conn)));
}

kj::Promise<void> LobbyServer::Impl::acceptLoop(kj::ConnectionReceiver& listener,
                                                kj::TaskSet& tasks) {
  return listener.accept().then([this, &listener, &tasks](kj::Own<kj::AsyncIoStream>&& s) {
    accept(kj::mv(s), tasks);
    return acceptLoop(listener, tasks);
  });
}

void LobbyServer::Impl::run(std::promise<std::string>& ready) {
  bool signalled = false;
  try {
    auto io = kj::setupAsyncIo();
    timer = &io.provider->getTimer();
    openConnections = 0;
    perAddress.clear();
    auto addr = io.provider->getNetwork().parseAddress(config.bind, config.port).wait(io.waitScope);
    auto listener = addr->listen();
    port = static_cast<uint16_t>(listener->getPort());
    auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
    stopFulfiller = kj::mv(paf.fulfiller);
    LogErrors errors;
    {
      kj::TaskSet tasks(errors);
      tasks.add(acceptLoop(*listener, tasks));
      signalled = true;
      ready.set_value(std::string());
      paf.promise.wait(io.waitScope);
    }  // every connection (and its capabilities) is destroyed here, on this thread
  } catch (const kj::Exception& e) {
    if (!signalled) {
      ready.set_value(e.getDescription().cStr());
      return;
    }
    logf(LogLevel::Error, "[server] lobby: event loop failed: %s", e.getDescription().cStr());
  }
}

LobbyServer::LobbyServer(Tickets& tickets, ServerStatus& status)
    : impl_(std::make_unique<Impl>(tickets, status)) {}

LobbyServer::~LobbyServer() {
  stop();
}

bool LobbyServer::start(const LobbyConfig& config, std::string& error) {
  if (impl_->running) {
    error = "lobby server already running";
    return false;
  }
  Impl& s = *impl_;
  s.config = config;
  // A postgresql:// address is never echoed: it may carry a password.
  const std::string shown =
      isPostgresUrl(config.databasePath) ? "(PostgreSQL)" : config.databasePath;
  if (!s.accounts.open(config.databasePath, config.hashCost, error)) {
    error = "account database " + shown + ": " + error;
    return false;
  }
  if (s.accounts.shared()) {
    s.registry = std::make_unique<Registry>();
    if (!s.registry->open(config.databasePath, "lobby", error)) {
      error = "game server registry: " + error;
      s.registry.reset();
      s.accounts.close();
      return false;
    }
    s.totalsStop = false;
    s.totalsThread = std::thread([&s] { s.keepTotals(); });
  }
  lobbyMetrics();  // every series shows from the start, at 0
  s.throttle = std::make_unique<Throttle>(config.failLimit, config.lockoutSeconds);
  s.loginFails = std::make_unique<Budget>(config.loginFailBurst, config.loginFailRefillSeconds);
  s.signups = std::make_unique<Budget>(config.signupBurst, config.signupRefillSeconds);
  s.joins = std::make_unique<Budget>(config.joinBurst, config.joinRefillSeconds);
  s.pool.start(config.hashThreads < 1 ? 1 : config.hashThreads,
               static_cast<size_t>(config.maxQueuedHashes < 1 ? 1 : config.maxQueuedHashes));
  s.dbPool.start(kDbThreads, kMaxQueuedDb);
  std::promise<std::string> ready;
  std::future<std::string> result = ready.get_future();
  s.loopThread = std::thread([&s, &ready] { s.run(ready); });
  error = result.get();
  if (!error.empty()) {
    error =
        "lobby cannot listen on " + config.bind + ":" + std::to_string(config.port) + ": " + error;
    s.loopThread.join();
    s.pool.stop();
    s.dbPool.stop();
    s.stopTotals();
    s.accounts.close();
    return false;
  }
  s.running = true;
  std::printf("[server] lobby: listening on %s:%u (%lld accounts%s)\n", config.bind.c_str(),
              unsigned(s.port.load()), (long long)s.accounts.count(),
              s.registry ? " in PostgreSQL" : "");
  return true;
}

uint16_t LobbyServer::port() const {
  return impl_->port.load();
}

void LobbyServer::stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  // Calls waiting on a database that does not answer end now, not at their deadline.
  s.accounts.abandon();
  if (s.registry) s.registry->abandon();
  s.stopFulfiller->fulfill();
  s.loopThread.join();
  s.stopFulfiller = nullptr;
  s.pool.stop();  // after the loop: no new jobs can arrive, queued ones see no caller
  s.dbPool.stop();
  s.stopTotals();
  s.accounts.close();
  s.port = 0;
  std::printf("[server] lobby: stopped\n");
}

Accounts& LobbyServer::accounts() {
  return impl_->accounts;
}

}  // namespace vrel::server
