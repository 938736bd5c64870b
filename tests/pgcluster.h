// A real PostgreSQL server for tests: a new cluster in a temporary directory
// (initdb), started on a free loopback port (pg_ctl) and stopped and removed when
// the object goes. The server refuses to run as root, so a test run by root runs
// the programs as the "postgres" system user. Header-only, like testutil.h.
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "testutil.h"

namespace vrel::test {

class PgCluster {
 public:
  PgCluster() = default;
  ~PgCluster() { stop(); }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Makes and starts the cluster; false with a reason (missing programs included).
  bool start(std::string& error) {
    bin_ = findBin();
    if (bin_.empty()) {
      error =
          "PostgreSQL server programs (initdb, pg_ctl) not found under /usr/lib/postgresql/*/bin "
          "or $VREL_PG_BIN: install the postgresql package (scripts/setup.sh does)";
      return false;
    }
    if (tmp_.path.empty()) {
      error = "no temporary directory";
      return false;
    }
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (!pw) {
        error = "running as root, but there is no postgres system user to run the server as";
        return false;
      }
      if (::chown(tmp_.path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        error = "cannot hand " + tmp_.path.string() + " to the postgres user";
        return false;
      }
      asPostgres_ = true;
    }
    port = freePort();
    ProcessResult init = run(
        "initdb",
        {"-D", data(), "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"},
        60000);
    if (init.status != 0) {
      error = "initdb failed: " + init.output;
      return false;
    }
    if (!resume(error)) return false;
    started_ = true;
    return true;
  }

  // Starts the stopped server again (after pause); false with a reason.
  bool resume(std::string& error) {
    const std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port) + " -k " +
                             tmp_.path.string() + " -c fsync=off -c full_page_writes=off";
    ProcessResult r = run("pg_ctl",
                          {"-D", data(), "-w", "-t", "30", "-l",
                           (tmp_.path / "server.log").string(), "-o", opts, "start"},
                          40000);
    if (r.status != 0) {
      error = "pg_ctl start failed: " + r.output + readFile(tmp_.path / "server.log");
      return false;
    }
    return true;
  }

  // Stops the server but keeps its data: the database becomes unreachable.
  void pause() { run("pg_ctl", {"-D", data(), "-m", "fast", "-w", "stop"}, 30000); }

  void stop() {
    if (!started_) return;
    started_ = false;
    run("pg_ctl", {"-D", data(), "-m", "immediate", "-w", "stop"}, 30000);
  }

  // A new empty database; its address, or empty with `error`.
  std::string createDatabase(const std::string& name, std::string& error) {
    PGconn* c = PQconnectdb(url("postgres").c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      error = PQerrorMessage(c);
      PQfinish(c);
      return {};
    }
    // `name` is the test's own constant, made of letters and digits.
    std::string sql = "CREATE DATABASE " + name;
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) error = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    return ok ? url(name) : std::string();
  }

  std::string url(const std::string& db) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/" + db;
  }

  uint16_t port = 0;

 private:
  static std::string findBin() {
    if (const char* env = std::getenv("VREL_PG_BIN"); env && *env) return env;
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
      if (std::filesystem::exists(e.path() / "bin" / "initdb", ec))
        found.push_back(e.path() / "bin");
    if (found.empty()) return {};
    // The newest major version installed.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return std::atoi(a.parent_path().filename().c_str()) <
             std::atoi(b.parent_path().filename().c_str());
    });
    return found.back().string();
  }
  std::string data() const { return (tmp_.path / "data").string(); }
  ProcessResult run(const std::string& program, std::vector<std::string> args, int timeoutMs) {
    std::string exe = bin_ + "/" + program;
    if (asPostgres_) {
      args.insert(args.begin(), {"-u", "postgres", "--", exe});
      exe = "/usr/sbin/runuser";
    }
    return runProcess(exe, args, tmp_.path, timeoutMs);
  }

  TempDir tmp_{"vrel_pg"};
  std::string bin_;
  bool asPostgres_ = false;
  bool started_ = false;
};

}  // namespace vrel::test
