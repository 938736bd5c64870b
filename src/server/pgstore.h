#pragma once
// The servers' shared PostgreSQL database through libpq: a small pool of
// connections, each with every statement of its user prepared as soon as it
// connects, and the schema created or migrated (with a version number) on open.
// A connection that breaks is dropped together with every idle one (after a
// database restart they are all stale) and the call retried once on a new
// connection, so the servers come back by themselves when the database does.
// Every call runs on non-blocking libpq against a client-side deadline: a
// database that has gone away, or one that accepts and never answers, costs its
// caller an error after the deadline at most, and abandon() ends the calls in
// flight at once so that nothing waits on the database to stop.
#include <atomic>
#include <chrono>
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
  // The database did not answer (unreachable, deadline passed or interrupted),
  // as opposed to answering that the statement failed.
  bool unanswered = false;

  std::shared_ptr<pg_result> res;
};

inline constexpr const char* kUniqueViolation = "23505";
inline constexpr double kPgCallSeconds = 5.0;  // default deadline of one call, start to answer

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

  // Runs the prepared statement `name` with `params` ($1.. in order), waiting for
  // a connection, connecting and running within `deadlineSeconds` in all.
  PgResult exec(const char* name, const std::vector<std::string>& params,
                double deadlineSeconds = kPgCallSeconds);

  // Ends every call in flight and every later one with an error at once, until
  // resume() or open(): for a stop that must not wait on the database while
  // other threads still use the pool.
  void abandon();
  void resume();

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn;
  std::unique_ptr<Conn> acquire(bool fresh, Clock::time_point deadline, uint64_t epoch,
                                std::string& error);
  void release(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> connect(Clock::time_point deadline, uint64_t epoch, std::string& error,
                                bool prepared = true);
  bool prepare(Conn& conn, Clock::time_point deadline, uint64_t epoch, std::string& error);
  // Sends with `send` and collects the answer; nullptr with `error` when the
  // database did not answer in time (the connection is then unusable).
  template <typename Send>
  pg_result* roundTrip(pg_conn* c, Send send, Clock::time_point deadline, uint64_t epoch,
                       std::string& error);
  bool command(pg_conn* c, const char* sql, Clock::time_point deadline, uint64_t epoch,
               std::string& error);
  bool migrate(pg_conn* c, Clock::time_point deadline, std::string& error);
  // Waits until `fd` is ready for `events`; false on the deadline or an interrupt.
  bool waitFor(int fd, short events, Clock::time_point deadline, uint64_t epoch,
               std::string& error) const;
  bool interrupted(uint64_t epoch) const;
  void dropIdle();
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
  std::atomic<uint64_t> interrupts_{0};  // calls begun before a change end at once
  std::atomic<bool> abandoned_{false};
  uint64_t generation_ = 0;  // connections made before a breakage are not reused
};

}  // namespace vrel::server
