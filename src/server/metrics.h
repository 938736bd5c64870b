#pragma once
// Operator metrics in the Prometheus text format. Any server module registers
// its series once (a mutex is taken then) and keeps the returned reference; the
// hot path only touches atomics. Series live as long as their Metrics object, so
// a reference taken from Metrics::global() is valid for the process's life.
//
//   static metrics::Counter& refused =
//       metrics::Metrics::global().counter("vrel_lobby_joins_total", "Join answers",
//                                          "result=\"full\"");
//   refused.add();
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vrel::server::metrics {

// A monotonically growing count (events, bytes).
class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down (players online, connections open).
class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double d);
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// Observations (durations) of which the newest kWindow are kept; a scrape shows
// the 0.5, 0.9 and 0.99 quantiles of that window plus the running count and sum.
class Summary {
 public:
  static constexpr size_t kWindow = 1024;  // observations the quantiles are taken over
  void observe(double v);
  struct Snapshot {
    double q50 = 0, q90 = 0, q99 = 0, sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> ring_;  // at most kWindow, oldest overwritten
  size_t next_ = 0;
  uint64_t count_ = 0;
  double sum_ = 0.0;
};

class Metrics {
 public:
  // The process's own set: what the status ports and the asset server's /metrics show.
  static Metrics& global();

  // The series `name{labels}` (labels like `reason="full"`, empty for none),
  // created on first use; `help` is kept from the first registration of `name`.
  // Names must follow Prometheus rules ([a-zA-Z_:][a-zA-Z0-9_:]*).
  Counter& counter(const std::string& name, const std::string& help,
                   const std::string& labels = "");
  Gauge& gauge(const std::string& name, const std::string& help, const std::string& labels = "");
  Summary& summary(const std::string& name, const std::string& help,
                   const std::string& labels = "");
  // A gauge (or counter) read by calling `read` at scrape time, on the scraping
  // thread, which must not call back into this object; `owner` names who
  // registered it so that removeReaders(owner) drops them before what `read`
  // looks at goes away.
  void gaugeReader(const std::string& name, const std::string& help, const std::string& labels,
                   std::function<double()> read, const void* owner);
  void counterReader(const std::string& name, const std::string& help, const std::string& labels,
                     std::function<double()> read, const void* owner);
  void removeReaders(const void* owner);

  // Every series in the text exposition format (version 0.0.4), sorted by name.
  std::string render() const;

 private:
  enum class Kind { Counter, Gauge, Summary, Reader, CounterReader };
  struct Series {
    std::string name, help, labels;
    Kind kind = Kind::Counter;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Summary> summary;
    std::function<double()> read;
    const void* owner = nullptr;
  };
  Series& find(const std::string& name, const std::string& help, const std::string& labels,
               Kind kind);
  void reader(const std::string& name, const std::string& help, const std::string& labels,
              std::function<double()> read, const void* owner, Kind kind);

  mutable std::mutex mu_;
  std::deque<Series> series_;  // a deque: references stay valid as it grows
};

// The Content-Type of render()'s text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vrel::server::metrics
