/*
 * Implements the client's predicted connection to the game server. tick() steps local movement
 * with each command, predicts shots and throws as ghost projectiles and explosions, keeps
 * unacknowledged commands, and sends the newest of them with any chat line. poll() reads
 * datagrams; receive() decodes one into frame_ and apply() uses it. It resets the player to the
 * server's state and replays pending commands and predicted pushes. It also replays weapon timers,
 * hands ghosts over to matching server projectiles, matches predicted explosions to server events,
 * and records other players for interpolation in remotes(). Round-trip samples also drive a phase
 * search (phaseSample) and an adaptive interpolation delay.
 */
#include "net/gamenet.h"

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture.h"
#include "datablocks.h"
#include "deployables.h"
#include "protocol.h"
#include "structures.h"
#include "world.h"

namespace vrel {

// Seconds by which remotes() draws other players behind now. adaptDelay changes it only while
// g_interpAuto is set.
double g_interpDelay = 0.1;
bool g_interpAuto = true;

void configureInterp(float ms) {
  // Zero, negative or NaN keeps the automatic delay. Other values are clamped to 40–300 ms, so 20
  // gives 0.04 s and 500 gives 0.3 s.
  if (!(ms > 0.0f)) return;
  g_interpAuto = false;
  g_interpDelay = std::clamp(ms, 40.0f, 300.0f) / 1000.0;
}

namespace {

static_assert(GameNet::kRxBytes == kMaxDatagram, "the receive buffer holds exactly one datagram");

constexpr float kTick = sim::kTickDt;
constexpr float kPitchLimit = 1.5358897f;   // ±88°, as the movement step clamps
constexpr float kTeleportDist = 20.0f;      // m: a larger correction is a teleport
constexpr float kBoomExplainMargin = 6.0f;  // m beyond a blast radius still explained by it
constexpr float kLinkRange = 20.0f;         // m between a ghost and its server projectile
constexpr float kLinkMaxOffset = 60.0f;     // m: a larger hand-over offset is not slid
constexpr float kMatchRange = 15.0f;        // m between a predicted and a server explosion
constexpr double kPredBoomLife = 3.0;       // s a predicted explosion waits for the server's
constexpr double kBoomLife = 1.0;           // s an explosion stays in explosions()
constexpr size_t kMaxListItems = 256;       // entries read from any one list of a frame
constexpr size_t kMaxChatLines = 64;        // chat lines read from one frame
constexpr int kMaxDatagramsPerPoll = 4096;  // bounds one poll() under a datagram flood
constexpr size_t kMaxGhosts = 256;
// Explosion bookkeeping is pruned by age only when snapshots arrive; these bound
// it while the server is silent and the player keeps shooting.
constexpr size_t kMaxBooms = 256;

// Process-wide: a new connection must not reuse a sequence the server may still
// associate with this player's previous line.
uint32_t g_chatCounter = 0;

// This is a wrap-around comparison through the signed difference. For a = 1 and b = 0xFFFFFFFF the
// difference is 2, so a is newer. Equal values are not newer.
bool newer(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) > 0;
}

// Floats of hostile or corrupt frames never reach the drawing or stepping code as
// NaN or as values far outside the world.
float finite(float v) {
  // Only NaN compares unequal to itself. Infinities are clamped by the next line.
  if (!(v == v)) return 0.0f;
  return std::clamp(v, -combat::kFarLimit, combat::kFarLimit);
}
Vec3 finite(Vec3 v) {
  return Vec3{finite(v.x), finite(v.y), finite(v.z)};
}

world::Faction factionOf(uint32_t v) {
  // Any value outside 1–3 becomes Unassigned.
  return v >= 1 && v <= 3 ? static_cast<world::Faction>(v) : world::Unassigned;
}

GameNet::Remote remoteFrom(wire::PlayerState::Reader r) {
  GameNet::Remote out;
  out.id = r.getId();
  out.faction = factionOf(static_cast<uint32_t>(r.getFaction()));
  out.st = stateFrom(r);
  sim::detail::sanitize(out.st);
  out.health = r.getHealth();
  return out;
}

// For example, "~name|hello" becomes voice "name" and text "hello". Kind 2 lines, lines of two
// characters or fewer, and lines without '|' stay untouched.
bool voiceSplit(GameNet::ChatMsg& m) {
  if (m.kind == 2 || m.text.size() <= 2 || m.text[0] != '~') return false;
  size_t bar = m.text.find('|');
  if (bar == std::string::npos) return false;
  m.voice = m.text.substr(1, bar - 1);
  m.text = m.text.substr(bar + 1);
  return true;
}

}  // namespace

GameNet::GameNet() : clock_(nowSeconds) {
  // Atomic, so GameNet objects created on different threads still get distinct serials.
  static std::atomic<uint64_t> connections{0};
  serial_ = ++connections;
  // owners_ starts with one entry per base of the world map. decode sizes the owners bytes from
  // this count.
  for (const world::Base& b : world::WorldMap::get().bases()) owners_.push_back(b.owner);
}

bool GameNet::start(const std::string& host, const JoinInfo& join) {
  Endpoint ep;
  if (!resolveIPv4(host, join.udpPort, ep)) return false;
  server_ = ep;
  // On failure server_ is already set but the socket stays closed, so tick() never sends.
  if (!sock_.open(0, INADDR_ANY)) return false;
  prime(join);
  return true;
}

