// Object configuration queries over the platform's tables _objs and
// _obj_attr. Every value from a request is a bound parameter; lists are bound
// as one array parameter whose element type PostgreSQL takes from the column.
// Statements are unnamed (parsed with their parameters in one exchange), so
// that a connection pooler in transaction mode in front of the database works.
#include <optional>

#include <fmt/format.h>

#include "vesk/base/time.h"
#include "worker/store/vesk/store.h"
#include "worker/util/worker_metrics.h"

namespace vesk::worker {
namespace {

constexpr char kObjectColumns[] =
    "o.obj, o.realm, COALESCE(o.udid,''), o.type, o.name, o.description, o.stime";

std::string Text(const pqxx::field& f) { return f.is_null() ? "" : f.c_str(); }

// A row's fields left to right through one field object: taking each field
// by itself copies the result's shared handle every time.
class Columns {
 public:
  explicit Columns(pqxx::row::const_iterator first) : f_(std::move(first)) {}
  bool Null() const { return f_->is_null(); }
  std::string_view View() const { return {f_->c_str(), f_->size()}; }
  void Next() { ++f_; }
  void Skip(int n) { f_ += n; }

 private:
  pqxx::row::const_iterator f_;
};

// Calls fn(Columns) for each row, without a copy of the row.
template <typename Fn>
void ForEachRow(const pqxx::result& r, Fn&& fn) {
  // Iterators are rows holding the result's handles: each one made costs
  // their copies, so the end is made once.
  const auto end = r.end();
  for (auto row = r.begin(); row != end; ++row) fn(Columns(row->begin()));
}

// Reads o.obj .. o.stime starting at the cursor's column; fails on NULL
// where a value is needed, as a row that cannot be read.
std::optional<Object> ReadObject(Columns& c) {
  Object o;
  std::string* text[] = {&o.Objid, &o.Realm, &o.Udid, &o.Type, &o.Name, &o.Description};
  for (std::string* field : text) {
    if (c.Null() && field != &o.Udid) return std::nullopt;
    *field = c.View();
    c.Next();
  }
  if (c.Null()) return std::nullopt;
  Result<Time> t = ParsePgTimestamp(c.View());
  if (!t.ok()) return std::nullopt;
  c.Next();
  o.Stime = *t;
  return o;
}

// The storage pools of listed objects with the descriptors to cache, in one
// answer: a row per object and "STORAGE_POOL" attribute. Objects whose row
// GetObjects could not read (a NULL or an unreadable time) are left out, as
// there.
constexpr char kPoolsQuery[] =
    "SELECT o.obj, o.name, COALESCE(o.udid,''), o.stime, a.val FROM _objs o "
    "LEFT JOIN _obj_attr a ON a.obj = o.obj AND a.attr = 'STORAGE_POOL' "
    "WHERE o.deleted = 0 AND o.obj = ANY($1) AND o.realm IS NOT NULL AND o.type IS NOT NULL "
    "AND o.name IS NOT NULL AND o.description IS NOT NULL";

}  // namespace

Result<Object> Store::GetObject(const std::string& objid, bool with_attributes) {
  if (objid.empty()) return InvalidArgument("objid cannot be empty");
  std::optional<Object> found;
  Status st = db_->DB().Run([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pqxx::result r = tx.exec_params(
        "SELECT realm, COALESCE(udid,''), type, name, description, stime "
        "FROM _objs WHERE obj = $1 AND deleted = 0",
        objid);
    if (r.empty()) return;
    Object o;
    o.Objid = objid;
    o.Realm = r[0][0].as<std::string>();
    o.Udid = r[0][1].as<std::string>();
    o.Type = r[0][2].as<std::string>();
    o.Name = r[0][3].as<std::string>();
    o.Description = r[0][4].as<std::string>();
    Result<Time> t = ParsePgTimestamp(r[0][5].as<std::string>());
    if (!t.ok()) throw std::runtime_error(t.status().message());
    o.Stime = *t;
    if (with_attributes) {
      for (const pqxx::row& a :
           tx.exec_params("SELECT attr, val FROM _obj_attr WHERE obj = $1", objid)) {
        o.Attributes[a[0].as<std::string>()] = a[1].as<std::string>();
      }
    }
    found = std::move(o);
  });
  if (!st.ok()) return st;
  if (!found) return NotFound("Object ID=" + objid + " not found");
  obj_cache_.set(std::vector<ObjectDescriptor>{*found});
  return *found;
}

Result<ObjectMap> Store::GetObjects(const ObjectSelector& sel, bool with_attributes) {
  if (!sel.ObjidList && (sel.Realm.empty() || sel.Type.empty())) {
    return InvalidArgument("objid list or realm/type should be provided");
  }
  ObjectMap out;
  if (sel.ObjidList && sel.ObjidList->empty()) return out;
  // With an id list the attributes come in the same answer (one row per
  // object and attribute); otherwise the ids found select them afterwards.
  const bool joined = with_attributes && sel.ObjidList;
  std::vector<std::string> params;
  std::string q;
  if (joined) {
    q = fmt::format(
        "SELECT {}, a.attr, a.val FROM _objs o LEFT JOIN _obj_attr a ON a.obj = o.obj{} "
        "WHERE o.deleted = 0 AND o.obj = ANY($1)",
        kObjectColumns, sel.AttrList.empty() ? "" : " AND a.attr = ANY($2)");
    params.push_back(PgArrayLiteral(*sel.ObjidList));
    if (!sel.AttrList.empty()) params.push_back(PgArrayLiteral(sel.AttrList));
  } else if (sel.ObjidList) {
    q = fmt::format("SELECT {} FROM _objs o WHERE o.deleted = 0 AND o.obj = ANY($1)",
                    kObjectColumns);
    params.push_back(PgArrayLiteral(*sel.ObjidList));
  } else {
    q = fmt::format("SELECT {} FROM _objs o", kObjectColumns);
    params = {sel.Realm, sel.Type};
    int k = 0;
    for (const auto& [attr, val] : sel.AttrVals) {
      params.push_back(attr);
      params.push_back(val);
      q += fmt::format(
          " JOIN _obj_attr a{0} ON a{0}.obj = o.obj AND a{0}.attr = ${1} AND "
          "a{0}.val = ${2}",
          k, params.size() - 1, params.size());
      ++k;
    }
    q += " WHERE o.deleted = 0 AND o.realm = $1 AND o.type = $2";
  }
  Status st = db_->DB().Run([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    std::vector<std::string> ids;
    const pqxx::result r = tx.exec_params(q, pqxx::prepare::make_dynamic_params(params));
    ForEachRow(r, [&](Columns c) {
      auto it = out.find(std::string(c.View()));
      if (it == out.end() || !joined) {
        std::optional<Object> o = ReadObject(c);
        if (!o) return;  // a row that cannot be read is left out
        ids.push_back(o->Objid);
        it = out.insert_or_assign(o->Objid, std::move(*o)).first;
      } else {
        c.Skip(7);
      }
      if (!joined || c.Null()) return;
      const std::string_view attr = c.View();
      c.Next();
      if (!c.Null()) it->second.Attributes[std::string(attr)] = c.View();
    });
    if (!with_attributes || joined || ids.empty()) return;
    std::string aq = "SELECT obj, attr, val FROM _obj_attr WHERE obj = ANY($1)";
    std::vector<std::string> ap = {PgArrayLiteral(ids)};
    if (!sel.AttrList.empty()) {
      aq += " AND attr = ANY($2)";
      ap.push_back(PgArrayLiteral(sel.AttrList));
    }
    for (const pqxx::row& a : tx.exec_params(aq, pqxx::prepare::make_dynamic_params(ap))) {
      if (a[0].is_null() || a[1].is_null() || a[2].is_null()) continue;
      auto it = out.find(a[0].c_str());
      if (it == out.end()) continue;
      it->second.Attributes[a[1].c_str()] = a[2].c_str();
    }
  });
  if (!st.ok()) return st;
  obj_cache_.set(out);
  return out;
}

Result<ObjAttr> Store::GetObjectAttributes(const ObjectSelector& sel) {
  if (!sel.ObjidList && (sel.Realm.empty() || sel.Type.empty())) {
    return InvalidArgument("objid list or realm should be provided");
  }
  ObjAttr out;
  std::vector<std::string> params;
  std::vector<std::string> conds;
  if (sel.ObjidList && !sel.ObjidList->empty()) {
    params.push_back(PgArrayLiteral(*sel.ObjidList));
    conds.push_back(fmt::format("o.obj = ANY(${})", params.size()));
  }
  if (!sel.Type.empty()) {
    params.push_back(sel.Type);
    conds.push_back(fmt::format("o.type = ${}", params.size()));
  }
  if (!sel.Realm.empty()) {
    params.push_back(sel.Realm);
    conds.push_back(fmt::format("o.realm = ${}", params.size()));
  }
  // An empty list with neither type nor realm would select every object.
  if (conds.empty()) return out;
  if (!sel.AttrList.empty()) {
    params.push_back(PgArrayLiteral(sel.AttrList));
    conds.push_back(fmt::format("a.attr = ANY(${})", params.size()));
  }
  const std::string q = fmt::format(
      "SELECT a.obj, a.attr, a.val FROM _obj_attr a JOIN _objs o ON o.obj = a.obj WHERE {}",
      fmt::join(conds, " AND "));
  Status st = db_->DB().Run([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const pqxx::row& a : tx.exec_params(q, pqxx::prepare::make_dynamic_params(params))) {
      out[a[0].as<std::string>()][a[1].as<std::string>()] = a[2].as<std::string>();
    }
  });
  if (!st.ok()) return st;
  return out;
}

