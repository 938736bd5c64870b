#include "registry.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vrel::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRecentTicketSeconds = 5.0;  // joins a heartbeat's player count may not show yet
constexpr size_t kLookupBatch = 64;           // tickets asked about in one statement
constexpr auto kLinkPoll = std::chrono::milliseconds(20);  // how soon a lookup request is served

// Time comparisons use the database's clock only, so servers on machines whose
// clocks disagree still agree on which heartbeat is fresh.
const std::vector<PgStatement> kStatements = {
    // Takes the row of its address and port when this process holds it, when the
    // holder has stopped beating, or ($8) at start-up: the UDP port is bound by
    // then, so an earlier holder at the same address has crashed.
    {"gs_heartbeat",
     "INSERT INTO game_servers (address, port, instance, players, capacity, props_checksum, "
     "  heartbeat) "
     "VALUES ($1, $2::integer, $3, $4::integer, $5::integer, $7::bigint, clock_timestamp()) "
     "ON CONFLICT (address, port) DO UPDATE SET instance = EXCLUDED.instance, "
     "  players = EXCLUDED.players, capacity = EXCLUDED.capacity, "
     "  props_checksum = EXCLUDED.props_checksum, heartbeat = EXCLUDED.heartbeat "
     "WHERE game_servers.instance = EXCLUDED.instance "
     "   OR game_servers.heartbeat < clock_timestamp() - make_interval(secs => $6::float8) "
     "   OR $8::boolean "
     "RETURNING id"},
    // Clients reach a game server at the lobby's host and the port alone, so one
    // live server per port: the earliest registered holds it.
    {"gs_port_owner",
     "SELECT MIN(id) FROM game_servers WHERE port = $1::integer "
     "AND heartbeat > clock_timestamp() - make_interval(secs => $2::float8)"},
    {"gs_unregister",
     "UPDATE game_servers SET heartbeat = 'epoch', players = 0 "
     "WHERE id = $1::bigint AND instance = $2"},
    // A join counts once: as its ticket until the server's player count can show
    // it (tickets admitted after the heartbeat that carried the count, or never
    // admitted and issued lately), then in that count.
    {"gs_live",
     "SELECT id, address, port, players, capacity, load FROM ("
     "  SELECT g.id, g.address, g.port, g.players, g.capacity, g.players + "
     "    (SELECT COUNT(*) FROM tickets t WHERE t.game_server = g.id "
     "     AND t.issued > clock_timestamp() - make_interval(secs => $2::float8) "
     "     AND (t.admitted IS NULL OR t.admitted > g.heartbeat)) AS load, "
     "    MIN(g.id) OVER (PARTITION BY g.port) AS port_owner "
     "  FROM game_servers g "
     "  WHERE g.heartbeat > clock_timestamp() - make_interval(secs => $1::float8)) live "
     "WHERE id = port_owner "
     "ORDER BY load::float8 / GREATEST(capacity, 1), id"},
    {"gs_totals",
     "SELECT COALESCE(SUM(players), 0), COALESCE(SUM(capacity), 0), COUNT(*), "
     "  MIN(props_checksum), MAX(props_checksum) FROM game_servers "
     "WHERE heartbeat > clock_timestamp() - make_interval(secs => $1::float8)"},
    // An account holds one ticket: a new join replaces the older ticket, which the
    // game server holding it then finds gone at its next recheck.
    {"tk_store",
     "INSERT INTO tickets (ticket, account_id, player_id, name, faction, spawn_x, spawn_y, "
     "  spawn_z, spawn_yaw, game_server, issued, expires) "
     "VALUES ($1::bigint, $2::bigint, $3::bigint, $4, $5::smallint, $6::real, $7::real, "
     "  $8::real, $9::real, $10::bigint, clock_timestamp(), "
     "  clock_timestamp() + make_interval(secs => $11::float8)) "
     "ON CONFLICT (account_id) DO UPDATE SET ticket = EXCLUDED.ticket, "
     "  player_id = EXCLUDED.player_id, name = EXCLUDED.name, faction = EXCLUDED.faction, "
     "  spawn_x = EXCLUDED.spawn_x, spawn_y = EXCLUDED.spawn_y, spawn_z = EXCLUDED.spawn_z, "
     "  spawn_yaw = EXCLUDED.spawn_yaw, game_server = EXCLUDED.game_server, "
     "  issued = EXCLUDED.issued, expires = EXCLUDED.expires"},
    {"tk_lookup",
     "SELECT ticket, account_id, player_id, name, faction, spawn_x, spawn_y, spawn_z, spawn_yaw "
     "FROM tickets WHERE ticket = ANY($1::bigint[]) AND game_server = $2::bigint "
     "AND expires > clock_timestamp()"},
    {"tk_confirm",
     "UPDATE tickets SET expires = clock_timestamp() + make_interval(secs => $3::float8), "
     "  admitted = COALESCE(admitted, clock_timestamp()) "
     "WHERE ticket = ANY($1::bigint[]) AND game_server = $2::bigint RETURNING ticket"},
    {"tk_revoke", "DELETE FROM tickets WHERE ticket = ANY($1::bigint[])"},
    {"tk_purge", "DELETE FROM tickets WHERE expires < clock_timestamp()"},
};
constexpr size_t kConnections = 3;
constexpr double kUnregisterSeconds = 1.0;  // a stop waits no longer on the database

