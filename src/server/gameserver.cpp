#include "gameserver.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "deployables.h"
#include "protocol.h"
#include "structures.h"
#include "voice.h"

namespace vrel::server {

namespace {

constexpr size_t kRxBuffer = 8192;    // a ClientFrame is far smaller; longer ones fail to parse
constexpr size_t kMaxNameBytes = 32;  // speaker names in chat lines
constexpr double kTickSeconds = sim::kTickMs / 1000.0;

// Bytes a Text of n bytes takes in a message (NUL included, padded to words).
size_t textBytes(size_t n) {
  return (n + 1 + 7) / 8 * 8;
}

// Printable text only, at most max bytes, never cutting a UTF-8 sequence.
std::string cleanText(const char* s, size_t n, size_t max) {
  std::string out;
  out.reserve(std::min(n, max));
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x20 || ch == 0x7F) continue;
    out.push_back(static_cast<char>(ch));
  }
  if (out.size() > max) {
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Brings a command from the wire into the range an honest client produces. Values
// an honest client sends pass unchanged, so its prediction stays bit-exact.
sim::Cmd sanitize(sim::Cmd c) {
  if (!std::isfinite(c.yaw)) c.yaw = 0.0f;
  if (std::fabs(c.yaw) > 10000.0f) c.yaw = std::fmod(c.yaw, 6.2831855f);
  if (!std::isfinite(c.pitch)) c.pitch = 0.0f;
  c.pitch = sim::detail::clampf(c.pitch, -sim::detail::kPitchLimit, sim::detail::kPitchLimit);
  if (c.moveX < -127) c.moveX = -127;
  if (c.moveZ < -127) c.moveZ = -127;
  c.buttons &= 0x7Fu;
  if (c.weapon > 7) c.weapon = 7;
  c.loadout = (c.loadout & loadout::kRequestBit) ? (c.loadout & 0x800FFFFFu) : 0u;
  c.spawn = c.spawn == kSpawnRequest ? kSpawnRequest : 0;
  return c;
}

float dist2(Vec3 a, Vec3 b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

void fillPlayer(wire::PlayerState::Builder b, const Player& p) {
  b.setId(p.id);
  b.setFaction(static_cast<wire::Faction>(p.faction));
  b.setHealth(GameWorld::health(p));
  fillState(b, p.st);
  fillGear(b, p.gear);
  b.setWeapons(p.weapons);
}

}  // namespace

GameServer::GameServer(Tickets& tickets, ServerStatus* status)
    : tickets_(tickets), status_(status), intake_(kRxBuffer) {}

GameServer::~GameServer() {
  stop();
}

bool GameServer::open(uint16_t port, uint32_t bindAddr, std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!sock_.open(port, bindAddr, err)) {
    std::printf("[server] error: game port %u: %s\n", port, err ? err->c_str() : "cannot open");
    return false;
  }
  // The kernel's default receive buffer holds about a tenth of a second of 64
  // clients' frames; a tick that stalls longer would lose datagrams by the
  // hundred, and with them commands in every copy. Ask for room for seconds (the
  // system may grant less).
  const int want = static_cast<int>(kReceiveBufferBytes);
  ::setsockopt(sock_.handle(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  if (status_) status_->gamePort = sock_.localPort();
  return true;
}

uint16_t GameServer::port() const {
  return sock_.localPort();
}

bool GameServer::start() {
  if (!sock_.isOpen() || running_) return false;
  running_ = true;
  intake_.start(sock_.handle());
  thread_ = std::thread([this] {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(sim::kTickMs);
    auto next = clock::now();
    while (running_) {
      tick(nowSeconds());
      next += period;
      const auto now = clock::now();
      // After a long stall, start counting again rather than racing to catch up.
      if (now - next > period * 8) next = now;
      std::this_thread::sleep_until(next);
    }
  });
  return true;
}

void GameServer::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  intake_.stop();
}

void GameServer::inspect(
    const std::function<void(GameWorld&, const std::unordered_map<uint64_t, Client>&,
                             const ServerStats&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(world_, clients_, stats_);
}

void GameServer::setAi(int count, int skill, uint64_t seed) {
  std::lock_guard<std::mutex> lock(mu_);
  ai_.configure(count, skill, seed);
}

void GameServer::announce(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [ticket, c] : clients_) queueChat(c, kChatNotice, 0, "", text);
}

size_t GameServer::clientCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

void GameServer::tick(double now) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto t0 = std::chrono::steady_clock::now();
  receive(now);

  // Clients earn one command per 32 ms of time, not per tick: a server that
  // stalled (a slow tick, a busy machine) skips the ticks it missed, and the
  // commands sent meanwhile must still be applied, or every client falls behind
  // for good until its queue overflows and commands are lost.
  const float cmdRefill = lastTick_ > 0.0
                              ? static_cast<float>(std::clamp((now - lastTick_) / kTickSeconds, 0.0,
                                                              static_cast<double>(kCmdBurst)))
                              : 1.0f;
  lastTick_ = now;

  for (auto& [ticket, c] : clients_) {
    c.chatTokens =
        std::min(kChatBurst, c.chatTokens + kChatPerSecond * static_cast<float>(kTickSeconds));
    if (Player* p = world_.find(c.playerId)) applyCommands(c, *p, cmdRefill, now);
  }
  ai_.tick(world_);
  world_.step();
  for (const Notice& n : world_.takeNotices())
    for (auto& [ticket, c] : clients_) queueChat(c, kChatNotice, 0, "", n.text);

  std::vector<std::pair<uint64_t, const char*>> gone;
  for (auto& [ticket, c] : clients_) {
    if (now - c.lastHeard > kClientTimeout) {
      // The seat is given up for good: the next datagram on this ticket must not
      // bring the player back healed at the spawn point. He joins again through
      // the lobby, which issues a new ticket.
      tickets_.revoke(ticket);
      gone.emplace_back(ticket, "timed out, ticket revoked");
    } else if (now - c.ticketChecked >= kTicketRecheck) {
      c.ticketChecked = now;
      if (!tickets_.find(ticket)) gone.emplace_back(ticket, "ticket revoked");
    }
  }
  for (const auto& [ticket, why] : gone) dropClient(ticket, why);

  sendFrames();
  stats_.lastTickSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stats_.tickMs[stats_.ticks % ServerStats::kTickRing] =
      static_cast<float>(stats_.lastTickSeconds * 1000.0);
  ++stats_.ticks;
  if (statsEvery_ > 0.0) logStats(now);
}

void GameServer::setStatsInterval(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  statsEvery_ = seconds > 0.0 ? seconds : 0.0;
  statsAt_ = 0.0;
}

void GameServer::logStats(double now) {
  if (statsAt_ == 0.0) {
    statsAt_ = now;
    statsTicks_ = stats_.ticks;
    statsOut_ = stats_.bytesOut;
    statsIn_ = stats_.bytesIn;
    return;
  }
  const double span = now - statsAt_;
  if (span < statsEvery_) return;
  // The ticks of the interval, as far back as the ring reaches.
  const uint64_t n = std::min<uint64_t>(stats_.ticks - statsTicks_, ServerStats::kTickRing);
  std::vector<float> ms;
  ms.reserve(n);
  for (uint64_t t = stats_.ticks - n; t < stats_.ticks; ++t)
    ms.push_back(stats_.tickMs[t % ServerStats::kTickRing]);
  float median = 0.0f, p99 = 0.0f, worst = 0.0f;
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    median = ms[ms.size() / 2];
    p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    worst = ms.back();
  }
  const double perClient =
      clients_.empty() ? 0.0 : 1.0 / (span * static_cast<double>(clients_.size()));
  std::printf(
      "[server] stats: clients %zu, tick median %.3f ms p99 %.3f ms max %.3f ms, out %.0f B/s per "
      "client, in %.0f B/s per client; commands given up %llu, refused %llu in all\n",
      clients_.size(), median, p99, worst,
      static_cast<double>(stats_.bytesOut - statsOut_) * perClient,
      static_cast<double>(stats_.bytesIn - statsIn_) * perClient,
      static_cast<unsigned long long>(stats_.cmdsSkipped),
      static_cast<unsigned long long>(stats_.cmdsRefused));
  statsAt_ = now;
  statsTicks_ = stats_.ticks;
  statsOut_ = stats_.bytesOut;
  statsIn_ = stats_.bytesIn;
}

