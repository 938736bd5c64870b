/*
 * Runs the lobby protocol over Cap'n Proto RPC on one dedicated worker thread. Each public call
 * wraps a do* method in a job through queue. The worker runs the jobs in order, and guarded turns
 * each job's result or exception into exactly one LobbyEvent in events, which poll hands out under
 * the same mutex. The connection, the gateway capability from hello and the account capability
 * from login are created and used only on the worker thread, and they are torn down there too. A
 * KJ exception in any job drops all three, so later signup and login calls report that there is no
 * connection until connect runs again.
 */
#include "net/lobby.h"

#include <capnp/ez-rpc.h>
#include <kj/exception.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "lobby.capnp.h"
#include "protocol.h"

namespace vrel {
namespace {

// Maps a failed auth status to user text. Callers handle OK themselves, and any status not listed
// here reads as a server error.
const char* authMessage(wire::AuthStatus status) {
  switch (status) {
    case wire::AuthStatus::USERNAME_TAKEN:
      return "That username is already taken.";
    case wire::AuthStatus::USERNAME_INVALID:
      return "Username must be 3-20 letters, digits, '_' or '-'.";
    case wire::AuthStatus::PASSWORD_INVALID:
      return "Password must be 8-72 characters.";
    case wire::AuthStatus::BAD_CREDENTIALS:
      return "Wrong username or password.";
    case wire::AuthStatus::BUSY:
      return "Server is busy, try again in a moment.";
    case wire::AuthStatus::BANNED:
      return "This account is banned.";
    default:
      return "Server error.";
  }
}

// Any value the client does not know reads as unassigned.
world::Faction factionFromWire(uint16_t value) {
  // For example, 2 keeps its value, while 0 or 7 become Unassigned.
  return (value >= 1 && value <= 3) ? static_cast<world::Faction>(value)
                                    : world::Faction::Unassigned;
}

// The username is copied into a std::string, so the result outlives the reply message it came
// from.
ProfileInfo readProfile(wire::Profile::Reader p) {
  ProfileInfo info;
  info.username = p.getUsername().cStr();
  info.faction = factionFromWire(static_cast<uint16_t>(p.getFaction()));
  info.locked = p.getFactionLocked();
  return info;
}

}  // namespace

struct LobbyClient::Impl {
  std::mutex mu;  // guards jobs, events, stop; never held during an RPC
  // Wakes the worker when a job is queued or stop is set.
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::deque<LobbyEvent> events;
  bool stop = false;
  std::atomic<int> pending{0};  // operations queued or running

  // Worker thread only: the connection, its event loop and its capabilities.
  std::optional<capnp::EzRpcClient> rpc;
  std::optional<wire::Gateway::Client> gateway;
  std::optional<wire::Account::Client> account;

  std::thread worker;

