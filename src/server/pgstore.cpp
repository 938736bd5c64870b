#include "pgstore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vrel::server {
namespace {

constexpr auto kAbortCheck = std::chrono::milliseconds(50);  // how soon an interrupt is seen

// Settings of every connection. The client-side deadline of each call is what
// bounds a caller's wait; these make the server's side end too: a statement
// that runs long, and one whose client has gone (a call past its deadline
// closes its connection rather than waiting for it). A value given in the
// address itself overrides these.
struct Setting {
  const char* key;
  const char* value;
};
constexpr Setting kConnectSettings[] = {
    {"keepalives", "1"},           // notice a peer that vanished without a word
    {"keepalives_idle", "5"},      // s
    {"keepalives_interval", "2"},  // s
    {"keepalives_count", "2"},
    {"tcp_user_timeout", "5000"},  // ms unacknowledged data may wait
    {"options", "-c statement_timeout=5000 -c client_connection_check_interval=1000"},  // ms
    {"application_name", "vrel_server"},
};

// The schema, one step per version. A step is applied once, in order, inside the
// transaction that records its number; never edit a step that has shipped, add one.
const char* const kMigrations[] = {
    // 1: accounts, the game servers' registry with heartbeats, and issued tickets.
    "CREATE TABLE accounts ("
    "  id BIGSERIAL PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  name_key TEXT NOT NULL UNIQUE,"  // lower-cased name: unique regardless of case
    "  pwhash TEXT NOT NULL,"
    "  faction SMALLINT NOT NULL DEFAULT 0,"
    "  banned SMALLINT NOT NULL DEFAULT 0,"
    "  created BIGINT NOT NULL);"
    "CREATE TABLE game_servers ("
    "  id BIGSERIAL PRIMARY KEY,"
    "  address TEXT NOT NULL,"
    "  port INTEGER NOT NULL,"
    "  instance TEXT NOT NULL,"  // random per process: two live processes cannot share a row
    "  players INTEGER NOT NULL DEFAULT 0,"
    "  capacity INTEGER NOT NULL DEFAULT 0,"
    "  heartbeat TIMESTAMPTZ NOT NULL,"
    "  UNIQUE (address, port));"
    "CREATE TABLE tickets ("
    "  ticket BIGINT PRIMARY KEY,"
    "  account_id BIGINT NOT NULL UNIQUE REFERENCES accounts (id) ON DELETE CASCADE,"
    "  player_id BIGINT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  faction SMALLINT NOT NULL,"
    "  spawn_x REAL NOT NULL, spawn_y REAL NOT NULL, spawn_z REAL NOT NULL,"
    "  spawn_yaw REAL NOT NULL,"
    "  game_server BIGINT NOT NULL REFERENCES game_servers (id) ON DELETE CASCADE,"
    "  issued TIMESTAMPTZ NOT NULL,"
    "  expires TIMESTAMPTZ NOT NULL);"
    "CREATE INDEX tickets_by_server ON tickets (game_server, issued);",
    // 2: when a game server first confirmed a ticket in play (so that a join
    // counts once: as a ticket until its server's player count can show it),
    // and the checksum of the prop layout each game server plays on.
    "ALTER TABLE tickets ADD COLUMN admitted TIMESTAMPTZ;"
    "ALTER TABLE game_servers ADD COLUMN props_checksum BIGINT NOT NULL DEFAULT 0;",
};
constexpr int kSchemaVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::chrono::steady_clock::time_point deadlineIn(double seconds) {
  using Clock = std::chrono::steady_clock;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

bool isPostgresUrl(std::string_view where) {
  return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

struct PgPool::Conn {
  ~Conn() {
    if (c) PQfinish(c);
  }
  PGconn* c = nullptr;
  bool fresh = true;        // not yet used: a failure on it is not a stale connection
  uint64_t generation = 0;  // the pool's generation when it was made
};

int PgResult::rows() const {
  return res ? PQntuples(res.get()) : 0;
}

bool PgResult::isNull(int row, int col) const {
  return !res || row >= rows() || col >= PQnfields(res.get()) || PQgetisnull(res.get(), row, col);
}

std::string PgResult::text(int row, int col) const {
  if (isNull(row, col)) return {};
  return std::string(PQgetvalue(res.get(), row, col),
                     static_cast<size_t>(PQgetlength(res.get(), row, col)));
}

int64_t PgResult::integer(int row, int col) const {
  if (isNull(row, col)) return 0;
  return std::strtoll(PQgetvalue(res.get(), row, col), nullptr, 10);
}

double PgResult::real(int row, int col) const {
  if (isNull(row, col)) return 0.0;
  return std::strtod(PQgetvalue(res.get(), row, col), nullptr);
}

int64_t PgResult::affected() const {
  if (!res) return 0;
  return std::strtoll(PQcmdTuples(res.get()), nullptr, 10);
}

PgPool::PgPool() = default;

PgPool::~PgPool() {
  close();
}

bool PgPool::open(const std::string& url, std::vector<PgStatement> statements,
                  size_t maxConnections, const std::string& tag, std::string& error) {
  close();
  url_ = url;
  tag_ = tag;
  statements_ = std::move(statements);
  max_ = maxConnections < 1 ? 1 : maxConnections;
  abandoned_ = false;
  const Clock::time_point deadline = deadlineIn(kPgCallSeconds);
  const uint64_t epoch = interrupts_.load();
  std::unique_ptr<Conn> first = connect(deadline, epoch, error, false);
  if (!first) return false;
  // One deadline for each step of opening: a database that hangs fails start-up.
  if (!migrate(first->c, deadlineIn(kPgCallSeconds), error) ||
      !prepare(*first, deadlineIn(kPgCallSeconds), epoch, error))
    return false;
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  down_ = false;
  total_ = 1;
  idle_.push_back(std::move(first));
  return true;
}

void PgPool::close() {
  std::unique_lock<std::mutex> lock(mu_);
  open_ = false;
  cv_.notify_all();
  // Connections lent out come back through release, which finishes them once closed.
  idle_.clear();
  total_ = 0;
}

bool PgPool::isOpen() const {
  return open_;
}

void PgPool::abandon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    ++interrupts_;
  }
  cv_.notify_all();
}

void PgPool::resume() {
  abandoned_ = false;
}

bool PgPool::interrupted(uint64_t epoch) const {
  return abandoned_.load() || interrupts_.load() != epoch;
}

bool PgPool::waitFor(int fd, short events, Clock::time_point deadline, uint64_t epoch,
                     std::string& error) const {
  for (;;) {
    if (interrupted(epoch)) {
      error = "database call interrupted";
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      error = "the database did not answer in time";
      return false;
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kAbortCheck).count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      error = "waiting for the database failed";
      return false;
    }
  }
}