void GameServer::receive(double now) {
  if (!sock_.isOpen()) return;
  std::vector<uint64_t> players;
  players.reserve(clients_.size());
  for (const auto& [ticket, c] : clients_) players.push_back(endpointKey(c.from));
  const Intake::Handler handle = [&](const uint8_t* data, size_t size, const Endpoint& from) {
    return handleFrame(from, data, size, now);
  };
  // While the server runs, the socket is read on the intake's own thread.
  if (intake_.running())
    intake_.take(players, handle);
  else
    intake_.drain(sock_.handle(), players, now, handle);
  stats_.overBudget = intake_.overBudget();
}

void GameServer::handleDatagram(const uint8_t* data, size_t size, const Endpoint& from,
                                double now) {
  std::lock_guard<std::mutex> lock(mu_);
  handleFrame(from, data, std::min(size, kRxBuffer), now);
}

bool GameServer::handleFrame(const Endpoint& from, const uint8_t* data, size_t len, double now) {
  ++stats_.datagramsIn;
  stats_.bytesIn += static_cast<uint64_t>(len);
  bool used = false;
  const bool parsed = readDatagram<wire::ClientFrame>(data, len, [&](wire::ClientFrame::Reader r) {
    const uint64_t ticket = r.getTicket();
    auto it = clients_.find(ticket);
    if (it == clients_.end()) {
      const std::optional<TicketInfo> info = tickets_.find(ticket);
      if (!info) return;  // not a ticket the lobby handed out: no answer at all
      if (clients_.size() >= kMaxClients) {
        std::printf("[server] error: full, %s refused\n", info->name.c_str());
        return;
      }
      // A player who joined again holds a new ticket; the old session ends.
      for (const auto& [t, other] : clients_)
        if (other.playerId == info->playerId) {
          dropClient(t, "joined again");
          break;
        }
      Client c;
      c.ticket = ticket;
      c.playerId = info->playerId;
      c.from = from;
      c.lastHeard = now;
      c.ticketChecked = now;
      const world::Faction f = info->faction >= 1 && info->faction <= 3
                                   ? static_cast<world::Faction>(info->faction)
                                   : world::Unassigned;
      world_.addPlayer(info->playerId,
                       cleanText(info->name.data(), info->name.size(), kMaxNameBytes), f,
                       Vec3{info->spawnX, info->spawnY, info->spawnZ}, info->spawnYaw);
      it = clients_.emplace(ticket, std::move(c)).first;
      std::printf("[server] join %s (player %u, faction %u) from %s\n", info->name.c_str(),
                  info->playerId, static_cast<unsigned>(f), endpointText(from).c_str());
      if (status_) status_->onlinePlayers = static_cast<uint32_t>(clients_.size());
    }
    Client& c = it->second;
    if (!sameEndpoint(c.from, from)) return;  // the ticket is bound to its first address
    Player* p = world_.find(c.playerId);
    if (!p) return;
    used = true;
    const double silent = now - c.lastHeard;
    c.lastHeard = now;

    // Input commands: the newest kMaxCmdsPerFrame at most, each taken once.
    auto cmds = r.getCmds();
    const size_t n = cmds.size();
    const size_t first = n > kMaxCmdsPerFrame ? n - kMaxCmdsPerFrame : 0;
    if (c.seqKnown && first < n) {
      uint32_t seqs[kMaxCmdsPerFrame];
      for (size_t i = first; i < n; ++i) seqs[i - first] = cmds[static_cast<unsigned>(i)].getSeq();
      resyncAfterOutage(c, *p, seqs, n - first, silent);
    }
    for (size_t i = first; i < n; ++i) {
      const sim::Cmd cmd = sanitize(cmdFrom(cmds[static_cast<unsigned>(i)]));
      if (!c.seqKnown) {
        p->lastSeq = cmd.seq - 1;  // the sequence starts wherever the client's does
        c.seqKnown = true;
      }
      const int32_t ahead = static_cast<int32_t>(cmd.seq - p->lastSeq);
      if (ahead <= 0 || ahead > kMaxSeqAhead) continue;  // late, duplicate or absurd
      auto pos = std::lower_bound(
          c.queue.begin(), c.queue.end(), cmd.seq,
          [&](const sim::Cmd& q, uint32_t s) { return static_cast<int32_t>(q.seq - s) < 0; });
      if (pos != c.queue.end() && pos->seq == cmd.seq) continue;
      if (c.queue.size() >= kMaxQueuedCmds) {
        ++stats_.cmdsRefused;
        continue;
      }
      c.queue.insert(pos, cmd);
    }

    // Incoming chat: each line in flight once, paced.
    const uint32_t chatSeq = r.getChatSeq();
    if (chatSeq != 0 && (!c.chatKnown || static_cast<int32_t>(chatSeq - c.chatAck) > 0) &&
        c.chatTokens >= 1.0f) {
      c.chatTokens -= 1.0f;
      c.chatAck = chatSeq;
      c.chatKnown = true;
      if (r.hasChatText()) {
        const capnp::Text::Reader t = r.getChatText();
        relayChat(c, *p, cleanText(t.cStr(), t.size(), kMaxChatText), r.getChatTeam());
      }
    }
    // Acknowledged chat to this client; never beyond what was sent.
    const uint32_t recv = r.getChatRecv();
    if (static_cast<int32_t>(recv - c.chatRecv) > 0 &&
        static_cast<int32_t>(c.chatOutSeq - recv) >= 0)
      c.chatRecv = recv;
    while (!c.chatOut.empty() && static_cast<int32_t>(c.chatOut.front().seq - c.chatRecv) <= 0)
      c.chatOut.pop_front();
  });
  if (!parsed || !used) ++stats_.dropped;
  return parsed && used;
}

