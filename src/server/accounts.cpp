#include "accounts.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdio>

namespace vrel::server {
namespace {

// crypto_pwhash_str's algorithm is the library default; make sure that is Argon2id.
static_assert(crypto_pwhash_ALG_DEFAULT == crypto_pwhash_ALG_ARGON2ID13);

// One prepared statement, finalised on scope exit. Every value from outside is
// bound as a parameter, never spliced into SQL text.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  void bind(int i, std::string_view text) {
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  int step() { return sqlite3_step(st_); }
  int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Names are ASCII by construction, so lower-casing byte by byte is the case fold.
std::string nameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

bool execAll(sqlite3* db, const char* sql, std::string& error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  error = msg ? msg : "sqlite error";
  sqlite3_free(msg);
  return false;
}

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS accounts ("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  name_key TEXT NOT NULL UNIQUE,"
    "  pwhash TEXT NOT NULL,"
    "  faction INTEGER NOT NULL DEFAULT 0,"
    "  banned INTEGER NOT NULL DEFAULT 0,"
    "  created INTEGER NOT NULL)";

}  // namespace

bool validUsername(std::string_view name) {
  if (name.size() < kMinUsername || name.size() > kMaxUsername) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validPassword(std::string_view password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

Accounts::~Accounts() {
  close();
}

bool Accounts::open(const std::string& path, HashCost cost, std::string& error) {
  close();
  if (sodium_init() < 0) {
    error = "libsodium failed to initialise";
    return false;
  }
  cost_ = cost;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "cannot open database";
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  if (!execAll(db, "PRAGMA journal_mode=WAL", error) || !execAll(db, kSchema, error)) {
    sqlite3_close(db);
    return false;
  }
  char hash[crypto_pwhash_STRBYTES];
  static const char kDummy[] = "not a password of anyone";
  if (crypto_pwhash_str(hash, kDummy, sizeof kDummy - 1, cost_.opsLimit, cost_.memLimit) != 0) {
    error = "password hashing failed (out of memory?)";
    sqlite3_close(db);
    return false;
  }
  dummyHash_ = hash;
  std::lock_guard<std::mutex> lock(mu_);
  db_ = db;
  return true;
}

void Accounts::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

wire::AuthStatus Accounts::create(const std::string& name, const std::string& password) {
  if (!validUsername(name)) return wire::AuthStatus::USERNAME_INVALID;
  if (!validPassword(password)) return wire::AuthStatus::PASSWORD_INVALID;
  std::string key = nameKey(name);
  {
    // Cheap early answer before the expensive hash; the UNIQUE constraint below
    // still settles a race between two sign-ups for the same name.
    std::lock_guard<std::mutex> lock(mu_);
    if (!db_) return wire::AuthStatus::SERVER_ERROR;
    Stmt q(db_, "SELECT 1 FROM accounts WHERE name_key = ?1");
    if (!q.ok()) return wire::AuthStatus::SERVER_ERROR;
    q.bind(1, key);
    if (q.step() == SQLITE_ROW) return wire::AuthStatus::USERNAME_TAKEN;
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), cost_.opsLimit, cost_.memLimit) !=
      0)
    return wire::AuthStatus::SERVER_ERROR;
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return wire::AuthStatus::SERVER_ERROR;
  Stmt ins(db_, "INSERT INTO accounts (name, name_key, pwhash, created) VALUES (?1, ?2, ?3, ?4)");
  if (!ins.ok()) return wire::AuthStatus::SERVER_ERROR;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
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

wire::AuthStatus Accounts::verify(const std::string& name, const std::string& password,
                                  AccountRow& out) {
  // Malformed input can never match a stored account; answer without hashing.
  if (!validUsername(name) || password.size() > kMaxPassword)
    return wire::AuthStatus::BAD_CREDENTIALS;
  AccountRow row;
  std::string hash;
  {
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
      int64_t f = q.integer(3);
      row.faction = (f >= 1 && f <= 3) ? static_cast<uint8_t>(f) : 0;
      row.banned = q.integer(4) != 0;
    } else if (rc != SQLITE_DONE) {
      return wire::AuthStatus::SERVER_ERROR;
    }
  }
  bool known = !hash.empty();
  const std::string& against = known ? hash : dummyHash_;
  bool match = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
  if (!known || !match) return wire::AuthStatus::BAD_CREDENTIALS;
  if (row.banned) return wire::AuthStatus::BANNED;
  out = row;
  return wire::AuthStatus::OK;
}

std::optional<AccountRow> Accounts::byId(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return std::nullopt;
  Stmt q(db_, "SELECT id, name, faction, banned FROM accounts WHERE id = ?1");
  if (!q.ok()) return std::nullopt;
  q.bind(1, id);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  AccountRow row;
  row.id = q.integer(0);
  row.name = q.text(1);
  int64_t f = q.integer(2);
  row.faction = (f >= 1 && f <= 3) ? static_cast<uint8_t>(f) : 0;
  row.banned = q.integer(3) != 0;
  return row;
}

bool Accounts::lockFaction(int64_t id, uint8_t faction) {
  if (faction < 1 || faction > 3) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return false;
  // The faction column is written only while still 0, in one statement, so two
  // concurrent choices cannot both win.
  Stmt u(db_, "UPDATE accounts SET faction = ?1 WHERE id = ?2 AND faction = 0");
  if (!u.ok()) return false;
  u.bind(1, static_cast<int64_t>(faction));
  u.bind(2, id);
  if (u.step() != SQLITE_DONE) return false;
  return sqlite3_changes(db_) == 1;
}

bool Accounts::setBanned(const std::string& name, bool banned) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return false;
  Stmt u(db_, "UPDATE accounts SET banned = ?1 WHERE name_key = ?2");
  if (!u.ok()) return false;
  u.bind(1, static_cast<int64_t>(banned ? 1 : 0));
  u.bind(2, nameKey(name));
  return u.step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

int64_t Accounts::count() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return 0;
  Stmt q(db_, "SELECT COUNT(*) FROM accounts");
  if (!q.ok() || q.step() != SQLITE_ROW) return 0;
  return q.integer(0);
}

}  // namespace vrel::server
