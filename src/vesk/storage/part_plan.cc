#include "vesk/storage/part_plan.h"

namespace vesk {
namespace {

// Builds the plan part by part; the open run is the upload part that small
// chunks (and heads of large ones) are gathered into.
class Planner {
 public:
  // Appends bytes to the open run.
  void Gather(size_t chunk, int64_t offset, int64_t length) {
    run_.pieces.push_back({chunk, offset, length});
    run_.length += length;
  }
  int64_t run_length() const { return run_.length; }

  // Ends the open run as an upload part (nothing when it is empty).
  void CloseRun() {
    if (run_.length == 0) return;
    run_.upload = true;
    run_.file_offset = file_end_;
    file_end_ += run_.length;
    parts_.push_back(std::move(run_));
    run_ = PlannedPart{};
  }

  // Copies a range of a chunk inside the service, in even pieces of at most
  // kMaxPartSize. Only called with no open run.
  void Copy(size_t chunk, int64_t offset, int64_t length) {
    const int64_t n = (length + kMaxPartSize - 1) / kMaxPartSize;
    const int64_t base = length / n;
    const int64_t extra = length % n;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t len = base + (i < extra ? 1 : 0);
      PlannedPart p;
      p.pieces.push_back({chunk, offset, len});
      p.length = len;
      parts_.push_back(std::move(p));
      offset += len;
    }
  }

  std::vector<PlannedPart> Finish() {
    CloseRun();
    return std::move(parts_);
  }

 private:
  std::vector<PlannedPart> parts_;
  PlannedPart run_;
  int64_t file_end_ = 0;
};

}  // namespace

std::vector<PlannedPart> PlanParts(const std::vector<int64_t>& sizes) {
  size_t last = sizes.size();  // the last non-empty chunk
  for (size_t i = sizes.size(); i-- > 0;) {
    if (sizes[i] > 0) {
      last = i;
      break;
    }
  }
  // What travels through the program: the small chunks and, per run, at
  // most max(5 MiB - run, L) < 10 MiB of the large chunk (L bytes) that
  // follows the run; exactly 5 MiB - run whenever L >= 10 MiB - run. Large
  // chunks after no run, or after a run of at least 5 MiB, are copied
  // whole inside the service.
  Planner plan;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int64_t size = sizes[i];
    if (size <= 0) continue;
    const int64_t run = plan.run_length();
    if (size <= kMinPartSize) {
      // A run of small chunks stays one part until it would outgrow the
      // largest part (only groups of more than 5 GiB, which the grouping
      // does not make, come near it).
      if (run >= kMinPartSize && run + size > kMaxPartSize) plan.CloseRun();
      plan.Gather(i, 0, size);
      continue;
    }
    if (run == 0) {
      plan.Copy(i, 0, size);
    } else if (run >= kMinPartSize) {
      plan.CloseRun();
      plan.Copy(i, 0, size);
    } else if (const int64_t head = kMinPartSize - run; size - head >= kMinPartSize || i == last) {
      // The run is topped up to exactly the minimum part with the chunk's
      // head; the rest is a part of at least the minimum, or the last one.
      plan.Gather(i, 0, head);
      plan.CloseRun();
      plan.Copy(i, head, size - head);
    } else {
      // The rest after a head would be a part under the minimum that is
      // not the last, which S3 refuses (EntityTooSmall): the whole chunk,
      // less than 10 MiB - run, joins the run instead.
      plan.Gather(i, 0, size);
    }
  }
  return plan.Finish();
}

int64_t DownloadedBytes(const std::vector<PlannedPart>& plan) {
  int64_t n = 0;
  for (const PlannedPart& p : plan) {
    if (p.upload) n += p.length;
  }
  return n;
}

}  // namespace vesk
