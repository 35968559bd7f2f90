/*
 * Keeps named metrics and writes them out as Prometheus text. A Registry owns families, a Family
 * owns one series for each set of label values, and a series holds the counter, gauge or histogram
 * that callers update through a returned reference. Expose walks that tree under the registry's
 * lock and then each family's, while updates to the values go on without either.
 */
#include "worker/util/metrics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

namespace vesk::worker::metrics {

// The extra slot counts values above the last bound. bounds_ is declared before counts_, so its
// size can already be read here.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // The first bucket whose upper bound holds v (le is inclusive).
  const size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds 1 and 5, the value 1 goes to slot 0, 3 to slot 1 and 9 to slot 2. The search needs
  // ascending bounds.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // Count and sum are separate updates, so a snapshot taken between them can include the
  // observation in one and not the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Slot counts 2, 3, 1 become 2, 5, 6; the last total is the number of observations.
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// The variant's alternative is chosen when the series is made and stays the same. The metrics hold
// atomics and cannot be copied or moved, so they are constructed in place.
struct Family::Series {
  std::string labels;  // "" or {a="x",b="y"}
  std::variant<Counter, Gauge, Histogram> metric;

  template <typename... A>
  Series(std::string l, A&&... a) : labels(std::move(l)), metric(std::forward<A>(a)...) {}
};

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
               std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)),
      bounds_(std::move(bounds)) {}

// Defined here because destroying the map of unique_ptr needs Series to be a complete type.
Family::~Family() = default;

Family::Series& Family::Find(const std::vector<std::string_view>& values) {
  if (values.size() != label_names_.size()) {
    throw std::logic_error(fmt::format("metric {}: {} label values for {} labels", name_,
                                       values.size(), label_names_.size()));
  }
  // The map outlives the caller's views, so the key owns its strings; they are copied before the
  // lock to keep the locked part short.
  std::vector<std::string> key(values.begin(), values.end());
  // Held from lookup to insertion, so two threads asking for the same new label values get the
  // same series.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = series_.find(key);
  if (it != series_.end()) return *it->second;
  std::string labels;
  for (size_t i = 0; i < key.size(); ++i) {
    labels += i == 0 ? '{' : ',';
    labels += label_names_[i];
    labels += "=\"";
    labels += EscapeLabelValue(key[i]);
    labels += '"';
  }
  // A family without labels keeps an empty string here, so its samples have no braces.
  if (!labels.empty()) labels += '}';
  std::unique_ptr<Series> s;
  switch (type_) {
    case Type::kCounter:
      s = std::make_unique<Series>(std::move(labels), std::in_place_type<Counter>);
      break;
    case Type::kGauge:
      s = std::make_unique<Series>(std::move(labels), std::in_place_type<Gauge>);
      break;
    case Type::kHistogram:
      s = std::make_unique<Series>(std::move(labels), std::in_place_type<Histogram>, bounds_);
      break;
  }
  // No method erases a series and each one sits behind a unique_ptr, so the returned reference
  // stays valid as the map grows.
  return *series_.emplace(std::move(key), std::move(s)).first->second;
}

Counter& Family::counter(const std::vector<std::string_view>& values) {
  // std::get throws std::bad_variant_access when the accessor doesn't match the family's type, as
  // when counter() is called on a gauge family.
  return std::get<Counter>(Find(values).metric);
}
Gauge& Family::gauge(const std::vector<std::string_view>& values) {
  return std::get<Gauge>(Find(values).metric);
}
Histogram& Family::histogram(const std::vector<std::string_view>& values) {
  return std::get<Histogram>(Find(values).metric);
}

namespace {

// The label set of a bucket: the series' labels with le added last.
std::string WithLe(std::string_view labels, std::string_view le) {
  std::string out;
  if (labels.empty()) {
    out = "{";
  } else {
    // Drops the closing brace to make room for le: {a="x"} with 0.5 becomes {a="x",le="0.5"}.
    out.assign(labels.substr(0, labels.size() - 1));
    out += ',';
  }
  out += "le=\"";
  out += le;
  out += "\"}";
  return out;
}

}  // namespace

void Family::Write(std::string& out) const {
  // Written even when the family has no series yet; the members it reads are const, so it needs no
  // lock.
  WriteHeader(out, name_, help_, type_);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, s] : series_) {
    if (const auto* c = std::get_if<Counter>(&s->metric)) {
      fmt::format_to(std::back_inserter(out), "{}{} {}\n", name_, s->labels, c->value());
    } else if (const auto* g = std::get_if<Gauge>(&s->metric)) {
      fmt::format_to(std::back_inserter(out), "{}{} {}\n", name_, s->labels,
                     FormatValue(g->value()));
    } else if (const auto* h = std::get_if<Histogram>(&s->metric)) {
      // Buckets, sum and count all come from this one snapshot, which keeps the +Inf bucket equal
      // to _count.
      const Histogram::Snapshot snap = h->snapshot();
      for (size_t i = 0; i < snap.cumulative.size(); ++i) {
        const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
        fmt::format_to(std::back_inserter(out), "{}_bucket{} {}\n", name_, WithLe(s->labels, le),
                       snap.cumulative[i]);
      }
      // back() is valid even without bounds, since the snapshot has one entry more than there are
      // bounds.
      fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name_, s->labels,
                     FormatValue(snap.sum), name_, s->labels, snap.cumulative.back());
    }
  }
}

Family& Registry::Add(std::unique_ptr<Family> f) {
  // Covers both the name check and the insertion, so two threads cannot register the same name.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& have : families_) {
    if (have->name() == f->name()) throw std::logic_error("metric registered twice: " + f->name());
  }
  families_.push_back(std::move(f));
  // The vector may move its pointers as it grows, but the Family itself stays where it is, so
  // callers can keep the reference.
  return *families_.back();
}

Family& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  return Add(std::make_unique<Family>(std::move(name), std::move(help), Type::kCounter,
                                      std::move(labels), std::vector<double>{}));
}

Family& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  return Add(std::make_unique<Family>(std::move(name), std::move(help), Type::kGauge,
                                      std::move(labels), std::vector<double>{}));
}

Family& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                               std::vector<double> bounds) {
  // Observe searches these bounds by halving and Write adds the buckets up in order, so both need
  // them ascending.
  std::sort(bounds.begin(), bounds.end());
  return Add(std::make_unique<Family>(std::move(name), std::move(help), Type::kHistogram,
                                      std::move(labels), std::move(bounds)));
}

std::string Registry::Expose() const {
  std::string out;
  // The lock order is registry first, then family. Family never takes the registry's lock, so the
  // two cannot deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& f : families_) f->Write(out);
  return out;
}

void WriteHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  // HELP text escapes only backslash and line feed.
  std::string h;
  // Double quotes stay as they are, unlike in EscapeLabelValue, because help text is not enclosed
  // in quotes.
  for (char c : help) {
    if (c == '\\') {
      h += "\\\\";
    } else if (c == '\n') {
      h += "\\n";
    } else {
      h += c;
    }
  }
  const char* t = type == Type::kCounter ? "counter" : type == Type::kGauge ? "gauge" : "histogram";
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, h, name, t);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // A single pass over the input, so the backslashes it adds are not escaped again.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  // Handled apart because fmt would write "nan" and "inf", not the spellings the text format uses.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace vesk::worker::metrics
