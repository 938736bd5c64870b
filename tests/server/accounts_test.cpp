// The account store's rules, the same table of cases on both stores: the embedded
// SQLite file and a real PostgreSQL server started for the test.
#include "accounts.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pgcluster.h"
#include "testutil.h"

namespace {

namespace srv = vrel::server;
namespace wire = vrel::wire;
using Status = wire::AuthStatus;

enum class Store { Sqlite, Postgres };

enum class Op { Create, Verify, Lock, Ban, Faction, Count };

// One row of the table. `expect` is read according to `op`: an AuthStatus cast to int for Create
// and Verify, a bool for Lock and Ban, a faction number for Faction, and a row count for Count.
struct Step {
  Op op;
  const char* name;
  const char* password;
  int value;   // faction for Lock, banned for Ban
  int expect;  // a Status, a bool, a faction or a count
  const char* what;
};

// One character over the password limit.
const std::string kLongPassword(srv::kMaxPassword + 1, 'p');

// The order matters: Lock and Faction act on the row id of alice, which only a successful Verify
// with "password1" sets, so they must come after the first such login. Names match in any case, so
// "alice" and "ALICE" collide with "Alice", and only Alice and bob_the-2nd are stored, which gives
// the final count of 2. A banned account with a wrong password gets BAD_CREDENTIALS, so the ban
// shows only to someone who knows the password.
const Step kSteps[] = {
    {Op::Create, "Alice", "password1", 0, int(Status::OK), "a new account"},
    {Op::Create, "alice", "password2", 0, int(Status::USERNAME_TAKEN), "same name, other case"},
    {Op::Create, "ALICE", "password2", 0, int(Status::USERNAME_TAKEN), "same name, upper case"},
    {Op::Create, "al", "password1", 0, int(Status::USERNAME_INVALID), "name too short"},
    {Op::Create, "bad name", "password1", 0, int(Status::USERNAME_INVALID), "space in name"},
    {Op::Create, "x'); DROP TABLE accounts;--", "password1", 0, int(Status::USERNAME_INVALID),
     "SQL in a name"},
    {Op::Create, "bob", "short", 0, int(Status::PASSWORD_INVALID), "password too short"},
    {Op::Create, "bob", kLongPassword.c_str(), 0, int(Status::PASSWORD_INVALID),
     "password too long"},
    {Op::Create, "bob_the-2nd", "p' OR '1'='1", 0, int(Status::OK), "quotes in a password"},
    {Op::Verify, "aLiCe", "password1", 0, int(Status::OK), "login in any case"},
    {Op::Verify, "alice", "password2", 0, int(Status::BAD_CREDENTIALS), "wrong password"},
    {Op::Verify, "nobody", "password1", 0, int(Status::BAD_CREDENTIALS), "unknown name"},
    {Op::Verify, "bob_the-2nd", "p' OR '1'='1", 0, int(Status::OK), "quotes kept as data"},
    {Op::Faction, "alice", "", 0, 0, "no faction at first"},
    {Op::Lock, "alice", "", 4, false, "no faction 4"},
    {Op::Lock, "alice", "", 2, true, "first choice locks"},
    {Op::Lock, "alice", "", 3, false, "a locked faction stays"},
    {Op::Faction, "alice", "", 0, 2, "locked to the first choice"},
    {Op::Ban, "ALICE", "", 1, true, "ban by name in any case"},
    {Op::Verify, "alice", "password2", 0, int(Status::BAD_CREDENTIALS),
     "banned, wrong password: nothing told"},
    {Op::Verify, "alice", "password1", 0, int(Status::BANNED), "banned, right password"},
    {Op::Ban, "alice", "", 0, true, "unban"},
    {Op::Verify, "alice", "password1", 0, int(Status::OK), "unbanned logs in"},
    {Op::Ban, "nobody", "", 1, false, "ban of an unknown name"},
    {Op::Count, "", "", 0, 2, "two accounts stored"},
};

// The SQLite case needs only a file path in the temporary directory, while the PostgreSQL case
// starts a cluster and makes a database for each test.
class AccountStore : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    if (GetParam() == Store::Sqlite) {
      where_ = (tmp_.path / "accounts.db").string();
      return;
    }
    std::string error;
    ASSERT_TRUE(pg_.start(error)) << error;
    where_ = pg_.createDatabase("accounts", error);
    ASSERT_FALSE(where_.empty()) << error;
  }

  // Runs one pass of the table; `id` learns alice's row id on the way.
  void runSteps(srv::Accounts& a) {
    // Stays 0 until the first login of alice succeeds, and only then do the Lock and Faction steps
    // have a real row.
    int64_t aliceId = 0;
    for (const Step& s : kSteps) {
      SCOPED_TRACE(s.what);
      switch (s.op) {
        case Op::Create:
          EXPECT_EQ(int(a.create(s.name, s.password)), s.expect);
          break;
        case Op::Verify: {
          srv::AccountRow row;
          const Status st = a.verify(s.name, s.password, row);
          EXPECT_EQ(int(st), s.expect);
          // Only alice's logins succeed with "password1", so this condition picks them out; bob's
          // password is different.
          if (st == Status::OK && std::string(s.password) == "password1") {
            EXPECT_EQ(row.name, "Alice") << "the name is kept as registered";
            aliceId = row.id;
          }
          break;
        }
        case Op::Lock:
          // Faction 4 does not exist, so it is refused before any choice is made.
          EXPECT_EQ(a.lockFaction(aliceId, static_cast<uint8_t>(s.value)), bool(s.expect));
          break;
        case Op::Ban:
          EXPECT_EQ(a.setBanned(s.name, s.value != 0), bool(s.expect));
          break;
        case Op::Faction: {
          auto row = a.byId(aliceId);
          ASSERT_TRUE(row.has_value());
          EXPECT_EQ(row->faction, s.expect);
          break;
        }
        case Op::Count:
          EXPECT_EQ(a.count(), s.expect);
          break;
      }
    }
  }

  // The stored hash of `name` and the schema version, read past the store.
  void storedFacts(const std::string& name, std::string& hash, int& version) {
    // Reads the stores directly rather than through `Accounts`, to see what was written. The key
    // looked up is "alice", which is the registered "Alice" in lower case. If a row is missing,
    // `hash` and `version` stay unchanged, so the assertions on them fail.
    if (GetParam() == Store::Sqlite) {
      sqlite3* db = nullptr;
      // Opened read-only, so this reading cannot change the file under test.
      ASSERT_EQ(sqlite3_open_v2(where_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT pwhash FROM accounts WHERE name_key = ?1", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW)
        hash = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
      sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
      // The SQLite store keeps its schema version in `user_version`.
      if (sqlite3_step(st) == SQLITE_ROW) version = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
      sqlite3_close(db);
      return;
    }
    PGconn* c = PQconnectdb(where_.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    const char* values[] = {name.c_str()};
    PGresult* r = PQexecParams(c, "SELECT pwhash FROM accounts WHERE name_key = $1", 1, nullptr,
                               values, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) hash = PQgetvalue(r, 0, 0);
    PQclear(r);
    // The PostgreSQL store keeps its version in a table of its own.
    r = PQexec(c, "SELECT version FROM schema_version");
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
      version = std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
    PQfinish(c);
  }

  vrel::test::TempDir tmp_{"vrel_accounts_test"};
  vrel::test::PgCluster pg_;
  std::string where_;
};

TEST_P(AccountStore, KeepsTheSameRulesOnEveryStore) {
  std::string error;
  {
    // This scope closes the first store, so the lines after it test what is read back from
    // storage.
    srv::Accounts a;
    ASSERT_TRUE(a.open(where_, srv::kHashMinimum, error)) << error;
    // Only the PostgreSQL store reports itself as shared.
    EXPECT_EQ(a.shared(), GetParam() == Store::Postgres);
    runSteps(a);
  }

  // What was stored survives closing and opening again; the schema is not re-made.
  srv::Accounts a;
  ASSERT_TRUE(a.open(where_, srv::kHashMinimum, error)) << error;
  EXPECT_EQ(a.count(), 2);
  srv::AccountRow row;
  ASSERT_EQ(a.verify("ALICE", "password1", row), Status::OK);
  EXPECT_EQ(row.faction, 2);
  std::string hash;
  int version = 0;
  storedFacts("alice", hash, version);
  // `rfind` from position 0 is true only if the stored hash begins with the argon2id prefix.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << "stored: " << hash;
  // The shared database holds the game servers' registry too: a schema of its own.
  EXPECT_EQ(version, GetParam() == Store::Sqlite ? 1 : 2) << "schema version recorded";

  // Races settle in the database: one of many concurrent sign-ups of a name, and
  // one of many concurrent faction choices, wins.
  ASSERT_EQ(a.create("racer", "password1"), Status::OK);
  ASSERT_EQ(a.verify("racer", "password1", row), Status::OK);
  const int64_t racer = row.id;
  std::atomic<int> created{0}, locked{0};
  std::vector<std::thread> threads;
  // "Twin" and "tWIN" are the same name in different case, so only one sign-up may succeed. The
  // six threads ask for factions 1, 2, 3, 1, 2, 3 on one account, and because the first choice
  // locks, only one may succeed.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      if (a.create(i % 2 ? "Twin" : "tWIN", "password1") == Status::OK) ++created;
      if (a.lockFaction(racer, static_cast<uint8_t>(1 + i % 3))) ++locked;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(locked.load(), 1);
}

// A shared database that goes away answers "server error" at once, never hangs,
// and is used again as soon as it is back, without reopening the store.
TEST(SharedAccountStore, UnreachableDatabaseIsAServerErrorUntilItReturns) {
  vrel::test::PgCluster pg;
  std::string error;
  ASSERT_TRUE(pg.start(error)) << error;
  const std::string where = pg.createDatabase("accounts", error);
  ASSERT_FALSE(where.empty()) << error;
  srv::Accounts a;
  ASSERT_TRUE(a.open(where, srv::kHashMinimum, error)) << error;
  ASSERT_EQ(a.create("steady", "password1"), Status::OK);
  // The server stops but keeps its data, so the store's connection fails on its next use.
  pg.pause();
  auto t0 = std::chrono::steady_clock::now();
  srv::AccountRow row;
  EXPECT_EQ(a.verify("steady", "password1", row), Status::SERVER_ERROR);
  EXPECT_EQ(a.create("newcomer", "password1"), Status::SERVER_ERROR);
  bool failed = false;
  // `failed` tells an unreachable database apart from an account that does not exist.
  EXPECT_FALSE(a.byId(1, &failed).has_value());
  EXPECT_TRUE(failed) << "an unreachable database is a failure, not a missing account";
  EXPECT_FALSE(a.lockFaction(1, 1, &failed));
  EXPECT_TRUE(failed);
  // Every call above together must fail within 20 s, not wait for the database.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "calls hung";
  // The server comes back on the same port with the same data, and the same `Accounts` object is
  // used without reopening.
  ASSERT_TRUE(pg.resume(error)) << error;
  EXPECT_EQ(a.verify("steady", "password1", row), Status::OK);
  // The sign-up that failed earlier stored nothing, so the name is still free.
  EXPECT_EQ(a.create("newcomer", "password1"), Status::OK);
  EXPECT_FALSE(a.byId(row.id + 1000, &failed).has_value());
  // `failed` still holds true from the `lockFaction` call above, so this passes only if `byId`
  // sets it back to false when the query succeeds.
  EXPECT_FALSE(failed) << "an unknown account is not a failure";
}

// Names the two instances "Sqlite" and "Postgres" in test output.
INSTANTIATE_TEST_SUITE_P(Both, AccountStore, ::testing::Values(Store::Sqlite, Store::Postgres),
                         [](const ::testing::TestParamInfo<Store>& i) {
                           return i.param == Store::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