template <typename Send>
PGresult* PgPool::roundTrip(PGconn* c, Send send, Clock::time_point deadline, uint64_t epoch,
                            std::string& error) {
  if (!send()) {
    error = trimmed(PQerrorMessage(c));
    return nullptr;
  }
  const int fd = PQsocket(c);
  for (;;) {  // the request may not fit the socket's buffer at once
    const int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) {
      error = trimmed(PQerrorMessage(c));
      return nullptr;
    }
    if (!waitFor(fd, POLLIN | POLLOUT, deadline, epoch, error)) return nullptr;
    if (!PQconsumeInput(c)) {
      error = trimmed(PQerrorMessage(c));
      return nullptr;
    }
  }
  // Every result of the request is read; the first failure (or else the last
  // result) is the answer.
  PGresult* answer = nullptr;
  for (;;) {
    while (PQisBusy(c)) {
      if (!waitFor(fd, POLLIN, deadline, epoch, error)) {
        PQclear(answer);
        return nullptr;
      }
      if (!PQconsumeInput(c)) {
        error = trimmed(PQerrorMessage(c));
        PQclear(answer);
        return nullptr;
      }
    }
    PGresult* r = PQgetResult(c);
    if (!r) break;
    if (answer && PQresultStatus(answer) != PGRES_COMMAND_OK &&
        PQresultStatus(answer) != PGRES_TUPLES_OK) {
      PQclear(r);
    } else {
      PQclear(answer);
      answer = r;
    }
  }
  if (!answer) error = trimmed(PQerrorMessage(c));
  return answer;
}

