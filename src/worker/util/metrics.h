#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::worker::metrics {

// A small metrics registry written out in the Prometheus text exposition
// format 0.0.4 (https://prometheus.io/docs/instrumenting/exposition_formats/).
//
// Updating a series is one or two relaxed atomic operations and takes no
// lock. Finding a series by its label values takes the family's lock and is
// meant to be done once: callers keep the returned reference (series live as
// long as their registry) and update it on hot paths. Label sets are
// formatted once, when a series is created.

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Fixed upper bounds (ascending, without +Inf). Counts are kept per bucket
// and summed up when written, so a scrape always shows le="+Inf" equal to
// _count even while observations go on.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

// One metric name with its HELP text, type and label names; its series are
// keyed by label values. Safe for concurrent use.
class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
         std::vector<double> bounds);
  ~Family();
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The series of these label values (as many as the family has label
  // names), made on first use.
  Counter& counter(const std::vector<std::string_view>& values = {});
  Gauge& gauge(const std::vector<std::string_view>& values = {});
  Histogram& histogram(const std::vector<std::string_view>& values = {});

  void Write(std::string& out) const;
  const std::string& name() const { return name_; }

 private:
  struct Series;
  Series& Find(const std::vector<std::string_view>& values);

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> label_names_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

// The families of a process, written in the order they were added. Safe for
// concurrent use; families live as long as the registry.
class Registry {
 public:
  Family& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                       std::vector<double> bounds);

  // Every family in the text format.
  std::string Expose() const;

 private:
  Family& Add(std::unique_ptr<Family> f);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The content type of the text format.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Pieces of the text format, for samples computed while a scrape is written.
// "# HELP" and "# TYPE" lines of a family.
void WriteHeader(std::string& out, std::string_view name, std::string_view help, Type type);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A sample value: shortest round-trip decimal, or +Inf, -Inf, NaN.
std::string FormatValue(double v);

}  // namespace vesk::worker::metrics