std::map<std::string, ObjectDescriptor> Store::GetObjectDescriptors(
    const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::map<std::string, ObjectDescriptor> cached = obj_cache_.get(ids);
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    if (!cached.count(id)) missing.push_back(id);
  }
  NoteCacheLookup(CacheName::kObject, ids.size() - missing.size(), missing.size());
  if (!missing.empty()) {
    ObjectSelector sel;
    sel.ObjidList = missing;
    (void)GetObjects(sel, false);  // fills the cache
  }
  return obj_cache_.get(ids);
}

Result<RealmsMap> Store::GetRealmsMap(const std::vector<std::string>& ids) {
  RealmsMap out;
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    std::string realm = realm_cache_.get(id);
    if (!realm.empty()) {
      out[id] = realm;
    } else {
      missing.push_back(id);
    }
  }
  NoteCacheLookup(CacheName::kRealm, ids.size() - missing.size(), missing.size());
  if (missing.empty()) return out;
  Status st = db_->DB().Run([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const pqxx::row& row : tx.exec_params("SELECT obj, realm FROM _objs WHERE obj = ANY($1)",
                                               PgArrayLiteral(missing))) {
      const std::string id = row[0].as<std::string>();
      const std::string realm = Text(row[1]);
      out[id] = realm;
      realm_cache_.set(id, realm);
    }
  });
  if (!st.ok()) return st;
  return out;
}