// Tickets are unsigned 64-bit on the wire and signed BIGINT in the table: the
// same 64 bits either way.
std::string ticketText(uint64_t t) {
  return std::to_string(static_cast<int64_t>(t));
}

uint64_t ticketFrom(const PgResult& r, int row, int col) {
  return static_cast<uint64_t>(r.integer(row, col));
}

// A bound array parameter in PostgreSQL's text form: {1,-2,3}.
std::string arrayText(const std::vector<uint64_t>& tickets) {
  std::string s = "{";
  for (size_t i = 0; i < tickets.size(); ++i) {
    if (i) s += ',';
    s += ticketText(tickets[i]);
  }
  return s + "}";
}

std::string floatText(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));  // round-trips a float exactly
  return buf;
}

std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

}  // namespace

bool Registry::open(const std::string& url, const std::string& tag, std::string& error) {
  return pg_.open(url, kStatements, kConnections, tag, error);
}

void Registry::close() {
  pg_.close();
}

Assignment Registry::assign(GameServerEntry& out) {
  PgResult r = pg_.exec("gs_live", {secondsText(kStaleSeconds), secondsText(kRecentTicketSeconds)});
  if (!r.ok) return Assignment::Error;
  if (r.rows() == 0) return Assignment::NoServer;
  for (int i = 0; i < r.rows(); ++i) {
    const int64_t load = r.integer(i, 5);
    const int64_t capacity = r.integer(i, 4);
    if (load >= capacity) continue;  // ordered by fullness: the rest are no better
    out.id = r.integer(i, 0);
    out.address = r.text(i, 1);
    const int64_t port = r.integer(i, 2);
    out.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    out.players = static_cast<uint32_t>(r.integer(i, 3));
    out.capacity = static_cast<uint32_t>(capacity);
    if (out.port == 0) continue;
    return Assignment::Ok;
  }
  return Assignment::Full;
}

bool Registry::storeTicket(const TicketInfo& t, int64_t server) {
  PgResult r = pg_.exec(
      "tk_store",
      {ticketText(t.ticket), std::to_string(t.accountId), std::to_string(t.playerId), t.name,
       std::to_string(t.faction), floatText(t.spawnX), floatText(t.spawnY), floatText(t.spawnZ),
       floatText(t.spawnYaw), std::to_string(server), secondsText(kTicketLifetime)});
  return r.ok;
}

