#include "worker/store/vesk/store.h"

#include "vesk/new.h"

namespace vesk::worker {

void ObjectCache::set(const std::map<std::string, ObjectDescriptor>& descriptors) {
  const Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, d] : descriptors) {
    ObjectDescriptor entry = d;
    entry.UpdatedAt = now;
    entries_[id] = std::move(entry);
  }
}

void ObjectCache::set(const ObjectMap& objects) {
  const Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, o] : objects) {
    // Assigning into the kept entry reuses its strings.
    ObjectDescriptor& entry = entries_[id];
    entry.Objid = o.Objid;
    entry.Name = o.Name;
    entry.Udid = o.Udid;
    entry.UpdatedAt = now;
  }
}

std::map<std::string, ObjectDescriptor> ObjectCache::get(
    const std::vector<std::string>& ids) const {
  const Time now = clock_.Now();
  std::map<std::string, ObjectDescriptor> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    const int64_t age_ns = (now.sec - it->second.UpdatedAt.sec) * 1'000'000'000 +
                           (now.nsec - it->second.UpdatedAt.nsec);
    if (age_ns < 60'000'000'000) out[id] = it->second;
  }
  return out;
}

void RealmCache::set(const std::string& objid, const std::string& realm) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[objid] = realm;
}

std::string RealmCache::get(const std::string& objid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(objid);
  return it == entries_.end() ? "" : it->second;
}

Store::Store(std::unique_ptr<Database> db, const VESKConfig& vesk_conf, Logger logger,
             Options options)
    : db_(std::move(db)),
      vesk_conf_(vesk_conf),
      logger_(std::move(logger)),
      options_(std::move(options)),
      obj_cache_(*options_.clock) {}

Store::~Store() { Stop(); }

Status Store::Connect() {
  VESK_RETURN_IF_ERROR(db_->Connect());
  VESK_ASSIGN_OR_RETURN(
      vesk_, options_.new_storage ? options_.new_storage(options_.env) : New(options_.env));
  return Status::OK();
}

Status Store::Close() { return db_->Close(); }

Status Store::CheckHealth() { return db_->Influx().Ping("5s"); }

void Store::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_ = true;
  stop_cv_.notify_all();
}

bool Store::Pause() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return !stop_cv_.wait_for(lock, options_.poll_interval, [&] { return stopping_; });
}

}  // namespace vesk::worker
