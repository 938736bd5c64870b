/*
 * Implements the metric types and the registry that renders them as Prometheus text. The counter,
 * gauge and summary calls find or create a Series under the registry mutex and return a reference
 * that the caller keeps. Reader registrations instead store a callback with an owner tag, and
 * removeReaders blanks those later. render takes the same mutex, groups live series by name, and
 * calls each reader and summary snapshot on the scraping thread. Summaries lock their own mutex,
 * so observe can run while a scrape is in progress.
 */
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace vrel::server::metrics {

void Gauge::add(double d) {
  double old = value_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads old with the current value, so the loop retries until
  // no other thread changed it in between; concurrent adds are never lost.
  while (!value_.compare_exchange_weak(old, old + d, std::memory_order_relaxed)) {
  }
}

void Summary::observe(double v) {
  std::lock_guard<std::mutex> lock(mu_);
  // Values are appended until the window fills; after that next_ (starting at 0, the first
  // appended slot) always marks the oldest value and advances cyclically.
  if (ring_.size() < kWindow) {
    ring_.push_back(v);
  } else {
    ring_[next_] = v;
    next_ = (next_ + 1) % kWindow;
  }
  // count_ and sum_ cover every observation, not only the window.
  ++count_;
  sum_ += v;
}

Summary::Snapshot Summary::snapshot() const {
  std::vector<double> sorted;
  Snapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The window is copied under the lock and sorted outside it, so observe waits only for the
    // copy.
    sorted = ring_;
    s.count = count_;
    s.sum = sum_;
  }
  // With an empty window the quantiles stay 0, but count and sum are still reported.
  if (sorted.empty()) return s;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    // Nearest rank, index ceil(q*n)-1: for n=1024 and q=0.99 that is ceil(1013.76)-1 = 1013; for
    // n=1 and q=0.5 it is 0.
    size_t i = static_cast<size_t>(std::ceil(q * double(sorted.size()))) - 1;
    return sorted[std::min(i, sorted.size() - 1)];
  };
  s.q50 = at(0.5);
  s.q90 = at(0.9);
  s.q99 = at(0.99);
  return s;
}

Metrics& Metrics::global() {
  static Metrics m;
  return m;
}

Metrics::Series& Metrics::find(const std::string& name, const std::string& help,
                               const std::string& labels, Kind kind) {
  // A series is identified by kind, name and labels together; help is stored only when the series
  // is created.
  for (Series& s : series_)
    if (s.kind == kind && s.name == name && s.labels == labels) return s;
  Series& s = series_.emplace_back();
  s.name = name;
  s.help = help;
  s.labels = labels;
  s.kind = kind;
  return s;
}

Counter& Metrics::counter(const std::string& name, const std::string& help,
                          const std::string& labels) {
  std::lock_guard<std::mutex> lock(mu_);
  Series& s = find(name, help, labels, Kind::Counter);
  // The instrument is made once per series and shared by every later call with the same identity.
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Metrics::gauge(const std::string& name, const std::string& help, const std::string& labels) {
  std::lock_guard<std::mutex> lock(mu_);
  Series& s = find(name, help, labels, Kind::Gauge);
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Summary& Metrics::summary(const std::string& name, const std::string& help,
                          const std::string& labels) {
  std::lock_guard<std::mutex> lock(mu_);
  Series& s = find(name, help, labels, Kind::Summary);
  if (!s.summary) s.summary = std::make_unique<Summary>();
  return *s.summary;
}

void Metrics::reader(const std::string& name, const std::string& help, const std::string& labels,
                     std::function<double()> read, const void* owner, Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  Series& s = find(name, help, labels, kind);
  // Registering again under the same identity replaces the callback and owner.
  s.read = std::move(read);
  s.owner = owner;
}

void Metrics::gaugeReader(const std::string& name, const std::string& help,
                          const std::string& labels, std::function<double()> read,
                          const void* owner) {
  reader(name, help, labels, std::move(read), owner, Kind::Reader);
}

void Metrics::counterReader(const std::string& name, const std::string& help,
                            const std::string& labels, std::function<double()> read,
                            const void* owner) {
  reader(name, help, labels, std::move(read), owner, Kind::CounterReader);
}

void Metrics::removeReaders(const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  // Series are never erased (references to them must stay valid): a removed
  // reader is left empty and not shown.
  for (Series& s : series_)
    if ((s.kind == Kind::Reader || s.kind == Kind::CounterReader) && s.owner == owner) {
      // With read cleared, render skips the series; a later reader call with the same identity
      // reuses it.
      s.read = nullptr;
      s.owner = nullptr;
    }
}

namespace {

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // %.17g prints enough digits for the double to read back exactly.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string withLabels(const std::string& name, const std::string& labels,
                       const std::string& extra = "") {
  std::string all = labels;
  // Labels a="1" plus extra quantile="0.5" give name{a="1",quantile="0.5"}; with neither, the bare
  // name.
  if (!extra.empty()) all += (all.empty() ? "" : ",") + extra;
  return all.empty() ? name : name + "{" + all + "}";
}

}  // namespace

std::string Metrics::render() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Grouped by name: the format wants one HELP/TYPE block per metric family.
  std::map<std::string, std::vector<const Series*>> families;
  for (const Series& s : series_) {
    if ((s.kind == Kind::Reader || s.kind == Kind::CounterReader) && !s.read) continue;
    families[s.name].push_back(&s);
  }
  std::string out;
  for (const auto& [name, list] : families) {
    const Series& first = *list.front();
    // The family's type and help come from its first-registered series; std::map orders families
    // by name.
    const bool counts = first.kind == Kind::Counter || first.kind == Kind::CounterReader;
    const char* type = counts ? "counter" : first.kind == Kind::Summary ? "summary" : "gauge";
    out += "# HELP " + name + " " + first.help + "\n# TYPE " + name + " " + type + "\n";
    for (const Series* s : list) {
      switch (s->kind) {
        case Kind::Counter:
          // Counters print as integers via to_string rather than number().
          out += withLabels(name, s->labels) + " " + std::to_string(s->counter->value()) + "\n";
          break;
        case Kind::Gauge:
          out += withLabels(name, s->labels) + " " + number(s->gauge->value()) + "\n";
          break;
        case Kind::Reader:
        case Kind::CounterReader:
          // read() runs with mu_ held, which is why a callback must not call back into this
          // object.
          out += withLabels(name, s->labels) + " " + number(s->read()) + "\n";
          break;
        case Kind::Summary: {
          Summary::Snapshot snap = s->summary->snapshot();
          out += withLabels(name, s->labels, "quantile=\"0.5\"") + " " + number(snap.q50) + "\n";
          out += withLabels(name, s->labels, "quantile=\"0.9\"") + " " + number(snap.q90) + "\n";
          out += withLabels(name, s->labels, "quantile=\"0.99\"") + " " + number(snap.q99) + "\n";
          // _sum and _count come from the running totals, not the window.
          out += withLabels(name + "_sum", s->labels) + " " + number(snap.sum) + "\n";
          out += withLabels(name + "_count", s->labels) + " " + std::to_string(snap.count) + "\n";
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace vrel::server::metrics