void GameNet::startDetached(const JoinInfo& join) {
  // No socket is opened, so nothing is sent. Frames fed to receive() are accepted only from this
  // local endpoint.
  if (!resolveIPv4("127.0.0.1", join.udpPort, server_)) server_ = Endpoint{};
  prime(join);
}

void GameNet::prime(const JoinInfo& join) {
  ticket_ = join.ticket;
  playerId_ = join.playerId;
  state_ = sim::State{};
  // The prediction restarts from the join spawn on the ground. prev_ gets the same state so the
  // first tick starts from the spawn both ways.
  state_.pos = join.spawn;
  state_.yaw = join.spawnYaw;
  state_.grounded = true;
  state_.hadContact = true;
  state_.ticksSinceContact = 0;
  state_.traction = 0.801f;
  prev_ = state_;
}

// ---------------------------------------------------------------------------
// Ticks

void GameNet::tick(sim::Cmd cmd) {
  const double t = now();
  seq_ += 1;
  weapon_ = cmd.weapon;
  cmd.seq = seq_;
  if (loadoutRepeat_ > 0) {
    // A request rides on several consecutive commands so that one lost datagram
    // burst does not lose it.
    cmd.loadout = pendingLoadout_;
    // This records the first command carrying the request, which loadoutAnswered compares with the
    // server's acknowledgement.
    if (loadoutSeq_ == 0) loadoutSeq_ = seq_;
    loadoutRepeat_ -= 1;
  }
  prev_ = state_;
  // A spawn request is resent each tick until the player is alive outside a pod.
  if (pendingSpawn_ != 0 && health_ != 0 && !state_.pod) pendingSpawn_ = 0;
  cmd.spawn = pendingSpawn_;

  // Movement and weapons are predicted only while alive and outside a pod. Ghosts keep flying
  // either way.
  if (health_ != 0 && !state_.pod) {
    sim::step(state_, cmd);
    uint8_t kind = 0;
    float held = 0.0f;
    if (itemStep(cmd, prevButtons_, throwCd_, carry_, prime_, kind, held))
      launchGhost(kind, cmd, combat::throwSpeed(held), held, t);
    fireLocal(cmd, t);
  }
  stepGhosts(t, seq_);
  rebuildView(t);

  pending_.push_back(cmd);
  while (pending_.size() > kMaxPending) pending_.pop_front();
  // Send times are kept in a 256-slot ring by the low byte of the sequence. An acknowledgement is
  // timed against the latest command with the same low byte.
  sentAt_[seq_ & 255] = t;

  // Only one line is in flight at a time. apply() clears chatSeq_ when the server's chatAck
  // reaches it, and the next line is taken then.
  if (chatSeq_ == 0 && !outChat_.empty()) {
    if (++g_chatCounter == 0) ++g_chatCounter;  // 0 means "no line"
    chatSeq_ = g_chatCounter;
    chatText_ = std::move(outChat_.front().text);
    chatTeam_ = outChat_.front().team;
    outChat_.pop_front();
  }
  if (sock_.isOpen()) send();
  if (tap_) tap_->ticked(cmd, *this);
}

void GameNet::send() {
  capnp::MallocMessageBuilder msg(kClientFirstSegmentWords);
  auto cf = msg.initRoot<wire::ClientFrame>();
  cf.setTicket(ticket_);
  cf.setLastServerTick(lastServerTick_);
  if (chatSeq_ != 0) {
    cf.setChatSeq(chatSeq_);
    cf.setChatText(chatText_);
    cf.setChatTeam(chatTeam_);
  }
  // This tells the server the last chat line taken in order, so it can stop resending lines up to
  // it.
  cf.setChatRecv(chatRecvSeq_);
  // The frame carries up to kRedundantCmds of the newest pending commands, oldest first. A lost
  // datagram is then covered by the following frames.
  const size_t n = std::min<size_t>(kRedundantCmds, pending_.size());
  auto cmds = cf.initCmds(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; ++i) fillCmd(cmds[i], pending_[pending_.size() - n + i]);
  kj::Array<capnp::word> words = encodeDatagram(msg);
  auto bytes = words.asBytes();
  sock_.sendTo(server_, bytes.begin(), bytes.size());  // a lost frame is repaired by the next
}

void GameNet::say(const std::string& text, bool team) {
  // An empty line, or one arriving while kMaxChatQueue lines wait, is dropped.
  if (text.empty() || outChat_.size() >= kMaxChatQueue) return;
  if (tap_) tap_->said(text, team);
  outChat_.push_back(ChatOutgoing{text, team});
}

bool GameNet::loadoutAnswered() const {
  // Answered once the server's acknowledgement is at or past the first command that carried the
  // request (wrap-around safe). Zero means no command has carried it yet.
  return loadoutSeq_ != 0 && static_cast<int32_t>(loadoutAck_ - loadoutSeq_) >= 0;
}

void GameNet::requestSpawn(uint16_t id) {
  if (tap_) tap_->spawnRequested(id);
  pendingSpawn_ = id;
}

void GameNet::requestLoadout(uint8_t cls, uint8_t weaponMask, uint8_t pack) {
  if (tap_) tap_->loadoutRequested(cls, weaponMask, pack);
  pendingLoadout_ = loadout::encode(cls, weaponMask, pack);
  loadoutSeq_ = 0;
  // Sends the request on the next six commands and forgets any earlier answer point.
  loadoutRepeat_ = 6;
}