bool Registry::liveTotals(LiveTotals& out) {
  PgResult r = pg_.exec("gs_totals", {secondsText(kStaleSeconds)});
  if (!r.ok || r.rows() != 1) return false;
  out.players = static_cast<uint32_t>(r.integer(0, 0));
  out.capacity = static_cast<uint32_t>(r.integer(0, 1));
  out.servers = static_cast<uint32_t>(r.integer(0, 2));
  out.propsChecksum = static_cast<uint64_t>(r.integer(0, 3));
  out.propsAgree = r.integer(0, 3) == r.integer(0, 4);
  return true;
}

void Registry::purgeExpired() {
  pg_.exec("tk_purge", {});
}

bool Registry::heartbeat(const std::string& instance, const GameServerEntry& self, int64_t& id,
                         bool& conflict, bool takeOver) {
  conflict = false;
  PgResult r = pg_.exec(
      "gs_heartbeat",
      {self.address, std::to_string(self.port), instance, std::to_string(self.players),
       std::to_string(self.capacity), secondsText(kStaleSeconds),
       std::to_string(static_cast<int64_t>(self.propsChecksum)), takeOver ? "true" : "false"});
  if (!r.ok) return false;
  if (r.rows() != 1) {
    conflict = true;
    return false;
  }
  const int64_t mine = r.integer(0, 0);
  // Two servers that registered the same port at once both see the earlier one.
  PgResult owner =
      pg_.exec("gs_port_owner", {std::to_string(self.port), secondsText(kStaleSeconds)});
  if (!owner.ok) return false;
  if (owner.rows() == 1 && !owner.isNull(0, 0) && owner.integer(0, 0) != mine) {
    pg_.exec("gs_unregister", {std::to_string(mine), instance});
    conflict = true;
    return false;
  }
  id = mine;
  return true;
}

void Registry::unregister(int64_t id, const std::string& instance) {
  pg_.exec("gs_unregister", {std::to_string(id), instance}, kUnregisterSeconds);
}

void Registry::resume() {
  pg_.resume();
}

void Registry::abandon() {
  pg_.abandon();
}