void GameServer::resyncAfterOutage(Client& c, Player& p, const uint32_t* seqs, size_t n,
                                   double silentSeconds) {
  // A client whose datagrams were lost for more than kMaxSeqAhead ticks comes back
  // with every command beyond the window. It kept its ticket and its address, so
  // its sequence simply starts again where it now is, as on first contact. The
  // jump must be one the silence explains (a client makes one command a tick): a
  // client heard a moment ago that is far ahead is absurd or cheating, not back
  // from an outage.
  const double maxJump = silentSeconds / kTickSeconds * 1.5 + kMaxQueuedCmds;
  uint32_t oldest = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t ahead = static_cast<int32_t>(seqs[i] - p.lastSeq);
    if (ahead <= kMaxSeqAhead || static_cast<double>(ahead) > maxJump) return;
    if (i == 0 || static_cast<int32_t>(seqs[i] - oldest) < 0) oldest = seqs[i];
  }
  std::printf("[server] %s (player %u) resumes at command %u after %.1f s without contact\n",
              p.name.c_str(), p.id, oldest, silentSeconds);
  p.lastSeq = oldest - 1;
  c.queue.clear();
  c.gapSince = -1.0;
}

void GameServer::applyCommands(Client& c, Player& p, float refill, double now) {
  // The bank is full in steady play (one command earned and spent a tick), so it
  // may also hold what the commands already waiting have earned: a stall of the
  // server then costs no command. Earning stays one per 32 ms of time.
  c.cmdTokens = std::min(kCmdBurst + static_cast<float>(c.queue.size()), c.cmdTokens + refill);
  int applied = 0;
  while (!c.queue.empty() && applied < kMaxCmdsPerTick && c.cmdTokens >= 1.0f) {
    const sim::Cmd& next = c.queue.front();
    const int32_t d = static_cast<int32_t>(next.seq - p.lastSeq);
    if (d <= 0) {
      c.queue.erase(c.queue.begin());
      continue;
    }
    if (d > 1) {
      // The command before this one is missing. It may still be on its way, in a
      // datagram the network delayed behind later ones, so it is waited for until
      // the client's datagrams have kept arriving for kGapWait without it. Time on
      // the link counts, not ticks: after a stall the server runs the ticks it
      // missed back to back, within a few milliseconds, and a count of ticks would
      // give the command up long before a late datagram could arrive. Nor is it
      // given up while the client is silent: its next datagrams may bring it.
      if (c.gapSince < 0.0) c.gapSince = now;
      if (c.lastHeard - c.gapSince < kGapWait) break;
      // Taken for lost in every copy: the client predicted a command the server
      // never applies, and corrects itself from the next snapshot.
      stats_.cmdsSkipped += static_cast<uint64_t>(d - 1);
    }
    c.gapSince = -1.0;
    world_.applyCmd(p, next);
    c.queue.erase(c.queue.begin());
    c.cmdTokens -= 1.0f;
    ++applied;
  }
}