bool GameNet::sensedEnemy(uint32_t id) const {
  return std::find(sensed_.begin(), sensed_.end(), id) != sensed_.end();
}

double GameNet::secondsSinceSnapshot() const {
  // The value is huge before the first snapshot, so callers see it as long ago.
  return snapshots_ == 0 ? 1e9 : now() - lastSnapshotAt_;
}

bool GameNet::serverGone() const {
  // A connection that never received a snapshot is never reported gone.
  return snapshots_ > 0 && now() - lastSnapshotAt_ >= kServerGoneSeconds;
}

bool GameNet::takeServerGone() {
  // Reports the loss once per connection.
  if (goneTaken_ || !serverGone()) return false;
  goneTaken_ = true;
  return true;
}

float GameNet::primeCharge() const {
  // Returns -1 when no item is primed. Otherwise it is half the hold time capped at 1: a 1 s hold
  // gives 0.5, and 2 s or more gives 1.
  return prime_.on ? std::min(prime_.hold * 0.5f, 1.0f) : -1.0f;
}

// ---------------------------------------------------------------------------
// Weapons and ghosts

bool GameNet::triggerStep(const sim::Cmd& cmd, uint8_t* ammo, uint8_t& weapon) {
  return arms::triggerStep(cooldown_, spin_, cmd, weapons_, health_ == 0, ammo, weapon);
}

bool GameNet::itemStep(const sim::Cmd& cmd, uint32_t& prevButtons, float& throwCd,
                       loadout::Gear& gear, arms::Prime& prime, uint8_t& kind, float& heldOut) {
  arms::ItemEvents ev =
      arms::itemStep(cmd, health_ == 0, state_.energy, prevButtons, throwCd, gear, prime);
  if (!ev.thrown) return false;
  kind = ev.kind;
  heldOut = ev.heldFor;
  return true;
}

void GameNet::fireLocal(const sim::Cmd& cmd, double now) {
  uint8_t slot = 0;
  if (triggerStep(cmd, carry_.ammo.data(), slot)) {
    ++shots_;
    launchGhost(slot, cmd, 0.0f, 0.0f, now);
  }
}

uint32_t GameNet::nextLocalId() {
  // The counter is pre-incremented and the top bit is forced, so local view ids are never 0 and
  // always have that bit set.
  return ++ghostCounter_ | 0x80000000u;
}

void GameNet::launchGhost(uint8_t kind, const sim::Cmd& cmd, float speedOverride, float age,
                          double now) {
  // Past the cap a shot still counts but gets no ghost.
  if (ghosts_.size() >= kMaxGhosts) return;
  sim::State shooter = state_;
  shooter.yaw = cmd.yaw;
  // The clamp keeps the launch aim within the pitch range the movement step allows.
  shooter.pitch = std::clamp(cmd.pitch, -kPitchLimit, kPitchLimit);
  Ghost g;
  g.p = combat::launch(kind, 0, playerId_, shooter, speedOverride, age);
  g.origin = g.p.pos;
  g.seq = cmd.seq;
  g.viewId = nextLocalId();
  g.t = now;
  ghosts_.push_back(g);
}

void GameNet::stepGhosts(double now, uint32_t seq) {
  const auto ground = [](float x, float z) { return world::terrainHeight(x, z); };
  for (Ghost& g : ghosts_) {
    const data::ProjectileData& d = combat::projData(g.p.kind);
    // Ghosts only meet structures: the server alone knows where the players are.
    const auto body = [&d](Vec3 a, Vec3 b, uint32_t, bool, uint32_t& victim, Vec3& at) {
      bool hit = false;
      float best = 0.0f;
      // Cheap footprint rejection first; it never drops a box the exact test hits.
      const float minX = std::min(a.x, b.x), maxX = std::max(a.x, b.x);
      const float minZ = std::min(a.z, b.z), maxZ = std::max(a.z, b.z);
      for (const world::Structure& s : world::structures()) {
        // The footprint test adds 1 m to the width and projectile radius. With half width 3 and
        // radius 0.5 it rejects boxes more than 4.5 m off the segment's extent.
        const float reach = s.halfWidth + d.collisionRadius + 1.0f;
        if (s.pos.x + reach < minX || s.pos.x - reach > maxX || s.pos.z + reach < minZ ||
            s.pos.z - reach > maxZ)
          continue;
        Vec3 h;
        // The box is widened by the projectile's radius on each side, so a point segment test
        // stands in for a sphere.
        if (!combat::segmentHitsBox(a, b, s.pos, 2.0f * (s.halfWidth + d.collisionRadius), s.height,
                                    h))
          continue;
        Vec3 o = h - a;
        float dd = dot(o, o);
        // The hit nearest the segment start wins, by squared distance.
        if (!hit || dd < best) {
          hit = true;
          best = dd;
          victim = static_cast<uint32_t>(s.id) + 0x80000000u;
          at = h;
        }
      }
      return hit;
    };
    // Each tick adds one tick of time, which is consumed in the projectile's own step size. With a
    // step of half a tick that means two steps per tick.
    g.p.acc += kTick;
    while (g.p.alive && g.p.acc >= d.dt) {
      g.p.acc -= d.dt;
      combat::StepResult r = combat::stepOnce(g.p, ground, body);
      if (g.p.alive) continue;
      // Running out of time ends a fused grenade in an explosion; any other
      // projectile simply vanishes.
      if (r.kind != combat::StepResult::Expired || d.kind == data::Grenade)
        ghostEnded(g, r, seq, now);
    }
    g.t = now;
  }
  ghosts_.erase(
      std::remove_if(ghosts_.begin(), ghosts_.end(), [](const Ghost& g) { return !g.p.alive; }),
      ghosts_.end());
}