std::optional<std::vector<TicketInfo>> Registry::lookup(const std::vector<uint64_t>& tickets,
                                                        int64_t server) {
  PgResult r = pg_.exec("tk_lookup", {arrayText(tickets), std::to_string(server)});
  if (!r.ok) return std::nullopt;
  std::vector<TicketInfo> out;
  for (int i = 0; i < r.rows(); ++i) {
    TicketInfo t;
    t.ticket = ticketFrom(r, i, 0);
    t.accountId = r.integer(i, 1);
    t.playerId = static_cast<uint32_t>(r.integer(i, 2));
    t.name = r.text(i, 3);
    const int64_t f = r.integer(i, 4);
    t.faction = f >= 1 && f <= 3 ? static_cast<uint8_t>(f) : 0;
    t.spawnX = static_cast<float>(r.real(i, 5));
    t.spawnY = static_cast<float>(r.real(i, 6));
    t.spawnZ = static_cast<float>(r.real(i, 7));
    t.spawnYaw = static_cast<float>(r.real(i, 8));
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<uint64_t>> Registry::confirm(const std::vector<uint64_t>& tickets,
                                                       int64_t server) {
  PgResult r = pg_.exec("tk_confirm",
                        {arrayText(tickets), std::to_string(server), secondsText(kTicketLifetime)});
  if (!r.ok) return std::nullopt;
  std::vector<uint64_t> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(ticketFrom(r, i, 0));
  return out;
}

bool Registry::revoke(const std::vector<uint64_t>& tickets) {
  return pg_.exec("tk_revoke", {arrayText(tickets)}).ok;
}

RegistryLink::RegistryLink(Registry& registry, Tickets& tickets, ServerStatus& status)
    : registry_(registry), tickets_(tickets), status_(status) {}

RegistryLink::~RegistryLink() {
  stop();
}

bool RegistryLink::start(const std::string& publicAddress, uint16_t port, std::string& error) {
  unsigned char raw[12];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  instance_ = hex;
  self_.address = publicAddress;
  self_.port = port;
  self_.capacity = status_.maxPlayers.load();
  self_.propsChecksum = status_.propsChecksum.load();
  bool conflict = false;
  // The port is bound: a row of this address and port is a crashed predecessor's.
  if (!registry_.heartbeat(instance_, self_, id_, conflict, true)) {
    error = conflict ? "another live game server is registered on port " + std::to_string(port)
                     : "cannot register in the database";
    return false;
  }
  std::printf("[server] registry: game server %lld at %s:%u\n", static_cast<long long>(id_),
              publicAddress.c_str(), unsigned(port));
  tickets_.setBacked(true);
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void RegistryLink::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
  }
  // A call in flight on a database that does not answer must not hold the stop.
  registry_.abandon();
  cv_.notify_all();
  thread_.join();
  registry_.resume();
  registry_.unregister(id_, instance_);
  std::printf("[server] registry: game server %lld unregistered\n", static_cast<long long>(id_));
}

void RegistryLink::beat(bool log) {
  self_.players = status_.onlinePlayers.load();
  self_.capacity = status_.maxPlayers.load();
  self_.propsChecksum = status_.propsChecksum.load();
  int64_t id = id_;
  bool conflict = false;
  const bool ok = registry_.heartbeat(instance_, self_, id, conflict);
  if (ok) id_ = id;
  if (ok != registered_ && log) {
    if (ok)
      std::printf("[server] registry: heartbeat restored\n");
    else if (conflict)
      std::printf("[server] registry: another live game server holds port %u\n",
                  unsigned(self_.port));
    else
      std::printf("[server] registry: heartbeat failed; no new players until it succeeds\n");
  }
  registered_ = ok;
}

void RegistryLink::serveLookups() {
  // Revoked tickets stay barred here until the database has deleted them too.
  std::vector<uint64_t> revoked = tickets_.takeRevoked();
  for (size_t i = 0; i < revoked.size(); i += kLookupBatch) {
    std::vector<uint64_t> batch(
        revoked.begin() + static_cast<std::ptrdiff_t>(i),
        revoked.begin() + static_cast<std::ptrdiff_t>(std::min(revoked.size(), i + kLookupBatch)));
    if (!registry_.revoke(batch)) break;  // tried again next round
    tickets_.revokedDeleted(batch);
  }
  std::vector<uint64_t> wanted = tickets_.takeLookups();
  for (size_t i = 0; i < wanted.size(); i += kLookupBatch) {
    std::vector<uint64_t> batch(
        wanted.begin() + static_cast<std::ptrdiff_t>(i),
        wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), i + kLookupBatch)));
    auto found = registry_.lookup(batch, id_);
    if (!found) return;  // the database is away: the clients ask again with their next frame
    for (const TicketInfo& t : *found) {
      tickets_.issue(t);
      std::erase(batch, t.ticket);
    }
    tickets_.noteUnknown(batch);
  }
}

void RegistryLink::recheck() {
  std::vector<uint64_t> held = tickets_.all();
  if (held.empty()) return;
  auto alive = registry_.confirm(held, id_);
  if (!alive) return;  // unknown now: keep everyone playing until the database answers
  for (uint64_t t : held)
    if (std::find(alive->begin(), alive->end(), t) == alive->end()) tickets_.forget(t);
}

void RegistryLink::run() {
  auto nextBeat = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(kHeartbeatSeconds));
  auto nextRecheck = nextBeat;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, kLinkPoll, [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    serveLookups();
    const auto now = Clock::now();
    // The recheck marks the tickets in play admitted, and the heartbeat right
    // after it carries a player count that includes them: in that order a join
    // is counted as a ticket or as a player, never as both.
    if (now >= nextRecheck) {
      recheck();
      nextRecheck = now + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(kTicketConfirmSeconds));
    }
    if (now >= nextBeat) {
      beat(true);
      nextBeat = now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(kHeartbeatSeconds));
    }
    lock.lock();
  }
}

}  // namespace vrel::server