void GameServer::relayChat(Client& from, const Player& p, const std::string& text, bool team) {
  if (text.empty()) return;
  std::string line = text;
  uint8_t kind = team ? kChatTeam : kChatAll;
  if (const voice::Line* v =
          text[0] == '~' ? voice::findLine(std::string_view(text).substr(1)) : nullptr) {
    // A voice line: known codes only, sent with their phrase; global lines reach all.
    line = "~" + std::string(v->code) + "|" + v->phrase;
    kind = v->global ? kChatAll : kChatTeam;
  } else if (text.size() > 2 && text[0] == '~' && text.find('|') != std::string::npos) {
    // Receivers read "~name|text" as a voice line: typed by a player it would play
    // any voice under any words. The line was taken, so the speaker is told.
    queueChat(from, kChatNotice, 0, "", kChatRefused);
    return;
  }
  // Anything else, also a plain line that merely starts with "~", is relayed.
  for (auto& [ticket, c] : clients_) {
    const Player* to = world_.find(c.playerId);
    if (!to) continue;
    if (kind == kChatTeam && to->faction != p.faction) continue;
    queueChat(c, kind, static_cast<uint8_t>(p.faction), p.name, line);
  }
}

void GameServer::queueChat(Client& to, uint8_t kind, uint8_t faction, const std::string& name,
                           const std::string& text) {
  // A client that stops acknowledging misses new lines rather than growing the
  // queue; the sequence stays gapless because the line gets no number.
  if (to.chatOut.size() >= kMaxChatQueue) return;
  ChatOut l;
  l.seq = ++to.chatOutSeq;
  l.kind = kind;
  l.faction = faction;
  l.name = name;
  l.text = text;
  to.chatOut.push_back(std::move(l));
}