bool PgPool::command(PGconn* c, const char* sql, Clock::time_point deadline, uint64_t epoch,
                     std::string& error) {
  PGresult* r = roundTrip(
      c, [&] { return PQsendQuery(c, sql) == 1; }, deadline, epoch, error);
  if (!r) return false;
  const ExecStatusType st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) error = trimmed(PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// Brings the schema to kSchemaVersion. Several servers may start at once: the
// advisory lock lets one migrate while the others wait, then find nothing to do.
bool PgPool::migrate(PGconn* c, Clock::time_point deadline, std::string& error) {
  const uint64_t epoch = interrupts_.load();
  if (!command(c, "BEGIN", deadline, epoch, error)) return false;
  auto fail = [&] {
    std::string ignored;
    command(c, "ROLLBACK", deadline, epoch, ignored);
    return false;
  };
  if (!command(c, "SELECT pg_advisory_xact_lock(7665726)", deadline, epoch, error) ||
      !command(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", deadline,
               epoch, error))
    return fail();
  PGresult* r = roundTrip(
      c, [&] { return PQsendQuery(c, "SELECT COALESCE(MAX(version), 0) FROM schema_version"); },
      deadline, epoch, error);
  if (!r) return fail();
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
    error = trimmed(PQresultErrorMessage(r));
    PQclear(r);
    return fail();
  }
  int version = std::atoi(PQgetvalue(r, 0, 0));
  PQclear(r);
  if (version > kSchemaVersion) {
    error = "the database has schema version " + std::to_string(version) + ", newer than this " +
            "server's " + std::to_string(kSchemaVersion);
    return fail();
  }
  for (int v = version; v < kSchemaVersion; ++v)
    if (!command(c, kMigrations[v], deadline, epoch, error)) return fail();
  if (version < kSchemaVersion) {
    std::string record = "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                         std::to_string(kSchemaVersion) + ")";
    if (!command(c, record.c_str(), deadline, epoch, error)) return fail();
  }
  if (!command(c, "COMMIT", deadline, epoch, error)) return fail();
  if (version < kSchemaVersion)
    std::printf("[server] database: schema version %d -> %d\n", version, kSchemaVersion);
  return true;
}

std::unique_ptr<PgPool::Conn> PgPool::connect(Clock::time_point deadline, uint64_t epoch,
                                              std::string& error, bool prepared) {
  std::vector<const char*> keys, values;
  for (const Setting& s : kConnectSettings) {
    keys.push_back(s.key);
    values.push_back(s.value);
  }
  // The address comes last so that whatever it sets overrides the defaults above.
  keys.push_back("dbname");
  values.push_back(url_.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto conn = std::make_unique<Conn>();
  conn->c = PQconnectStartParams(keys.data(), values.data(), 1);
  if (!conn->c || PQstatus(conn->c) == CONNECTION_BAD) {
    error = conn->c ? trimmed(PQerrorMessage(conn->c)) : "out of memory";
    return nullptr;
  }
  // Connecting step by step, so that the deadline and interrupts hold here too.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      error = trimmed(PQerrorMessage(conn->c));
      return nullptr;
    }
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!waitFor(PQsocket(conn->c), events, deadline, epoch, error)) return nullptr;
    st = PQconnectPoll(conn->c);
  }
  if (PQsetnonblocking(conn->c, 1) != 0) {
    error = trimmed(PQerrorMessage(conn->c));
    return nullptr;
  }
  // The server's notices ("already exists, skipping") are not for the operator.
  PQsetNoticeProcessor(
      conn->c, [](void*, const char*) {}, nullptr);
  if (prepared && !prepare(*conn, deadline, epoch, error)) return nullptr;
  return conn;
}

bool PgPool::prepare(Conn& conn, Clock::time_point deadline, uint64_t epoch, std::string& error) {
  for (const PgStatement& s : statements_) {
    PGresult* r = roundTrip(
        conn.c, [&] { return PQsendPrepare(conn.c, s.name, s.sql, 0, nullptr) == 1; }, deadline,
        epoch, error);
    if (!r) return false;
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) error = std::string("preparing ") + s.name + ": " + trimmed(PQresultErrorMessage(r));
    PQclear(r);
    if (!ok) return false;
  }
  return true;
}