Result<StoragePoolMap> Store::GetStoragePoolsMap(const ObjectSelector& sel) {
  if (sel.ObjidList) {
    // GetObjects' answer for a list (pools and cached descriptors alike)
    // without building the objects.
    StoragePoolMap out;
    if (sel.ObjidList->empty()) return out;
    out.reserve(sel.ObjidList->size());
    std::vector<ObjectDescriptor> found;
    found.reserve(sel.ObjidList->size());
    Status st = db_->DB().Run([&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      const pqxx::result r = tx.exec_params(kPoolsQuery, PgArrayLiteral(*sel.ObjidList));
      ForEachRow(r, [&](Columns c) {
        auto [it, first] = out.try_emplace(std::string(c.View()));
        if (first) {
          ObjectDescriptor d;
          d.Objid = it->first;
          c.Next();
          d.Name = c.View();
          c.Next();
          d.Udid = c.View();
          c.Next();
          if (c.Null() || !ReadsAsPgTimestamp(c.View())) {
            out.erase(it);
            return;
          }
          found.push_back(std::move(d));
        } else {
          c.Skip(3);
        }
        c.Next();
        if (!c.Null()) it->second = c.View();
      });
    });
    if (!st.ok()) return st;
    obj_cache_.set(found);
    return out;
  }
  ObjectSelector pools = sel;
  pools.AttrList = {"STORAGE_POOL"};
  VESK_ASSIGN_OR_RETURN(ObjectMap objects, GetObjects(pools, true));
  StoragePoolMap out;
  for (const auto& [id, o] : objects) {
    auto it = o.Attributes.find("STORAGE_POOL");
    out[id] = it == o.Attributes.end() ? "" : it->second;
  }
  return out;
}

}  // namespace vesk::worker
