/*
 * Keeps lobby accounts either in an SQLite file or in a PostgreSQL pool, chosen by open(); each
 * public method checks pg_ and runs the same statement on whichever store is set. open() must
 * succeed first: before it, or after close(), the SQLite branches find no handle and answer
 * SERVER_ERROR, nullopt, false or 0. Every use of the SQLite handle is serialised by mu_, and
 * create() takes that lock twice, once to check the name and once to insert, so the Argon2id hash
 * between them runs unlocked. verify() always runs exactly one hash check, using a dummy hash made
 * in open() when the name is unknown.
 */
#include "accounts.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdio>

#include "pgstore.h"
#include "text.h"

namespace vrel::server {
namespace {

// crypto_pwhash_str's algorithm is the library default; make sure that is Argon2id.
static_assert(crypto_pwhash_ALG_DEFAULT == crypto_pwhash_ALG_ARGON2ID13);

// One prepared statement, finalised on scope exit. Every value from outside is
// bound as a parameter, never spliced into SQL text.
class Stmt {
 public:
  // A failed prepare leaves st_ null, so ok() reports it and callers return before binding or
  // stepping; finalising a null statement is a no-op in SQLite.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  void bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point into a temporary such as
    // nameKey's result that is gone before step(). The explicit length means the text need not end
    // in a NUL.
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  int step() { return sqlite3_step(st_); }
  int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    // A NULL column becomes an empty string, which verify() treats as "no stored hash".
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Names are ASCII by construction, so lower-casing byte by byte is the case fold.
std::string nameKey(std::string_view name) {
  return lowerAscii(std::string(name));
}

// Runs one or more semicolon-separated statements with no row callback. On failure it copies
// SQLite's message into error, or a generic one when there is none, and frees the original.
bool execAll(sqlite3* db, const char* sql, std::string& error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  error = msg ? msg : "sqlite error";
  sqlite3_free(msg);
  return false;
}

// The SQLite schema, one step per version (kept in PRAGMA user_version). The
// first step also adopts files made before versions were recorded.
const char* const kSqliteMigrations[] = {
    "CREATE TABLE IF NOT EXISTS accounts ("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  name_key TEXT NOT NULL UNIQUE,"
    "  pwhash TEXT NOT NULL,"
    "  faction INTEGER NOT NULL DEFAULT 0,"
    "  banned INTEGER NOT NULL DEFAULT 0,"
    "  created INTEGER NOT NULL)",
};
// The number of migration steps is the target schema version; with one entry that is version 1.
constexpr int kSqliteVersion = static_cast<int>(sizeof kSqliteMigrations / sizeof(char*));

// Reading user_version, applying the steps and recording the new version all happen inside BEGIN
// IMMEDIATE, so they commit together and two processes cannot migrate at once. A file at version 0
// runs step 0 and records 1. A file at 1 runs no step but still records 1 and commits. A file at 2
// is refused and rolled back.
bool migrateSqlite(sqlite3* db, std::string& error) {
  if (!execAll(db, "BEGIN IMMEDIATE", error)) return false;
  int version = 0;
  {
    Stmt q(db, "PRAGMA user_version");
    if (q.ok() && q.step() == SQLITE_ROW) version = static_cast<int>(q.integer(0));
  }
  std::string ignored;
  if (version > kSqliteVersion) {
    error = "the database has schema version " + std::to_string(version) + ", newer than this " +
            "server's " + std::to_string(kSqliteVersion);
    execAll(db, "ROLLBACK", ignored);
    return false;
  }
  for (int v = version; v < kSqliteVersion; ++v) {
    if (!execAll(db, kSqliteMigrations[v], error)) {
      execAll(db, "ROLLBACK", ignored);
      return false;
    }
  }
  // PRAGMA takes no bound parameters; the value is our own constant.
  std::string record = "PRAGMA user_version = " + std::to_string(kSqliteVersion);
  // Any failure after BEGIN ends in ROLLBACK, so a half-migrated schema is never committed.
  if (!execAll(db, record.c_str(), error) || !execAll(db, "COMMIT", error)) {
    execAll(db, "ROLLBACK", ignored);
    return false;
  }
  return true;
}

// The same statements for the shared store, prepared on every connection.
const std::vector<PgStatement> kPgStatements = {
    {"acc_taken", "SELECT 1 FROM accounts WHERE name_key = $1"},
    {"acc_insert",
     "INSERT INTO accounts (name, name_key, pwhash, created) VALUES ($1, $2, $3, $4::bigint)"},
    {"acc_by_name", "SELECT id, name, pwhash, faction, banned FROM accounts WHERE name_key = $1"},
    {"acc_by_id", "SELECT id, name, faction, banned FROM accounts WHERE id = $1::bigint"},
    // The faction is written only while still 0, in one statement, so two
    // concurrent choices (even on two lobbies) cannot both win.
    {"acc_lock",
     "UPDATE accounts SET faction = $1::smallint WHERE id = $2::bigint AND faction = 0"},
    {"acc_ban", "UPDATE accounts SET banned = $1::smallint WHERE name_key = $2"},
    {"acc_count", "SELECT COUNT(*) FROM accounts"},
};
constexpr size_t kPgConnections = 4;  // at least the hashing threads plus the lobby's own calls

// Stored values outside 1-3 read as 0, the unlocked state. For example, 4 gives 0.
uint8_t factionFrom(int64_t f) {
  return (f >= 1 && f <= 3) ? static_cast<uint8_t>(f) : 0;
}

}  // namespace

// Length is in bytes and is checked first: "ab" fails on length, "a b" on the space. Only ASCII
// characters pass, which is what lets nameKey fold case byte by byte.
bool validUsername(std::string_view name) {
  if (name.size() < kMinUsername || name.size() > kMaxUsername) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only the byte length is checked, so any content, including non-ASCII or NUL bytes, is accepted.
bool validPassword(std::string_view password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

Accounts::Accounts() = default;

Accounts::~Accounts() {
  close();
}

// Closes any earlier store, so open() may be called again. The dummy hash is made at the same cost
// as real ones, so an unknown name costs as much to verify as a known one. Failing here also
// exposes a memLimit the machine cannot meet before any account is touched.
bool Accounts::open(const std::string& where, HashCost cost, std::string& error) {
  close();
  if (sodium_init() < 0) {
    error = "libsodium failed to initialise";
    return false;
  }
  cost_ = cost;
  char hash[crypto_pwhash_STRBYTES];
  static const char kDummy[] = "not a password of anyone";
  if (crypto_pwhash_str(hash, kDummy, sizeof kDummy - 1, cost_.opsLimit, cost_.memLimit) != 0) {
    error = "password hashing failed (out of memory?)";
    return false;
  }
  if (isPostgresUrl(where)) {
    auto pool = std::make_unique<PgPool>();
    if (!pool->open(where, kPgStatements, kPgConnections, "accounts", error)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    dummyHash_ = hash;
    pg_ = std::move(pool);
    return true;
  }
  const std::string& path = where;
  // FULLMUTEX makes SQLite serialise use of the handle as well. The busy timeout lets a statement
  // wait up to 2000 ms for another process's lock instead of failing at once with SQLITE_BUSY.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "cannot open database";
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  // WAL lets readers go on while a write is in progress.
  if (!execAll(db, "PRAGMA journal_mode=WAL", error) || !migrateSqlite(db, error)) {
    sqlite3_close(db);
    return false;
  }
  dummyHash_ = hash;
  std::lock_guard<std::mutex> lock(mu_);
  db_ = db;
  return true;
}

void Accounts::close() {
  // Holding mu_ keeps any SQLite statement from running while the handle is closed.
  std::lock_guard<std::mutex> lock(mu_);
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
  pg_.reset();
}

bool Accounts::shared() const {
  return pg_ != nullptr;
}

// Steps run in a fixed order: validate, check the name, hash, insert. A bad name is reported
// before a bad password.
wire::AuthStatus Accounts::create(const std::string& name, const std::string& password) {
  if (!validUsername(name)) return wire::AuthStatus::USERNAME_INVALID;
  if (!validPassword(password)) return wire::AuthStatus::PASSWORD_INVALID;
  std::string key = nameKey(name);
  if (pg_) {
    PgResult q = pg_->exec("acc_taken", {key});
    if (!q.ok) return wire::AuthStatus::SERVER_ERROR;
    if (q.rows() > 0) return wire::AuthStatus::USERNAME_TAKEN;
  } else {
    // Cheap early answer before the expensive hash; the UNIQUE constraint below
    // still settles a race between two sign-ups for the same name.
    std::lock_guard<std::mutex> lock(mu_);
    if (!db_) return wire::AuthStatus::SERVER_ERROR;
    Stmt q(db_, "SELECT 1 FROM accounts WHERE name_key = ?1");
    if (!q.ok()) return wire::AuthStatus::SERVER_ERROR;
    q.bind(1, key);
    if (q.step() == SQLITE_ROW) return wire::AuthStatus::USERNAME_TAKEN;
  }
  // No lock is held here; the SQLite insert takes mu_ again below.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), cost_.opsLimit, cost_.memLimit) !=
      0)
    return wire::AuthStatus::SERVER_ERROR;
  // created is whole seconds since the Unix epoch.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (pg_) {
    PgResult ins = pg_->exec("acc_insert", {name, key, hash, std::to_string(now)});
    if (ins.ok) return wire::AuthStatus::OK;
    // A unique violation means another sign-up for the same folded name won the race between the
    // check and the insert.
    return ins.state == kUniqueViolation ? wire::AuthStatus::USERNAME_TAKEN
                                         : wire::AuthStatus::SERVER_ERROR;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return wire::AuthStatus::SERVER_ERROR;
  // If another sign-up took the name after the check, this insert fails on the UNIQUE name_key,
  // and that is reported as USERNAME_TAKEN below.
  Stmt ins(db_, "INSERT INTO accounts (name, name_key, pwhash, created) VALUES (?1, ?2, ?3, ?4)");
  if (!ins.ok()) return wire::AuthStatus::SERVER_ERROR;
  ins.bind(1, name);
  ins.bind(2, key);
  ins.bind(3, std::string_view(hash));
  ins.bind(4, now);
  int rc = ins.step();
  if (rc == SQLITE_DONE) return wire::AuthStatus::OK;
  // Only the name's uniqueness means "taken"; any other failure is ours.
  if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE)
    return wire::AuthStatus::USERNAME_TAKEN;
  return wire::AuthStatus::SERVER_ERROR;
}

// Only the upper password bound is checked up front, so a password shorter than kMinPassword still
// goes through a full hash verify.
wire::AuthStatus Accounts::verify(const std::string& name, const std::string& password,
                                  AccountRow& out) {
  // Malformed input can never match a stored account; answer without hashing.
  if (!validUsername(name) || password.size() > kMaxPassword)
    return wire::AuthStatus::BAD_CREDENTIALS;
  AccountRow row;
  std::string hash;
  if (pg_) {
    PgResult q = pg_->exec("acc_by_name", {nameKey(name)});
    if (!q.ok) return wire::AuthStatus::SERVER_ERROR;
    if (q.rows() > 0) {
      row.id = q.integer(0, 0);
      row.name = q.text(0, 1);
      hash = q.text(0, 2);
      row.faction = factionFrom(q.integer(0, 3));
      row.banned = q.integer(0, 4) != 0;
    }
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    if (!db_) return wire::AuthStatus::SERVER_ERROR;
    Stmt q(db_, "SELECT id, name, pwhash, faction, banned FROM accounts WHERE name_key = ?1");
    if (!q.ok()) return wire::AuthStatus::SERVER_ERROR;
    q.bind(1, nameKey(name));
    int rc = q.step();
    if (rc == SQLITE_ROW) {
      row.id = q.integer(0);
      row.name = q.text(1);
      hash = q.text(2);
      row.faction = factionFrom(q.integer(3));
      row.banned = q.integer(4) != 0;
    } else if (rc != SQLITE_DONE) {
      return wire::AuthStatus::SERVER_ERROR;
    }
  }
  // An empty hash means no row was found; the dummy hash is verified anyway, so an unknown name
  // costs one full verify, like a wrong password.
  bool known = !hash.empty();
  const std::string& against = known ? hash : dummyHash_;
  bool match = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
  if (!known || !match) return wire::AuthStatus::BAD_CREDENTIALS;
  if (row.banned) return wire::AuthStatus::BANNED;
  out = row;
  return wire::AuthStatus::OK;
}

std::optional<AccountRow> Accounts::byId(int64_t id, bool* failed) {
  bool ignored = false;
  // fail refers either to the caller's flag or to a local, so the body can always write it.
  bool& fail = failed ? *failed : ignored;
  fail = false;
  if (pg_) {
    PgResult q = pg_->exec("acc_by_id", {std::to_string(id)});
    fail = !q.ok;
    if (!q.ok || q.rows() == 0) return std::nullopt;
    AccountRow row;
    row.id = q.integer(0, 0);
    row.name = q.text(0, 1);
    row.faction = factionFrom(q.integer(0, 2));
    row.banned = q.integer(0, 3) != 0;
    return row;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Preset to true, so leaving early with no handle or a failed prepare reports a failure. Only
  // ROW or DONE clears it: an absent id gives DONE, which means nullopt with fail false.
  fail = true;
  if (!db_) return std::nullopt;
  Stmt q(db_, "SELECT id, name, faction, banned FROM accounts WHERE id = ?1");
  if (!q.ok()) return std::nullopt;
  q.bind(1, id);
  const int rc = q.step();
  fail = rc != SQLITE_ROW && rc != SQLITE_DONE;
  if (rc != SQLITE_ROW) return std::nullopt;
  AccountRow row;
  row.id = q.integer(0);
  row.name = q.text(1);
  row.faction = factionFrom(q.integer(2));
  row.banned = q.integer(3) != 0;
  return row;
}

bool Accounts::lockFaction(int64_t id, uint8_t faction, bool* failed) {
  bool ignored = false;
  bool& fail = failed ? *failed : ignored;
  fail = false;
  // A faction outside 1-3 returns false with fail still false, since the database was never asked.
  if (faction < 1 || faction > 3) return false;
  if (pg_) {
    PgResult u = pg_->exec("acc_lock", {std::to_string(faction), std::to_string(id)});
    fail = !u.ok;
    return u.ok && u.affected() == 1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  fail = true;
  if (!db_) return false;
  // The faction column is written only while still 0, in one statement, so two
  // concurrent choices cannot both win.
  Stmt u(db_, "UPDATE accounts SET faction = ?1 WHERE id = ?2 AND faction = 0");
  if (!u.ok()) return false;
  u.bind(1, static_cast<int64_t>(faction));
  u.bind(2, id);
  if (u.step() != SQLITE_DONE) return false;
  fail = false;
  // Exactly one changed row means this call set the faction. An account that was already locked,
  // or an unknown id, changes 0 rows and gives false with fail false. mu_ is still held, so no
  // other statement of this class has run on db_ since the update.
  return sqlite3_changes(db_) == 1;
}

// Returns false both for an unknown name and for a database error, without telling the two apart.
// Setting the value an account already has still counts as one changed row.
bool Accounts::setBanned(const std::string& name, bool banned) {
  if (pg_) {
    PgResult u = pg_->exec("acc_ban", {banned ? "1" : "0", nameKey(name)});
    return u.ok && u.affected() == 1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return false;
  Stmt u(db_, "UPDATE accounts SET banned = ?1 WHERE name_key = ?2");
  if (!u.ok()) return false;
  u.bind(1, static_cast<int64_t>(banned ? 1 : 0));
  u.bind(2, nameKey(name));
  return u.step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

void Accounts::abandon() {
  // Takes no lock and does nothing for the SQLite store.
  if (pg_) pg_->abandon();
}

int64_t Accounts::count() {
  if (pg_) {
    PgResult q = pg_->exec("acc_count", {});
    // Returns 0 both for an empty table and for a failed query.
    return q.ok && q.rows() == 1 ? q.integer(0, 0) : 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return 0;
  Stmt q(db_, "SELECT COUNT(*) FROM accounts");
  if (!q.ok() || q.step() != SQLITE_ROW) return 0;
  return q.integer(0);
}

}  // namespace vrel::server
