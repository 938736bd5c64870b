#pragma once
// The servers' shared PostgreSQL database through libpq: a small pool of
// connections, each with every statement of its user prepared as soon as it
// connects, and the schema created or migrated (with a version number) on open.
// A connection that fails is dropped and a new one made on the next call, so the
// servers come back by themselves when the database does. Every call is bounded
// in time (connect, statement and TCP time-outs), so a database that has gone
// away answers with an error instead of hanging its caller.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace vrel::server {

// True for "postgresql://..." and "postgres://..." addresses.
bool isPostgresUrl(std::string_view where);

// One statement prepared on every connection under `name`; values are bound as
// $1..$n, never spliced into the text.
struct PgStatement {
  const char* name;
  const char* sql;
};

// The outcome of one call; rows are read as text (the statement casts them).
class PgResult {
 public:
  bool ok = false;
  std::string error;  // when !ok
  std::string state;  // SQLSTATE of a failed statement ("23505": unique violation)

  int rows() const;
  bool isNull(int row, int col) const;
  std::string text(int row, int col) const;
  int64_t integer(int row, int col) const;  // 0 for NULL or non-numbers
  double real(int row, int col) const;
  int64_t affected() const;  // rows changed by an UPDATE/INSERT/DELETE

  std::shared_ptr<pg_result> res;
};

inline constexpr const char* kUniqueViolation = "23505";

class PgPool {
 public:
  PgPool();
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Connects once (so a wrong address fails start-up), migrates the schema to the
  // newest version and keeps `statements` for every connection. `tag` names the
  // user in log lines ("lobby", "game").
  bool open(const std::string& url, std::vector<PgStatement> statements, size_t maxConnections,
            const std::string& tag, std::string& error);
  void close();
  bool isOpen() const;

  // Runs the prepared statement `name` with `params` ($1.. in order).
  PgResult exec(const char* name, const std::vector<std::string>& params);

 private:
  struct Conn;
  std::unique_ptr<Conn> acquire(std::string& error);
  void release(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> connect(std::string& error, bool prepared = true);
  bool prepare(Conn& conn, std::string& error);
  void noteState(bool up, const std::string& why);

  std::string url_;
  std::string tag_;
  std::vector<PgStatement> statements_;
  size_t max_ = 4;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t total_ = 0;  // connections idle or lent out
  bool open_ = false;
  bool down_ = false;  // the last attempt failed: logged once until it works again
};

}  // namespace vrel::server