void GameServer::dropClient(uint64_t ticket, const char* why) {
  auto it = clients_.find(ticket);
  if (it == clients_.end()) return;
  const Player* p = world_.find(it->second.playerId);
  std::printf("[server] leave %s (player %u): %s\n", p ? p->name.c_str() : "?", it->second.playerId,
              why);
  world_.removePlayer(it->second.playerId);
  clients_.erase(it);
  if (status_) status_->onlinePlayers = static_cast<uint32_t>(clients_.size());
}

void GameServer::sendFrames() {
  ownersPacked_ = packOwners(world_.owners());
  for (auto& [ticket, c] : clients_) {
    const Player* p = world_.find(c.playerId);
    if (!p) continue;
    kj::Array<capnp::word> words;
    size_t size = buildFrame(c, *p, kMaxOthersPerSnapshot, words);
    if (size > kMaxDatagram) {
      // The budget below keeps frames inside the limit; this is the safety net.
      ++stats_.oversize;
      size = buildFrame(c, *p, 0, words);
      if (size > kMaxDatagram) continue;
    }
    if (sock_.sendTo(c.from, words.begin(), size) > 0) {
      ++stats_.framesOut;
      stats_.bytesOut += size;
    }
  }
}

void GameServer::chooseEvents(Client& c, const Player& p) {
  const auto& all = world_.explosions();
  auto live = [&](uint32_t id) {
    auto it = std::lower_bound(all.begin(), all.end(), id, [](const Explosion& e, uint32_t v) {
      return static_cast<int32_t>(e.id - v) < 0;
    });
    return it != all.end() && it->id == id;
  };
  c.events.erase(std::remove_if(c.events.begin(), c.events.end(),
                                [&](const Client::EventOut& e) {
                                  return e.sends >= kEventRepeats || !live(e.id);
                                }),
                 c.events.end());
  // New events are decided on once, where the player is when they happen: near
  // enough, and the client hears of them in id order.
  for (const Explosion& e : all) {
    if (c.eventsKnown && static_cast<int32_t>(e.id - c.eventSeen) <= 0) continue;
    const float reach = kEventRange + e.radius;
    if (dist2(e.pos, p.st.pos) <= reach * reach) c.events.push_back(Client::EventOut{e.id, 0});
  }
  if (!all.empty()) {
    c.eventSeen = all.back().id;
    c.eventsKnown = true;
  }
}

