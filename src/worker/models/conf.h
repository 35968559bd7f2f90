#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/base/time.h"

namespace vesk::worker {

// Object (camera) configuration as the platform keeps it in PostgreSQL.
struct ObjectDescriptor {
  std::string Objid;
  std::string Name;
  std::string Udid;
  Time UpdatedAt;
};

struct Object : ObjectDescriptor {
  std::string Realm;
  std::string Description;
  std::string Type;
  Time Stime;
  std::map<std::string, std::string> Attributes;
};

struct ObjectSelector {
  // Absent and empty differ: without a list, Realm and Type select.
  std::optional<std::vector<std::string>> ObjidList;
  std::string Type;
  std::string Realm;
  std::map<std::string, std::string> AttrVals;  // attribute name -> required value
  std::vector<std::string> AttrList;            // attribute names to fetch
};

using ObjAttr = std::map<std::string, std::map<std::string, std::string>>;
// Looked up once per registered job: by hash.
using StoragePoolMap = std::unordered_map<std::string, std::string>;
using RealmsMap = std::map<std::string, std::string>;
using ObjectMap = std::map<std::string, Object>;

}  // namespace vesk::worker
