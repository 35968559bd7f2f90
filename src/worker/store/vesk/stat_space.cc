// The space statistics task: chunk counts and sizes of streams 1 and 2 from
// the job registry, published per camera in the Redis hash "stat:<objid>".
#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "worker/store/vesk/store.h"
#include "worker/store/vesk/utils.h"
#include "worker/util/worker_metrics.h"

namespace vesk::worker {
namespace {

struct StreamFigures {
  int64_t count = 0;
  int64_t bytes = 0;
};

// Whole number of a stream tag ("1"), or nullopt.
std::optional<int64_t> StreamNumber(const Json& tags) {
  // The tests run in this order because a const Json may not be indexed by a key it lacks. A
  // missing or non-string tag gives nullopt, and the caller drops the series.
  if (!tags.is_object() || !tags.contains("stream") || !tags["stream"].is_string()) {
    return std::nullopt;
  }
  const std::string& s = tags["stream"].get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    // The bound is tested before the multiplication, so v ends at 10,000,009 at most and cannot
    // overflow. A sign, space or letter anywhere rejects the whole tag: "12a" gives nullopt, not
    // 12.
    if (c < '0' || c > '9' || v > 1'000'000) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Space in MiB, rate per hour and per day of one stream: each chunk covers
// 30 seconds, so 120 chunks make one hour.
std::array<int64_t, 3> Figures(const StreamFigures& f) {
  // Each division drops its remainder. 300 chunks of 3,000 MiB in all give 2 hours, 1,500 MiB per
  // hour and 36,000 per day. Below 120 chunks the rates are 0, which avoids a division by zero,
  // while the space is still reported.
  const int64_t space = f.bytes / 1024 / 1024;
  const int64_t hours = f.count / 120;
  const int64_t per_hour = hours >= 1 ? space / hours : 0;
  return {space, per_hour, per_hour * 24};
}

}  // namespace

void Store::RunStatSpace(const StatSpaceTask& task, const Logger& log) {
  if (task.Objids.empty()) {
    NoteTaskOutcome(TaskOutcome::kSkipped);
    log.Warn("empty objids list, skipping task");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string ids = Brackets(task.Objids);
  log.Infof("start collecting stats for cameras: {}", ids);

  Json params = Json::object();
  std::vector<std::string> alternatives;
  // Only generated names enter the query text and the ids travel as bound values: two cameras give
  // "objid = $objid0 OR objid = $objid1".
  for (size_t i = 0; i < task.Objids.size(); ++i) {
    const std::string name = fmt::format("objid{}", i);
    params[name] = task.Objids[i];
    alternatives.push_back(fmt::format("objid = ${}", name));
  }
  // AND binds tighter than OR, so without the first pair of parentheses the stream condition would
  // apply to the last camera only.
  const std::string cond =
      fmt::format("({}) AND (stream = '1' OR stream = '2')", fmt::join(alternatives, " OR "));
  InfluxQueryResult r = influxQuery(
      db_->Influx(), db_->influxconf().Database,
      fmt::format("SELECT count(size) AS cnt, sum(size) AS total FROM jobs WHERE {} GROUP BY "
                  "objid, stream",
                  cond),
      params);
  if (!r.status.ok()) {
    NoteTaskOutcome(TaskOutcome::kFailure);
    log.Errorf("querying space stat for {} finished with error: {}", cond, r.status.message());
    // Without any answer there is nothing to count: writing zeros would
    // wipe the figures of the last successful run.
    if (!r.response) return;
  }

  std::map<std::string, std::map<int64_t, StreamFigures>> figures;
  if (r.response && r.response->contains("results") && (*r.response)["results"].is_array()) {
    for (const Json& result : (*r.response)["results"]) {
      if (!result.is_object() || !result.contains("series") || !result["series"].is_array()) {
        continue;
      }
      for (const Json& series : result["series"]) {
        // value() throws on anything but an object, so this test has to come first.
        if (!series.is_object()) continue;
        const Json tags = series.value("tags", Json::object());
        std::optional<int64_t> stream = StreamNumber(tags);
        if (!stream) continue;
        const std::string objid = tags.contains("objid") && tags["objid"].is_string()
                                      ? tags["objid"].get<std::string>()
                                      : "";
        if (objid.empty() || (*stream != 1 && *stream != 2)) continue;
        const Json columns = series.value("columns", Json::array());
        const Json values = series.value("values", Json::array());
        if (!columns.is_array() || !values.is_array()) continue;
        for (const Json& row : values) {
          if (!row.is_array()) continue;
          // Cells are matched by column name, so the position of cnt and total and the presence of
          // other columns do not matter. The loop stops at the shorter of the two arrays.
          for (size_t c = 0; c < columns.size() && c < row.size(); ++c) {
            if (columns[c] == "cnt") {
              figures[objid][*stream].count = parseInt64(row[c]);
            } else if (columns[c] == "total") {
              const int64_t total = parseInt64(row[c]);
              // The size is kept as a magnitude, -5 becoming 5. The smallest int64 has no positive
              // counterpart and llabs on it is undefined, so the largest int64 is used for it.
              figures[objid][*stream].bytes = total == std::numeric_limits<int64_t>::min()
                                                  ? std::numeric_limits<int64_t>::max()
                                                  : std::llabs(total);
            }
          }
        }
      }
    }
  }

  // Goes over the requested ids, not over the answer: operator[] creates zero figures for a camera
  // or stream without a series, so each write sets all six fields.
  for (const std::string& id : task.Objids) {
    const auto s1 = Figures(figures[id][1]);
    const auto s2 = Figures(figures[id][2]);
    Status st =
        db_->Redis().HSet(kStatKeyPrefix + id, {
                                                   {"STAT_VA_SPACE", std::to_string(s1[0])},
                                                   {"STAT_VA_RATE_HOUR", std::to_string(s1[1])},
                                                   {"STAT_VA_RATE_DAY", std::to_string(s1[2])},
                                                   {"STAT_VA_SPACE_2", std::to_string(s2[0])},
                                                   {"STAT_VA_RATE_HOUR_2", std::to_string(s2[1])},
                                                   {"STAT_VA_RATE_DAY_2", std::to_string(s2[2])},
                                               });
    if (!st.ok()) {
      // Ends the run: cameras later in the list keep what their hashes held before.
      NoteTaskOutcome(TaskOutcome::kFailure);
      log.Errorf("could not write device stat for '{}': {}", id, st.message());
      return;
    }
  }
  log.Infof("finished collecting stat for cameras {}, {} elapsed", ids,
            FormatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace vesk::worker