size_t GameServer::buildFrame(Client& c, const Player& p, size_t othersCap,
                              kj::Array<capnp::word>& out) {
  // Budget in bytes: segment table, root pointer, the frame, self and owners are
  // always there; the lists take what is left, the nearest things first.
  long budget = static_cast<long>(kMaxDatagram) - 8 - 8 - 8 * (4 + 9) - 80 -
                static_cast<long>((ownersPacked_.size() + 7) / 8 * 8);

  // Chat: the first waiting line always, since the client takes lines strictly in
  // order; more lines only after everything that has a place in the world.
  size_t chatN = 0;
  auto takeChat = [&](size_t upTo) {
    while (chatN < std::min(upTo, c.chatOut.size())) {
      const ChatOut& l = c.chatOut[chatN];
      const long need = 24 +
                        static_cast<long>(textBytes(l.name.size()) + textBytes(l.text.size())) +
                        (chatN == 0 ? 8 : 0);
      if (need > budget) break;
      budget -= need;
      ++chatN;
    }
  };
  takeChat(1);

  const Vec3 at = p.st.pos;

  // Enemies close by or seen by the team's sensors are sensed: a few ids, always sent.
  std::vector<uint32_t> sensed;
  for (const auto& [id, o] : world_.players()) {
    if (id == p.id || o.faction == p.faction || o.dead || o.st.pod) continue;
    if (sensed.size() >= kMaxSensedPerFrame) break;
    if (dist2(o.st.pos, at) <= kSenseRange * kSenseRange || world_.sensedBySensors(p.faction, o))
      sensed.push_back(id);
  }
  size_t sensedN = 0;
  if (!sensed.empty() && budget >= 8) {
    sensedN = std::min(sensed.size(), static_cast<size_t>(budget / 8) * 2);
    budget -= static_cast<long>((sensedN * 4 + 7) / 8 * 8);
  }

  // Everything else that has a place competes by distance, as the player sees it:
  // a nearby enemy is worth more than ordnance across the map. Within one list
  // items go nearest first, so only each list's nearest `cap` can ever be taken.
  enum List : uint8_t { Others, Events, Projs, Structs, Deps, kLists };
  constexpr long kEach[kLists] = {80, 24, 32, 8, 32};
  const size_t cap[kLists] = {
      std::min({world_.players().size() - 1, othersCap, size_t(kMaxOthersPerSnapshot)}),
      kMaxEventsPerFrame, kMaxProjectilesPerFrame, kMaxStructuresPerFrame, kMaxDeployedPerFrame};
  size_t count[kLists] = {};
  auto fits = [&](List l) {
    const long need = kEach[l] + (count[l] == 0 ? 8 : 0);
    return count[l] < cap[l] && need <= budget;
  };
  auto takeOne = [&](List l) {
    budget -= kEach[l] + (count[l] == 0 ? 8 : 0);
    ++count[l];
  };
  auto nearest = [](auto& v, size_t n, auto key) {
    n = std::min(n, v.size());
    std::partial_sort(v.begin(), v.begin() + static_cast<long>(n), v.end(),
                      [&](const auto& a, const auto& b) { return key(a) < key(b); });
    v.resize(n);
  };

  // Other players; one sent last frame competes as if a little nearer, so the set
  // stays the same from tick to tick instead of flickering at its edge.
  struct Ranked {
    float key;
    const Player* p;
  };
  std::vector<Ranked> others;
  for (const auto& [id, o] : world_.players()) {
    if (id == p.id) continue;
    const bool kept = std::binary_search(c.othersSent.begin(), c.othersSent.end(), id);
    others.push_back(Ranked{dist2(o.st.pos, at) * (kept ? kOthersKeep * kOthersKeep : 1.0f), &o});
  }
  nearest(others, cap[Others], [](const Ranked& r) { return r.key; });
  std::vector<const Player*> othersOut;
  // The nearest few always have room.
  for (size_t i = 0; i < others.size() && i < kOthersReserved && fits(Others); ++i) {
    takeOne(Others);
    othersOut.push_back(others[i].p);
  }

  // Events: the client takes one only when its id is newer than every id it has
  // taken, so a frame lists its events in id order. A blast that reaches the
  // player knocks him back, a push his client can explain only by its event: such
  // events go first after the nearest players, in the frame of their tick however
  // many farther ones wait. The others compete by distance, each at the largest
  // distance of itself and every older one, since it can go only with them.
  chooseEvents(c, p);
  struct EventPick {
    const Explosion* e;
    size_t queued;  // index in c.events
    bool taken;
  };
  std::vector<EventPick> events;  // the live ones of c.events, in id order
  {
    const auto& all = world_.explosions();
    for (size_t i = 0; i < c.events.size(); ++i) {
      const uint32_t id = c.events[i].id;
      auto it = std::lower_bound(all.begin(), all.end(), id, [](const Explosion& e, uint32_t v) {
        return static_cast<int32_t>(e.id - v) < 0;
      });
      if (it != all.end() && it->id == id) events.push_back(EventPick{&*it, i, false});
    }
  }
  auto reaches = [&](const Explosion& e) {
    const float r = e.radius + kEventKnockMargin;
    return e.radius > 0.0f && dist2(e.pos, at) <= r * r;
  };
  for (EventPick& e : events) {
    if (!reaches(*e.e)) continue;
    if (!fits(Events)) break;
    takeOne(Events);
    e.taken = true;
  }
  std::vector<const combat::Projectile*> projs;
  for (const combat::Projectile& pr : world_.projectiles()) projs.push_back(&pr);
  nearest(projs, cap[Projs], [&](const combat::Projectile* pr) { return dist2(pr->pos, at); });
  const auto& sts = world::structures();
  std::vector<size_t> structs;  // structures that are not in perfect condition
  for (size_t i = 0; i < sts.size(); ++i)
    if (world_.structures()[i].damage > 0.0f) structs.push_back(i);
  nearest(structs, cap[Structs], [&](size_t i) { return dist2(sts[i].pos, at); });
  std::vector<const Deployable*> deps;
  for (const Deployable& d : world_.deployed()) deps.push_back(&d);
  nearest(deps, cap[Deps], [&](const Deployable* d) { return dist2(d->pos, at); });

  struct Item {
    float key;
    List list;
    size_t index;
  };
  std::vector<Item> items;
  for (size_t i = othersOut.size(); i < others.size(); ++i)
    items.push_back(Item{others[i].key, Others, i});
  float eventKey = 0.0f;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].taken || reaches(*events[i].e)) continue;
    const Explosion& e = *events[i].e;
    const float edge = std::max(0.0f, std::sqrt(dist2(e.pos, at)) - e.radius);
    eventKey = std::max(eventKey, edge * edge);
    items.push_back(Item{eventKey, Events, i});
  }
  for (size_t i = 0; i < projs.size(); ++i)
    items.push_back(Item{dist2(projs[i]->pos, at), Projs, i});
  for (size_t i = 0; i < structs.size(); ++i)
    items.push_back(Item{dist2(sts[structs[i]].pos, at), Structs, i});
  for (size_t i = 0; i < deps.size(); ++i) items.push_back(Item{dist2(deps[i]->pos, at), Deps, i});
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  bool eventsStop = false;  // an event left out holds back every newer one of the list
  for (const Item& it : items) {
    if (it.list == Events && eventsStop) continue;
    if (!fits(it.list)) {
      if (it.list == Events) eventsStop = true;
      continue;
    }
    takeOne(it.list);
    if (it.list == Others) othersOut.push_back(others[it.index].p);
    if (it.list == Events) events[it.index].taken = true;
  }
  const size_t othersN = count[Others], eventsN = count[Events], projN = count[Projs];
  const size_t structN = count[Structs], depN = count[Deps];
  // Projectiles, structures and deployables were taken nearest first: the first n.
  // The events taken go out in id order; one chosen for the client but never sent
  // that is older than the newest sent would be skipped there: it is let go.
  events.erase(
      std::remove_if(events.begin(), events.end(), [](const EventPick& e) { return !e.taken; }),
      events.end());
  if (!events.empty()) {
    for (const EventPick& e : events) ++c.events[e.queued].sends;
    const uint32_t newest = events.back().e->id;
    c.events.erase(std::remove_if(c.events.begin(), c.events.end(),
                                  [&](const Client::EventOut& e) {
                                    return e.sends == 0 && static_cast<int32_t>(e.id - newest) < 0;
                                  }),
                   c.events.end());
  }
  c.othersSent.clear();
  for (const Player* o : othersOut) c.othersSent.push_back(o->id);
  std::sort(c.othersSent.begin(), c.othersSent.end());

  takeChat(kChatLinesPerFrame);

  capnp::MallocMessageBuilder msg(256);  // one segment: a frame never exceeds 175 words
  auto f = msg.initRoot<wire::ServerFrame>();
  f.setServerTick(world_.tick());
  f.setAckSeq(p.lastSeq);
  fillPlayer(f.initSelf(), p);
  if (othersN > 0) {
    auto l = f.initOthers(static_cast<unsigned>(othersN));
    for (size_t i = 0; i < othersN; ++i) fillPlayer(l[static_cast<unsigned>(i)], *othersOut[i]);
  }
  if (projN > 0) {
    auto l = f.initProjectiles(static_cast<unsigned>(projN));
    for (size_t i = 0; i < projN; ++i) {
      auto b = l[static_cast<unsigned>(i)];
      const combat::Projectile& pr = *projs[i];
      b.setId(pr.id);
      b.setKind(pr.kind);
      b.setX(pr.pos.x);
      b.setY(pr.pos.y);
      b.setZ(pr.pos.z);
      b.setVx(pr.vel.x);
      b.setVy(pr.vel.y);
      b.setVz(pr.vel.z);
    }
  }
  if (eventsN > 0) {
    auto l = f.initEvents(static_cast<unsigned>(eventsN));
    for (size_t i = 0; i < eventsN; ++i) {
      const Explosion& e = *events[i].e;
      auto b = l[static_cast<unsigned>(i)];
      b.setId(e.id);
      b.setKind(e.kind);
      b.setX(e.pos.x);
      b.setY(e.pos.y);
      b.setZ(e.pos.z);
      b.setRadius(e.radius);
    }
  }
  if (structN > 0) {
    auto l = f.initStructures(static_cast<unsigned>(structN));
    for (size_t i = 0; i < structN; ++i) {
      auto b = l[static_cast<unsigned>(i)];
      b.setId(static_cast<uint16_t>(structs[i]));
      b.setState(world_.condition(structs[i]));
      b.setHp(world_.structureHp(structs[i]));
    }
  }
  const int station = world_.stationInReach(p);
  f.setStation(station >= 0 ? world_.stationStatus(p, station) : loadout::Absent);
  f.setStationId(station >= 0 ? static_cast<uint16_t>(station) : 0xFFFF);
  f.setLoadoutResult(p.loadoutResult);
  f.setLoadoutAck(p.loadoutAck);
  f.setOwners(kj::arrayPtr(ownersPacked_.data(), ownersPacked_.size()));
  const int term = world_.terminalOf(p);
  if (term >= 0) {
    const CaptureLive& cap = world_.captures()[static_cast<size_t>(term)];
    f.setCapBase(static_cast<uint16_t>(term));
    f.setCapProgress(
        static_cast<uint8_t>(std::lround(std::clamp(cap.progress, 0.0f, 1.0f) * 255.0f)));
    f.setCapFaction(static_cast<uint8_t>(cap.faction));
  } else {
    f.setCapBase(kNoCapBase);
  }
  f.setCooldownTicks(arms::timerToTicks(p.arms.cooldown));
  f.setSpinTicks(arms::spinToTicks(p.arms.spin));
  f.setThrowTicks(arms::timerToTicks(p.arms.throwCd));
  f.setPrimeTicks(arms::primeToTicks(p.arms.prime));
  f.setChatAck(c.chatAck);
  if (chatN > 0) {
    auto l = f.initChat(static_cast<unsigned>(chatN));
    for (size_t i = 0; i < chatN; ++i) {
      const ChatOut& co = c.chatOut[i];
      auto b = l[static_cast<unsigned>(i)];
      b.setSeq(co.seq);
      b.setKind(co.kind);
      b.setFaction(co.faction);
      b.setName(co.name);
      b.setText(co.text);
    }
  }
  if (depN > 0) {
    auto l = f.initDeployed(static_cast<unsigned>(depN));
    for (size_t i = 0; i < depN; ++i) {
      const Deployable& d = *deps[i];
      auto b = l[static_cast<unsigned>(i)];
      b.setId(d.id);
      b.setKind(d.kind);
      b.setTeam(static_cast<uint8_t>(d.team));
      b.setX(d.pos.x);
      b.setY(d.pos.y);
      b.setZ(d.pos.z);
      b.setYaw(d.yaw);
      b.setPitch(d.pitch);
      b.setHp(GameWorld::deployHp(d));
    }
  }
  if (sensedN > 0) {
    auto l = f.initSensed(static_cast<unsigned>(sensedN));
    for (size_t i = 0; i < sensedN; ++i) l.set(static_cast<unsigned>(i), sensed[i]);
  }
  out = encodeDatagram(msg);
  return out.size() * sizeof(capnp::word);
}

}  // namespace vrel::server