void PgPool::dropIdle() {
  std::vector<std::unique_ptr<Conn>> stale;  // finished on return, outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    stale.swap(idle_);
    total_ -= std::min(total_, stale.size());
  }
  cv_.notify_all();
}

std::unique_ptr<PgPool::Conn> PgPool::acquire(bool fresh, Clock::time_point deadline,
                                              uint64_t epoch, std::string& error) {
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    bool got = cv_.wait_until(lock, deadline, [&] {
      return !open_ || interrupted(epoch) || (!fresh && !idle_.empty()) || total_ < max_;
    });
    if (!open_) {
      error = "database closed";
      return nullptr;
    }
    if (interrupted(epoch)) {
      error = "database call interrupted";
      return nullptr;
    }
    if (!got) {
      error = "every database connection is busy";
      return nullptr;
    }
    if (!fresh && !idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++total_;  // reserve the slot; connecting happens outside the lock
    generation = generation_;
  }
  std::unique_ptr<Conn> c = connect(deadline, epoch, error);
  if (c) {
    c->generation = generation;
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    --total_;
    cv_.notify_one();
  }
  return c;
}

void PgPool::release(std::unique_ptr<Conn> c) {
  std::unique_ptr<Conn> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (c && open_ && !abandoned_ && c->generation == generation_ &&
        PQstatus(c->c) == CONNECTION_OK && PQtransactionStatus(c->c) == PQTRANS_IDLE) {
      c->fresh = false;
      idle_.push_back(std::move(c));
    } else {
      // Broken, made before a breakage, or left mid-answer by a deadline: closed;
      // the next caller connects anew.
      dropped = std::move(c);
      if (total_ > 0) --total_;
    }
  }
  cv_.notify_one();
}

void PgPool::noteState(bool up, const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (up == !down_) return;
  down_ = !up;
  if (up)
    std::printf("[server] database (%s): reachable again\n", tag_.c_str());
  else
    std::printf("[server] database (%s): unreachable: %s\n", tag_.c_str(), why.c_str());
}

PgResult PgPool::exec(const char* name, const std::vector<std::string>& params,
                      double deadlineSeconds) {
  PgResult out;
  const Clock::time_point deadline = deadlineIn(deadlineSeconds);
  const uint64_t epoch = interrupts_.load();
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  // A connection idle across a database restart fails its first use, and so do
  // all the others that were idle then: they are dropped together, and the call
  // is tried once more on a connection made for it.
  bool fresh = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.unanswered = true;
    std::unique_ptr<Conn> conn = acquire(fresh, deadline, epoch, out.error);
    if (!conn) {
      if (out.error != "database closed" && !interrupted(epoch)) noteState(false, out.error);
      return out;
    }
    const bool used = !conn->fresh;
    PGresult* r = roundTrip(
        conn->c,
        [&] {
          return PQsendQueryPrepared(conn->c, name, static_cast<int>(values.size()), values.data(),
                                     nullptr, nullptr, 0) == 1;
        },
        deadline, epoch, out.error);
    if (!r) {
      // No answer in time: the connection is closed, which also ends the
      // statement on the server once it notices its client gone.
      const bool broken = PQstatus(conn->c) != CONNECTION_OK;
      PQfinish(conn->c);
      conn->c = nullptr;
      release(std::move(conn));
      if (broken) dropIdle();
      if (broken && used && attempt == 0 && !interrupted(epoch)) {
        fresh = true;
        continue;
      }
      if (!interrupted(epoch)) noteState(false, out.error);
      return out;
    }
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      out.ok = true;
      out.unanswered = false;
      out.res.reset(r, PQclear);
      release(std::move(conn));
      noteState(true, {});
      return out;
    }
    out.error = trimmed(PQresultErrorMessage(r));
    if (const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE)) out.state = code;
    PQclear(r);
    const bool broken = PQstatus(conn->c) != CONNECTION_OK;
    release(std::move(conn));
    if (!broken) {
      out.unanswered = false;
      return out;  // the statement failed, the connection is fine
    }
    dropIdle();
    if (!used || attempt == 1) {
      noteState(false, out.error);
      return out;
    }
    fresh = true;
  }
  return out;
}

}  // namespace vrel::server