void GameNet::ghostEnded(const Ghost& g, const combat::StepResult& r, uint32_t seq, double now) {
  const data::ProjectileData& d = combat::projData(g.p.kind);
  const float radius = d.explosionRadius;
  const uint32_t id = nextLocalId();
  // The drawn explosion and the one awaiting the server's event share one local id, which
  // matchEvents uses to drop this explosion's pushes.
  booms_.push_back(Boom{id, g.p.kind, r.pos, radius, now});
  predBooms_.push_back(PredBoom{id, g.p.kind, r.pos, now});
  if (booms_.size() > kMaxBooms) booms_.pop_front();
  if (predBooms_.size() > kMaxBooms) predBooms_.erase(predBooms_.begin());
  // The explosion is drawn either way. Only the local player's own push needs a radius, life and
  // no pod.
  if (radius <= 0.0f || health_ == 0 || state_.pod) return;
  if (std::getenv("VREL_NO_BLAST_PREDICTION")) return;
  // The blast is measured from the middle of the player's box, not the feet.
  const Vec3 centre = state_.pos + Vec3{0.0f, combat::boxCentreHeight(state_.armor), 0.0f};
  combat::Blast b = combat::radiusBlast(r.pos, radius, d.kickBackStrength, d.damageValue, centre,
                                        data::armor(state_.armor).mass, 1.0f);
  if (!b.hit) return;
  // Pushed at once; reconciliation keeps re-applying the push until the server's
  // own explosion shows up in a snapshot.
  state_.vel += b.dv;
  // The push is keyed by the command sequence of this tick, so reconcile adds it again right after
  // replaying that command.
  impulses_.push_back(Impulse{seq, id, b.dv, now});
  if (impulses_.size() > kMaxBooms) impulses_.erase(impulses_.begin());
}

void GameNet::rebuildView(double now) {
  view_.clear();
  for (const Proj& p : projs_) {
    Proj v = p;
    auto it = linked_.find(p.id);
    if (it != linked_.end()) {
      v.id = it->second.viewId;
      // The hand-over offset fades linearly to zero over kSlide seconds. Half of kSlide after
      // linking, half the offset remains.
      const double w = 1.0 - (now - it->second.t) / kSlide;
      if (w > 0.0) v.pos += it->second.off * static_cast<float>(w);
    }
    view_.push_back(v);
  }
  // Unlinked ghosts are drawn alongside the server's projectiles. Linked ones appear under their
  // ghost's view id.
  for (const Ghost& g : ghosts_) view_.push_back(Proj{g.viewId, g.p.kind, g.p.pos, g.p.vel, g.t});
}

// ---------------------------------------------------------------------------
// Receiving

void GameNet::poll() {
  Endpoint from;
  for (int i = 0; i < kMaxDatagramsPerPoll; ++i) {
    long n = sock_.recvFrom(rx_, sizeof rx_, from);
    if (n < 0) break;
    // The tap sees only datagrams from the server.
    if (tap_ && sameEndpoint(from, server_)) tap_->received(rx_, static_cast<size_t>(n));
    receive(rx_, static_cast<size_t>(n), from);
  }
  finishPoll();
  if (tap_) tap_->polled(*this);
}

void GameNet::finishPoll() {
  rebuildView(now());
  if (!goneLogged_ && serverGone()) {
    goneLogged_ = true;
    std::printf("[client] connection lost: no server data for %.0f s; join again from the lobby\n",
                kServerGoneSeconds);
  }
}

void GameNet::receive(const uint8_t* data, size_t size, const Endpoint& from) {
  // Larger input is cut to one datagram, as the socket would cut it.
  if (size > sizeof rx_) size = sizeof rx_;  // as the socket would cut it
  // Cap'n Proto messages are whole 8-byte words. Any other size, an empty datagram, or another
  // sender is ignored.
  if (size == 0 || size % 8 != 0 || !sameEndpoint(from, server_)) return;
  // decode always reads from rx_.
  if (data != rx_) std::memcpy(rx_, data, size);
  if (!decode(rx_, size)) return;
  apply(now());
}

