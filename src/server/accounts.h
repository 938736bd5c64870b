#pragma once
// Lobby accounts: names, Argon2id password hashes and the faction each account is
// locked to, in an embedded SQLite file (the default) or in a shared PostgreSQL
// database that several lobbies use at once. Both stores keep the same rules:
// names unique regardless of case, Argon2id hashes only, the faction locked in one
// statement, values only ever bound as parameters. Safe to call from several
// threads; password hashing runs outside any database lock so slow hashes do not
// serialise.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lobby.capnp.h"

struct sqlite3;

namespace vrel::server {

class PgPool;

// Argon2id cost. Interactive is the production setting; the minimum exists only so
// that tests which create many accounts stay fast.
struct HashCost {
  unsigned long long opsLimit = 2;  // passes over memory
  size_t memLimit = 64u << 20;      // bytes
};
constexpr HashCost kHashInteractive{2, 64u << 20};  // libsodium's INTERACTIVE limits
constexpr HashCost kHashMinimum{1, 8192};           // tests only: never for real accounts

constexpr size_t kMinUsername = 3, kMaxUsername = 20;  // letters, digits, '_' or '-'
constexpr size_t kMinPassword = 8, kMaxPassword = 72;  // bytes

bool validUsername(std::string_view name);
bool validPassword(std::string_view password);

struct AccountRow {
  int64_t id = 0;
  std::string name;     // as registered (case kept)
  uint8_t faction = 0;  // 0 until locked, then 1-3
  bool banned = false;
};

class Accounts {
 public:
  Accounts();
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Opens `where`: a "postgresql://" address, else an SQLite file (created when
  // missing). Creates or migrates the schema; false with a reason on failure.
  bool open(const std::string& where, HashCost cost, std::string& error);
  void close();
  // True when the accounts live in PostgreSQL (shared with other servers).
  bool shared() const;

  // Validates, hashes and stores a new account. Names are unique regardless of case.
  wire::AuthStatus create(const std::string& name, const std::string& password);
  // Checks a name and password; on ok fills `out`. A banned account answers banned
  // only after the right password, so the status leaks nothing to a guesser.
  wire::AuthStatus verify(const std::string& name, const std::string& password, AccountRow& out);
  // The account, or nullopt when there is none or the database failed; `failed`
  // (when given) tells the two apart.
  std::optional<AccountRow> byId(int64_t id, bool* failed = nullptr);
  // Commits the account to `faction` (1-3) if it has none yet; true when this call
  // did. `failed` (when given) is set when the database did not answer.
  bool lockFaction(int64_t id, uint8_t faction, bool* failed = nullptr);
  bool setBanned(const std::string& name, bool banned);
  int64_t count();
  // Shared store: ends every database call in flight and later at once, so that
  // a stop does not wait on a database that does not answer (close() follows).
  void abandon();

 private:
  std::mutex mu_;  // guards db_
  sqlite3* db_ = nullptr;
  std::unique_ptr<PgPool> pg_;  // set instead of db_ for a shared database
  HashCost cost_;
  std::string dummyHash_;  // verified against for unknown names, so timing does not tell
};

}  // namespace vrel::server
