#include "pgstore.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vrel::server {
namespace {

constexpr auto kAcquireWait = std::chrono::seconds(5);  // all connections lent out this long: fail

// Bounds on every call, so that a vanished database fails a call rather than
// hanging it. A value given in the address itself overrides these.
struct Setting {
  const char* key;
  const char* value;
};
constexpr Setting kConnectSettings[] = {
    {"connect_timeout", "3"},      // s to establish a connection
    {"keepalives", "1"},           // notice a peer that vanished without a word
    {"keepalives_idle", "5"},      // s
    {"keepalives_interval", "2"},  // s
    {"keepalives_count", "2"},
    {"tcp_user_timeout", "5000"},              // ms unacknowledged data may wait
    {"options", "-c statement_timeout=5000"},  // ms one statement may run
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
};
constexpr int kSchemaVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

bool command(PGconn* c, const char* sql, std::string& error) {
  PGresult* r = PQexec(c, sql);
  ExecStatusType st = PQresultStatus(r);
  bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) error = PQresultErrorMessage(r);
  PQclear(r);
  return ok;
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Brings the schema to kSchemaVersion. Several servers may start at once: the
// advisory lock lets one migrate while the others wait, then find nothing to do.
bool migrate(PGconn* c, std::string& error) {
  if (!command(c, "BEGIN", error)) return false;
  auto fail = [&] {
    std::string ignored;
    command(c, "ROLLBACK", ignored);
    return false;
  };
  if (!command(c, "SELECT pg_advisory_xact_lock(7665726)", error) ||
      !command(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error))
    return fail();
  PGresult* r = PQexec(c, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
    error = PQresultErrorMessage(r);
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
    if (!command(c, kMigrations[v], error)) return fail();
  if (version < kSchemaVersion) {
    std::string record = "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                         std::to_string(kSchemaVersion) + ")";
    if (!command(c, record.c_str(), error)) return fail();
  }
  if (!command(c, "COMMIT", error)) return fail();
  if (version < kSchemaVersion)
    std::printf("[server] database: schema version %d -> %d\n", version, kSchemaVersion);
  return true;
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
  bool fresh = true;  // not yet used: a failure on it is not a stale connection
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
  std::unique_ptr<Conn> first = connect(error, false);
  if (!first) return false;
  if (!migrate(first->c, error) || !prepare(*first, error)) return false;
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

std::unique_ptr<PgPool::Conn> PgPool::connect(std::string& error, bool prepared) {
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
  conn->c = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn->c || PQstatus(conn->c) != CONNECTION_OK) {
    error = conn->c ? trimmed(PQerrorMessage(conn->c)) : "out of memory";
    return nullptr;
  }
  // The server's notices ("already exists, skipping") are not for the operator.
  PQsetNoticeProcessor(
      conn->c, [](void*, const char*) {}, nullptr);
  if (prepared && !prepare(*conn, error)) return nullptr;
  return conn;
}

bool PgPool::prepare(Conn& conn, std::string& error) {
  for (const PgStatement& s : statements_) {
    PGresult* r = PQprepare(conn.c, s.name, s.sql, 0, nullptr);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) error = std::string("preparing ") + s.name + ": " + trimmed(PQresultErrorMessage(r));
    PQclear(r);
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<PgPool::Conn> PgPool::acquire(std::string& error) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    bool got = cv_.wait_for(lock, kAcquireWait,
                            [this] { return !open_ || !idle_.empty() || total_ < max_; });
    if (!open_) {
      error = "database closed";
      return nullptr;
    }
    if (!got) {
      error = "every database connection is busy";
      return nullptr;
    }
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++total_;  // reserve the slot; connecting happens outside the lock
  }
  std::unique_ptr<Conn> c = connect(error);
  if (!c) {
    std::lock_guard<std::mutex> lock(mu_);
    --total_;
    cv_.notify_one();
  }
  return c;
}

void PgPool::release(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (c && open_ && PQstatus(c->c) == CONNECTION_OK) {
    c->fresh = false;
    idle_.push_back(std::move(c));
  } else if (total_ > 0) {
    --total_;  // a broken connection is dropped; the next caller connects anew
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

PgResult PgPool::exec(const char* name, const std::vector<std::string>& params) {
  PgResult out;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  // A connection idle across a database restart fails its first use; one retry on
  // a new connection hides that from the caller.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Conn> conn = acquire(out.error);
    if (!conn) {
      if (out.error != "database closed") noteState(false, out.error);
      return out;
    }
    const bool stale = !conn->fresh;
    PGresult* r = PQexecPrepared(conn->c, name, static_cast<int>(values.size()), values.data(),
                                 nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      out.ok = true;
      out.res.reset(r, PQclear);
      release(std::move(conn));
      noteState(true, {});
      return out;
    }
    out.error = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn->c));
    if (const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr) out.state = code;
    PQclear(r);
    const bool broken = PQstatus(conn->c) != CONNECTION_OK;
    release(std::move(conn));
    if (!broken) return out;  // the statement failed, the connection is fine
    if (!stale || attempt == 1) {
      noteState(false, out.error);
      return out;
    }
  }
  return out;
}

}  // namespace vrel::server