bool GameNet::decode(const uint8_t* data, size_t size) {
  Frame& f = frame_;
  try {
    kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(data), size / 8);
    capnp::FlatArrayMessageReader msg(words, readerOptions());
    auto fr = msg.getRoot<wire::ServerFrame>();
    f.serverTick = fr.getServerTick();
    f.ackSeq = fr.getAckSeq();

    auto self = fr.getSelf();
    // Health counts only when self is present with a data section of at least 10 bytes. reconcile
    // treats the player as not live otherwise.
    f.selfHealth = fr.hasSelf() && capnp::AnyStruct::Reader(self).getDataSection().size() >= 10;
    f.self = remoteFrom(self);
    f.selfWeapons = self.getWeapons();
    f.selfGear = gearFrom(self);

    f.others.clear();
    auto others = fr.getOthers();
    for (unsigned i = 0; i < others.size() && i < unsigned(kMaxOthersPerSnapshot); ++i)
      f.others.push_back(remoteFrom(others[i]));

    f.projs.clear();
    auto projs = fr.getProjectiles();
    for (unsigned i = 0; i < projs.size() && i < kMaxListItems; ++i) {
      auto p = projs[i];
      if (p.getKind() >= combat::kKindCount) continue;
      f.projs.push_back(Proj{p.getId(), p.getKind(), finite(Vec3{p.getX(), p.getY(), p.getZ()}),
                             finite(Vec3{p.getVx(), p.getVy(), p.getVz()}), 0.0});
    }

    f.events.clear();
    auto events = fr.getEvents();
    for (unsigned i = 0; i < events.size() && i < kMaxListItems; ++i) {
      auto e = events[i];
      float radius = finite(e.getRadius());
      f.events.push_back(Event{e.getId(), e.getKind(), finite(Vec3{e.getX(), e.getY(), e.getZ()}),
                               radius > 0.0f ? radius : 0.0f});
    }

    f.structures.clear();
    const size_t structureCount = world::structures().size();
    auto structs = fr.getStructures();
    for (unsigned i = 0; i < structs.size() && i < kMaxListItems; ++i) {
      auto s = structs[i];
      if (s.getId() >= structureCount) continue;  // not a structure of our world
      f.structures.emplace_back(s.getId(), GearState{s.getState(), s.getHp()});
    }

    f.station = fr.getStation();
    f.stationId = fr.getStationId();
    f.loadoutResult = fr.getLoadoutResult();
    f.loadoutAck = fr.getLoadoutAck();
    f.owners.clear();
    if (fr.hasOwners()) {
      auto owners = fr.getOwners();
      // Four bases are packed per byte. With 9 bases only the first 3 bytes are kept.
      const size_t useful = (owners_.size() + 3) / 4;
      f.owners.assign(owners.begin(), owners.begin() + std::min(owners.size(), useful));
    }
    f.capBase = fr.getCapBase();
    f.capProgress = fr.getCapProgress();
    f.capFaction = fr.getCapFaction();
    f.cooldownTicks = fr.getCooldownTicks();
    f.spinTicks = fr.getSpinTicks();
    f.throwTicks = fr.getThrowTicks();
    f.primeTicks = fr.getPrimeTicks();
    f.chatAck = fr.getChatAck();

    f.chat.clear();
    auto chat = fr.getChat();
    for (unsigned i = 0; i < chat.size() && i < kMaxChatLines; ++i) {
      auto c = chat[i];
      ChatMsg m;
      m.seq = c.getSeq();
      m.kind = c.getKind();
      m.faction = c.getFaction();
      if (c.hasName()) m.name = c.getName().cStr();
      if (c.hasText()) m.text = c.getText().cStr();
      f.chat.push_back(std::move(m));
    }

    f.deployed.clear();
    auto deployed = fr.getDeployed();
    for (unsigned i = 0; i < deployed.size() && i < kMaxListItems; ++i) {
      auto d = deployed[i];
      if (d.getKind() >= deploy::kKinds) continue;
      Deployed out;
      out.id = d.getId();
      out.kind = d.getKind();
      out.team = d.getTeam();
      out.hp = d.getHp();
      out.pos = finite(Vec3{d.getX(), d.getY(), d.getZ()});
      out.yaw = finite(d.getYaw());
      out.pitch = finite(d.getPitch());
      f.deployed.push_back(out);
    }

    f.sensed.clear();
    auto sensed = fr.getSensed();
    for (unsigned i = 0; i < sensed.size() && i < kMaxListItems; ++i) f.sensed.push_back(sensed[i]);
  } catch (const kj::Exception&) {
    return false;  // malformed: the frame is dropped whole
  }
  return true;
}