  // Each job runs outside the lock, so poll and new calls never wait on the network. After stop,
  // every job already queued still runs before the worker returns.
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return stop || !jobs.empty(); });
        if (jobs.empty()) return;  // stop requested and everything queued has run
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // Capabilities go before the connection that carries them, the connection (and
  // its event loop) last.
  void dropConnection() {
    // Resetting an empty optional does nothing, so this is also called when no connection exists.
    try {
      account.reset();
      gateway.reset();
      rpc.reset();
    } catch (...) {
      // Tearing down a broken connection may complain; it is gone either way.
      account.reset();
      gateway.reset();
      rpc.reset();
    }
  }

  // Runs one operation and queues exactly one event for it, whatever happens.
  void guarded(LobbyEvent::Kind kind, const std::function<void(LobbyEvent&)>& body) {
    // The event starts as failed. body sets ok and the other fields itself, and a body that
    // returns early, as the not-connected checks do, leaves ok false with only its message.
    LobbyEvent ev;
    ev.kind = kind;
    ev.ok = false;
    try {
      body(ev);
    } catch (const kj::Exception& e) {  // before std::exception: KJ's also derive from it
      ev.ok = false;
      ev.message = std::string("Connection problem: ") + e.getDescription().cStr();
      // After a KJ error the connection and both capabilities are dropped, so signup and login
      // then report no connection, and choose and join ask for a login.
      dropConnection();
    } catch (const std::exception& e) {
      ev.ok = false;
      ev.message = e.what();
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(std::move(ev));
    }
    // The event is pushed before pending drops, so busy() never reads false while the result is
    // still missing from poll().
    pending.fetch_sub(1);
  }

  void queue(LobbyEvent::Kind kind, std::function<void(LobbyEvent&)> body) {
    pending.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mu);
      // The job keeps this; that stays valid because the destructor joins the worker before Impl
      // is freed.
      jobs.push_back([this, kind, body = std::move(body)] { guarded(kind, body); });
    }
    // There is only one worker thread, so waking one waiter is enough.
    cv.notify_one();
  }

  void doConnect(LobbyEvent& ev, const std::string& host, uint16_t port) {
    // A second connect replaces the first and loses any logged-in account with it.
    dropConnection();
    std::string address = host + ":" + std::to_string(port);
    rpc.emplace(address.c_str());
    gateway.emplace(rpc->getMain<wire::Gateway>());
    auto req = gateway->helloRequest();
    req.setClientProtocol(kProtocolVersion);
    // wait blocks the worker until the reply arrives. If the call fails, it throws into guarded,
    // which drops the connection.
    auto reply = req.send().wait(rpc->getWaitScope());
    auto info = reply.getInfo();
    ev.server.name = info.getName().cStr();
    ev.server.compatible = info.getCompatible();
    ev.server.online = info.getOnlinePlayers();
    ev.server.maxPlayers = info.getMaxPlayers();
    ev.server.propsChecksum = info.getPropsChecksum();
    ev.ok = ev.server.compatible;
    // An incompatible server stays connected: the caller decides what to show.
    ev.message = ev.ok ? "Connected to " + ev.server.name
                       : "This client and server run different protocol versions.";
  }

  void doSignup(LobbyEvent& ev, const std::string& user, const std::string& pass) {
    if (!gateway) {
      ev.notConnected = true;
      ev.message = "Not connected to the server.";
      return;
    }
    auto req = gateway->signupRequest();
    // The Text readers only borrow the strings while they are copied into the request.
    req.setUsername(capnp::Text::Reader(user.data(), user.size()));
    req.setPassword(capnp::Text::Reader(pass.data(), pass.size()));
    auto reply = req.send().wait(rpc->getWaitScope());
    wire::AuthStatus status = reply.getStatus();
    ev.ok = status == wire::AuthStatus::OK;
    ev.message = ev.ok ? "Account created. You can log in now." : authMessage(status);
  }

  void doLogin(LobbyEvent& ev, const std::string& user, const std::string& pass) {
    if (!gateway) {
      ev.notConnected = true;
      ev.message = "Not connected to the server.";
      return;
    }
    auto req = gateway->loginRequest();
    req.setUsername(capnp::Text::Reader(user.data(), user.size()));
    req.setPassword(capnp::Text::Reader(pass.data(), pass.size()));
    auto reply = req.send().wait(rpc->getWaitScope());
    wire::AuthStatus status = reply.getStatus();
    if (status != wire::AuthStatus::OK) {
      ev.message = authMessage(status);
      return;
    }
    // The account capability is kept for choose and join. A failed login returns before this line,
    // so any earlier account capability stays in place.
    account.emplace(reply.getAccount());
    auto profile = account->profileRequest().send().wait(rpc->getWaitScope());
    ev.profile = readProfile(profile.getProfile());
    ev.ok = true;
    ev.message = "Logged in as " + ev.profile.username;
  }

  void doChoose(LobbyEvent& ev, world::Faction faction) {
    if (!account) {
      ev.message = "Log in first.";
      return;
    }
    // The faction is mapped to 1-3 here, so the value compared with the reply is the one actually
    // sent. For example, 9 is sent and compared as Unassigned.
    world::Faction sent = factionFromWire(static_cast<uint16_t>(faction));
    auto req = account->chooseFactionRequest();
    req.setFaction(static_cast<wire::Faction>(sent));
    auto reply = req.send().wait(rpc->getWaitScope());
    ev.profile = readProfile(reply.getProfile());
    // Choosing the faction the account is already committed to is a success.
    ev.ok = reply.getOk() || (ev.profile.locked && ev.profile.faction == sent);
    ev.message = ev.ok ? "Faction set." : "Your account is already committed to another faction.";
  }

  void doJoin(LobbyEvent& ev) {
    if (!account) {
      ev.message = "Log in first.";
      return;
    }
    auto reply = account->joinRequest().send().wait(rpc->getWaitScope());
    auto r = reply.getResult();
    // Only OK fills ev.join; every other status leaves ok false with a message.
    switch (r.getStatus()) {
      case wire::JoinStatus::OK: {
        ev.ok = true;
        ev.message = "Joined the battle.";
        ev.join.ticket = r.getTicket();
        ev.join.playerId = r.getPlayerId();
        ev.join.udpPort = r.getUdpPort();
        auto s = r.getSpawn();
        ev.join.spawn.x = s.getX();
        ev.join.spawn.y = s.getY();
        ev.join.spawn.z = s.getZ();
        ev.join.spawnYaw = r.getSpawnYaw();
        break;
      }
      case wire::JoinStatus::NO_FACTION:
        ev.message = "Choose a faction first.";
        break;
      case wire::JoinStatus::SERVER_FULL:
        ev.message = "Server is full.";
        break;
      case wire::JoinStatus::BANNED:
        ev.message = "This account is banned.";
        break;
      default:
        ev.message = "Server error.";
        break;
    }
  }
};