void GameNet::apply(double now) {
  const Frame& f = frame_;
  // A duplicate or a frame older than one already used (wrap-around safe).
  if (snapshots_ > 0 && !newer(f.serverTick, lastServerTick_)) return;
  // This must run before lastSnapshotAt_ moves, because it measures the gap since the previous
  // snapshot.
  if (g_interpAuto && snapshots_ > 0) adaptDelay(now);
  snapshots_ += 1;
  lastServerTick_ = f.serverTick;
  lastSnapshotAt_ = now;

  // Slots never written hold 0 and give no sample.
  if (f.ackSeq != 0 && sentAt_[f.ackSeq & 255] > 0.0) {
    const float rtt = static_cast<float>((now - sentAt_[f.ackSeq & 255]) * 1000.0);
    // The first sample is taken whole, later ones at one tenth: 50 ms then 70 ms gives 52 ms.
    pingMs_ = pingMs_ == 0.0f ? rtt : 0.9f * pingMs_ + 0.1f * rtt;
    phaseSample(rtt, now);
  }

  if (chatSeq_ != 0 && static_cast<int32_t>(f.chatAck - chatSeq_) >= 0) {
    chatSeq_ = 0;
    chatText_.clear();
    chatTeam_ = false;
  }
  // matchEvents runs before takeExplosions, which moves lastEvent_ past this frame's events and
  // would hide them from matching.
  takeChat(now);
  matchEvents(now);

  // The buttons of the last acknowledged command become the edge-detection baseline replayTimers
  // starts from.
  while (!pending_.empty() && !newer(pending_.front().seq, f.ackSeq)) {
    ackedButtons_ = pending_.front().buttons;
    pending_.pop_front();
  }

  float dist = 0.0f;
  bool considered = false;
  // This runs before health_ is overwritten, so reconcile sees whether the player was alive before
  // this frame.
  reconcile(dist, considered);

  health_ = f.self.health;
  weapons_ = f.selfWeapons;
  carry_ = f.selfGear;

  ownersScratch_ = owners_;
  // Owners are unpacked into a copy. The version changes only when an owner actually changed.
  world::unpackOwners(f.owners.data(), f.owners.size(), ownersScratch_);
  if (ownersScratch_ != owners_) {
    owners_.swap(ownersScratch_);
    ownersVersion_ += 1;
  }

  // Indices the screens use to look things up stay inside the world's tables.
  capBase_ = f.capBase < owners_.size() ? f.capBase : 0xFFFF;
  // Maps 0–255 onto 0–1.
  capProgress_ = static_cast<float>(f.capProgress) / 255.0f;
  capFaction_ = f.capFaction;
  station_ = f.station;
  stationId_ = f.stationId < world::structures().size() ? f.stationId : 0xFFFF;
  loadoutResult_ = f.loadoutResult;
  loadoutAck_ = f.loadoutAck;

  sensed_ = f.sensed;
  deployed_ = f.deployed;
  gear_.clear();
  for (const auto& [id, gs] : f.structures) gear_[id] = gs;

  projs_ = f.projs;
  // Server projectiles are timestamped with this frame's arrival.
  for (Proj& p : projs_) p.t = now;
  // Timers replay after carry_ takes the server's gear. Ghost linking needs the new projs_ and
  // must precede prevProjIds_ being replaced inside linkGhosts.
  replayTimers();
  linkGhosts(f.ackSeq, now);
  takeExplosions(now);

  // A correction near a recent explosion is left out of maxCorrection_.
  if (considered) {
    bool explained = false;
    for (const Boom& b : booms_) {
      if (length(b.pos - state_.pos) < b.radius + kBoomExplainMargin) {
        explained = true;  // the knockback of an explosion we could not predict exactly
        break;
      }
    }
    if (!explained) maxCorrection_ = std::max(maxCorrection_, dist);
  }

  recordOthers(now);
}

void GameNet::reconcile(float& dist, bool& considered) {
  const Frame& f = frame_;
  faction_ = f.self.faction;
  const Vec3 before = state_.pos;
  const bool wasPod = state_.pod;
  const bool wasAlive = health_ != 0;

  // The server's state already includes every acknowledged command.
  state_ = f.self.st;
  // Replaying only when the server reports the player alive outside a pod keeps dead or podded
  // states exactly as sent.
  const bool live = f.selfHealth && f.self.health != 0 && !state_.pod;
  if (live) {
    // The server applied those commands but not yet the explosions we predicted
    // for them: keep our pushes until its explosion event arrives.
    for (const Impulse& im : impulses_)
      if (!newer(im.seq, f.ackSeq)) state_.vel += im.dv;
    for (const sim::Cmd& c : pending_) {
      sim::step(state_, c);
      for (const Impulse& im : impulses_)
        if (im.seq == c.seq) state_.vel += im.dv;
    }
  }
  dist = length(state_.pos - before);

  considered = false;
  // Corrections count only between two live frames. Dying, leaving a pod, or a move over 20 m is
  // never a prediction error.
  const bool eligible = wasAlive && !wasPod && live;
  if (!eligible) return;
  if (dist > kTeleportDist) {
    teleports_ += 1;  // respawn or server move, not a prediction error
    return;
  }
  considered = true;
}

void GameNet::replayTimers() {
  const Frame& f = frame_;
  const bool alive = health_ != 0 && !state_.pod;
  // A dead or podded player loses all ghosts.
  if (!alive) {
    ghosts_.clear();
    cooldown_ = 0.0f;
    spin_ = 0.0f;
  }
  cooldown_ = arms::timerFromTicks(f.cooldownTicks);
  spin_ = arms::spinFromTicks(f.spinTicks);
  float throwCd = arms::timerFromTicks(f.throwTicks);
  arms::Prime prime = arms::primeFromTicks(f.primeTicks);
  // The replay starts from the acknowledged buttons so press edges match the server's.
  uint32_t prevButtons = ackedButtons_;
  if (alive) {
    // Only the timers, ammunition and items they leave behind are kept; shots and
    // throws of the replay were launched as ghosts when first predicted.
    for (const sim::Cmd& c : pending_) {
      uint8_t slot = 0, kind = 0;
      float held = 0.0f;
      triggerStep(c, carry_.ammo.data(), slot);
      itemStep(c, prevButtons, throwCd, carry_, prime, kind, held);
    }
  }
  prevButtons_ = prevButtons;
  throwCd_ = throwCd;
  prime_ = prime;
}

void GameNet::takeChat(double now) {
  for (const ChatMsg& line : frame_.chat) {
    // A skipped line is taken from a later frame, since chatRecv tells the server how far this
    // client got.
    if (line.seq != chatRecvSeq_ + 1) continue;  // lines are taken strictly in order
    chatRecvSeq_ = line.seq;
    ChatMsg m = line;
    m.t = now;
    m.heard = false;
    voiceSplit(m);
    chatLog_.push_back(std::move(m));
    while (chatLog_.size() > kChatLogSize) chatLog_.pop_front();
  }
}

void GameNet::matchEvents(double now) {
  for (const Event& e : frame_.events) {
    // Only events past lastEvent_ that are not matched yet are considered.
    if (!newer(e.id, lastEvent_) || eventsMatched_.count(e.id)) continue;
    size_t best = predBooms_.size();
    float bestD = kMatchRange;
    for (size_t i = 0; i < predBooms_.size(); ++i) {
      const PredBoom& pb = predBooms_[i];
      // The nearest prediction of the same kind, under 15 m and under 3 s old, is the partner.
      if (pb.kind != e.kind || now - pb.t > kPredBoomLife) continue;
      float d = length(pb.pos - e.pos);
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    if (best == predBooms_.size()) continue;
    // The mark keeps takeExplosions from drawing the server's copy of an explosion already shown.
    eventsMatched_[e.id] = true;
    const uint32_t boomId = predBooms_[best].id;
    // Once the server's explosion is known, its state includes the push, so reconcile stops adding
    // this one.
    impulses_.erase(std::remove_if(impulses_.begin(), impulses_.end(),
                                   [boomId](const Impulse& im) { return im.boomId == boomId; }),
                    impulses_.end());
    predBooms_.erase(predBooms_.begin() + static_cast<long>(best));
  }
  predBooms_.erase(std::remove_if(predBooms_.begin(), predBooms_.end(),
                                  [now](const PredBoom& p) { return now - p.t > kPredBoomLife; }),
                   predBooms_.end());
  impulses_.erase(std::remove_if(impulses_.begin(), impulses_.end(),
                                 [now](const Impulse& im) { return now - im.t > kPredBoomLife; }),
                  impulses_.end());
}

void GameNet::linkGhosts(uint32_t ack, double now) {
  if (std::getenv("VREL_GHOST_LOG") && (!ghosts_.empty() || !projs_.empty())) {
    std::printf("ack %u: ghosts", ack);
    for (const Ghost& g : ghosts_) std::printf(" [seq %u kind %u]", g.seq, unsigned(g.p.kind));
    std::printf(" | server");
    for (const Proj& p : projs_) {
      float d = ghosts_.empty() ? 0.0f : length(p.pos - ghosts_.front().p.pos);
      std::printf(" [id %u kind %u d=%.1f]", p.id, unsigned(p.kind), d);
    }
    std::printf("\n");
  }

  auto contains = [](const std::vector<uint32_t>& v, uint32_t id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  // One flag per server projectile keeps each linked to at most one ghost.
  taken_.assign(projs_.size(), 0);
  size_t keep = 0;
  for (size_t gi = 0; gi < ghosts_.size(); ++gi) {
    Ghost& g = ghosts_[gi];
    // Only ghosts the server has not yet acknowledged survive. Acknowledged ones either hand over
    // to a projectile or disappear.
    if (newer(g.seq, ack)) {
      ghosts_[keep++] = g;  // the server has not processed this shot yet
      continue;
    }
    size_t best = projs_.size();
    float bestD = kLinkRange;
    for (size_t i = 0; i < projs_.size(); ++i) {
      const Proj& p = projs_[i];
      // Only a projectile that is new in this snapshot can be our shot.
      if (taken_[i] || p.kind != g.p.kind || linked_.count(p.id) || contains(prevProjIds_, p.id))
        continue;
      float d = length(p.pos - g.p.pos);
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    if (best == projs_.size()) continue;  // no partner: the ghost just goes
    taken_[best] = 1;
    const Proj& p = projs_[best];
    const float dt = static_cast<float>(std::max(now - g.t, 0.0));
    // The offset is the ghost's position carried forward to now, minus the server's. A ghost at x
    // 10 moving 20 m/s, 0.05 s old, gives 11; with the server at 9 the offset is 2, faded by
    // rebuildView.
    Vec3 off = (g.p.pos + g.p.vel * dt) - p.pos;
    // Over 60 m the view jumps straight to the server's position.
    if (length(off) > kLinkMaxOffset) off = Vec3{};
    linked_[p.id] = Link{g.viewId, off, now};
  }
  ghosts_.resize(keep);

  prevProjIds_.clear();
  for (const Proj& p : projs_) prevProjIds_.push_back(p.id);
  // Links to projectiles missing from this snapshot are dropped.
  for (auto it = linked_.begin(); it != linked_.end();) {
    if (contains(prevProjIds_, it->first)) {
      ++it;
    } else {
      it = linked_.erase(it);
    }
  }
}

void GameNet::takeExplosions(double now) {
  for (const Event& e : frame_.events) {
    if (!newer(e.id, lastEvent_)) continue;
    lastEvent_ = e.id;
    if (eventsMatched_.erase(e.id)) continue;  // already on screen as our prediction
    booms_.push_back(Boom{e.id, e.kind, e.pos, e.radius, now});
    if (booms_.size() > kMaxBooms) booms_.pop_front();
  }
  // Matches the list order skipped past stay no longer than their event ids do.
  for (auto it = eventsMatched_.begin(); it != eventsMatched_.end();) {
    // Marks at or below lastEvent_ can no longer be looked up and are removed.
    if (newer(it->first, lastEvent_)) {
      ++it;
    } else {
      it = eventsMatched_.erase(it);
    }
  }
  while (!booms_.empty() && now - booms_.front().t > kBoomLife) booms_.pop_front();
}

// ---------------------------------------------------------------------------
// Other players and the clock phase

void GameNet::recordOthers(double now) {
  const Frame& f = frame_;
  for (const Remote& r : f.others) {
    // Histories are keyed by player id and capped at kHistoryLen snapshots, each timestamped by
    // arrival.
    std::deque<Snap>& h = history_[r.id];
    h.push_back(Snap{now, r});
    while (h.size() > kHistoryLen) h.pop_front();
  }
  // A player who leaves the snapshot disappears at once; one who comes back starts
  // a fresh history.
  for (auto it = history_.begin(); it != history_.end();) {
    bool present = std::any_of(f.others.begin(), f.others.end(),
                               [&](const Remote& r) { return r.id == it->first; });
    if (present) {
      ++it;
    } else {
      it = history_.erase(it);
    }
  }
}

void GameNet::remotes(std::vector<Remote>& out) const {
  out.clear();
  // Other players are drawn at a point g_interpDelay seconds in the past.
  const double T = now() - g_interpDelay;
  for (const auto& [id, h] : history_) {
    if (h.empty()) continue;
    Remote r = h.back().r;
    // The first snapshot at or after T is blended with the one before it. With a at 1.0 s, b at
    // 1.1 s and T at 1.025 s, k is 0.25. If T is past every snapshot, the newest is used
    // unchanged.
    for (size_t i = 1; i < h.size(); ++i) {
      if (!(T <= h[i].t)) continue;
      const Snap& a = h[i - 1];
      const Snap& b = h[i];
      const double span = b.t - a.t;
      double k = 1.0;
      // Snapshots with the same time give b's position.
      if (span > 1e-6) k = std::clamp((T - a.t) / span, 0.0, 1.0);
      const float kf = static_cast<float>(k);
      r = b.r;
      r.st.pos = a.r.st.pos + (b.r.st.pos - a.r.st.pos) * kf;
      // The shorter way round, so a turn across ±π does not spin the long way.
      r.st.yaw = a.r.st.yaw + kf * std::remainder(b.r.st.yaw - a.r.st.yaw, 6.2831855f);
      break;
    }
    out.push_back(r);
  }
}

void GameNet::adaptDelay(double now) {
  // Deviation of the gap between snapshots from 32 ms, smoothed over about 20 snapshots.
  const double dev = std::fabs(now - lastSnapshotAt_ - 0.032);
  gapDev_ = 0.95 * gapDev_ + 0.05 * dev;
  // Target is three deviations plus 64 ms, within 50–150 ms. A 10 ms deviation gives 94 ms, and
  // the delay moves 2% of the way there each snapshot.
  const double want = std::clamp(3.0 * gapDev_ + 0.064, 0.05, 0.15);
  g_interpDelay += 0.02 * (want - g_interpDelay);
}

double GameNet::takePhaseShift() {
  // Hands out the accumulated shift once and resets it.
  const double s = phaseShift_;
  phaseShift_ = 0.0;
  return s;
}

void GameNet::phaseSample(float rttMs, double now) {
  if (now < phaseHoldUntil_) return;
  if (phaseSkip_ > 0) {
    phaseSkip_ -= 1;  // samples right after a shift still carry the old phase
    return;
  }
  phaseSum_ += rttMs;
  phaseN_ += 1;
  // Round trips are averaged over kWindow samples. Six samples are skipped after each window.
  if (phaseN_ < kWindow) return;
  const float mean = phaseSum_ / static_cast<float>(kWindow);
  phaseSum_ = 0.0f;
  phaseN_ = 0;
  phaseSkip_ = 6;
  if (std::getenv("VREL_PHASE_LOG"))
    std::printf("phase %+.0f ms: round trip %.1f ms\n", phaseTotal_ * 1000.0, double(mean));

  // -2 marks a fresh start after a back-step. The first window mean becomes the settled baseline.
  if (phaseSettled_ == -2.0f) {
    phaseSettled_ = mean;
    return;
  }
  // While settled, only a mean above the baseline plus kSettle restarts the search.
  if (phaseSettled_ >= 0.0f) {
    if (mean <= phaseSettled_ + kSettle) return;
    phaseSettled_ = -1.0f;  // the path got slower: search again
  }
  // Searching moves the phase by kStepMs per window while the mean stays within kJumpMs of the
  // best seen.
  float best = mean;
  if (phaseBest_ >= 0.0f) {
    if (mean > phaseBest_ + kJumpMs) {
      // The last step crossed the server's tick boundary: step back and settle.
      phaseBest_ = -1.0f;
      phaseSettled_ = -2.0f;
      phaseHoldUntil_ = now + 1.0;
      phaseShift_ -= kBackMs / 1000.0;
      phaseTotal_ -= kBackMs / 1000.0;
      return;
    }
    best = std::min(mean, phaseBest_);
  }
  phaseBest_ = best;
  phaseShift_ += kStepMs / 1000.0;
  phaseTotal_ += kStepMs / 1000.0;
}

}  // namespace vrel