LobbyClient::LobbyClient() : impl_(std::make_unique<Impl>()) {
  // The worker gets the raw Impl pointer, which stays fixed for the LobbyClient's whole life.
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

LobbyClient::~LobbyClient() {
  // run returns only once jobs is empty, so the teardown job and every job queued before it run
  // first. Events they produce are never polled.
  Impl* impl = impl_.get();
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    // The RPC objects belong to the worker thread, so they are torn down there,
    // after every job queued before this point.
    impl->jobs.push_back([impl] { impl->dropConnection(); });
    impl->stop = true;
  }
  impl->cv.notify_all();
  if (impl->worker.joinable()) impl->worker.join();
}

// Each call copies its arguments into the job, because the job runs later on the worker.
void LobbyClient::connect(const std::string& host, uint16_t port) {
  Impl* impl = impl_.get();
  impl->queue(LobbyEvent::Connected,
              [impl, host, port](LobbyEvent& ev) { impl->doConnect(ev, host, port); });
}

void LobbyClient::signup(const std::string& username, const std::string& password) {
  Impl* impl = impl_.get();
  impl->queue(LobbyEvent::Signup, [impl, username, password](LobbyEvent& ev) {
    impl->doSignup(ev, username, password);
  });
}

void LobbyClient::login(const std::string& username, const std::string& password) {
  Impl* impl = impl_.get();
  impl->queue(LobbyEvent::Login, [impl, username, password](LobbyEvent& ev) {
    impl->doLogin(ev, username, password);
  });
}

void LobbyClient::chooseFaction(world::Faction faction) {
  Impl* impl = impl_.get();
  impl->queue(LobbyEvent::Choose, [impl, faction](LobbyEvent& ev) { impl->doChoose(ev, faction); });
}

void LobbyClient::join() {
  Impl* impl = impl_.get();
  impl->queue(LobbyEvent::Join, [impl](LobbyEvent& ev) { impl->doJoin(ev); });
}

// Oldest event first; the lock is held only for the pop, never during network work.
std::optional<LobbyEvent> LobbyClient::poll() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->events.empty()) return std::nullopt;
  LobbyEvent ev = std::move(impl_->events.front());
  impl_->events.pop_front();
  return ev;
}

bool LobbyClient::busy() const {
  return impl_->pending.load() > 0;
}

}  // namespace vrel
