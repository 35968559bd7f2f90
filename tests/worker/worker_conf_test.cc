// The object configuration queries against PostgreSQL, with their caches.
#include "worker_fixture.h"

namespace vesk::worker::testing {
namespace {

// Seeds one object per special case: cam1 has a NULL udid, cam2 no storage pool, dead is marked
// deleted, norealm has a NULL realm and twice holds the same attribute row two times. The last id
// contains a quote, a backslash, a comma and braces, which have a meaning inside PostgreSQL array
// literals and so test how id lists are passed.
class ConfTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (IsSkipped()) return;
    Sql("INSERT INTO _objs (obj, realm, udid, type, name, stime) VALUES "
        "('cam1','r1',NULL,'camera','one','2024-01-02 03:04:05.5'), "
        "('cam2','r1','u2','camera','two','2024-01-02 03:04:05'), "
        "('cam3','r1','u3','sensor','three','2024-01-02 03:04:05'), "
        "('dead','r1','u4','camera','gone','2024-01-02 03:04:05'), "
        "('norealm',NULL,'u5','camera','five','2024-01-02 03:04:05'), "
        "('twice','r1','u6','camera','six','2024-01-02 03:04:05'), "
        "('q\"u\\o,{}','r1','u7','camera','seven','2024-01-02 03:04:05')");
    Sql("UPDATE _objs SET deleted = 1 WHERE obj = 'dead'");
    Sql("INSERT INTO _obj_attr VALUES ('cam1','STORAGE_POOL','p1'), ('cam1','MODE','it''s on'), "
        "('cam2','MODE','off'), ('dead','STORAGE_POOL','p9'), ('norealm','STORAGE_POOL','p5'), "
        "('twice','STORAGE_POOL','p6'), ('twice','STORAGE_POOL','p6'), "
        "('q\"u\\o,{}','STORAGE_POOL','p7')");
    Start();
  }
  Conf& conf() { return service_->store().conf(); }
};

// Objects whose row cannot be read (a NULL realm) are absent, as from
// GetObjects; the descriptors found are cached for GetObjectDescriptors.
TEST_F(ConfTest, StoragePools) {
  // Of the seven ids, nope has no row, dead is deleted and norealm can't be read, which leaves
  // four. None of the three turns the query into an error.
  ObjectSelector sel;
  sel.ObjidList =
      std::vector<std::string>{"cam1", "cam2", "dead", "nope", "norealm", "twice", "q\"u\\o,{}"};
  sel.AttrList = {"STORAGE_POOL"};
  Result<ObjectMap> objects = conf().GetObjects(sel, true);
  ASSERT_TRUE(objects.ok()) << objects.status().message();
  std::vector<std::string> ids;
  for (const auto& [id, o] : *objects) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cam1", "cam2", "q\"u\\o,{}", "twice"}));

  // Descriptors live for a minute. Moving past it means that the ones found after the table is
  // dropped were cached by GetStoragePoolsMap and not by the call above.
  clock_.Advance(61);  // what GetObjects cached is old now
  Result<StoragePoolMap> pools = conf().GetStoragePoolsMap(sel);
  ASSERT_TRUE(pools.ok()) << pools.status().message();
  // An object without the attribute stays in the map with an empty pool, and the duplicate rows of
  // twice collapse into one entry.
  EXPECT_EQ(*pools,
            (StoragePoolMap{{"cam1", "p1"}, {"cam2", ""}, {"twice", "p6"}, {"q\"u\\o,{}", "p7"}}));

  // From here on a read of _objs fails, so descriptors can come from the cache alone. The pool map
  // is queried anew on each call and therefore fails.
  Sql("DROP TABLE _objs CASCADE");
  auto d = conf().GetObjectDescriptors({"cam1", "cam2", "twice"});
  // The size is asserted first because operator[] below would quietly create a missing entry.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d["cam1"].Name, "one");
  EXPECT_EQ(d["cam1"].Udid, "");
  EXPECT_EQ(d["cam2"].Udid, "u2");
  EXPECT_FALSE(conf().GetStoragePoolsMap(sel).ok());
}

TEST_F(ConfTest, GetObject) {
  Result<Object> o = conf().GetObject("cam1", true);
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->Realm, "r1");
  EXPECT_EQ(o->Udid, "");
  EXPECT_EQ(o->Name, "one");
  // 1704164645 is 2024-01-02 03:04:05 UTC, and the half second of the stored timestamp arrives as
  // 500000000 nanoseconds.
  EXPECT_EQ(o->Stime, Time::FromUnix(1704164645, 500000000));
  EXPECT_EQ(o->Attributes,
            (std::map<std::string, std::string>{{"MODE", "it's on"}, {"STORAGE_POOL", "p1"}}));
  // A deleted object gives the same "not found" as an id that never existed.
  EXPECT_EQ(conf().GetObject("dead", false).status().message(), "Object ID=dead not found");
  EXPECT_EQ(conf().GetObject("", false).status().message(), "objid cannot be empty");
}

TEST_F(ConfTest, SelectorsByRealmTypeAndAttributes) {
  ObjectSelector sel;
  // A realm without a type is refused by both queries. Setting Type below is what lets the same
  // selector run.
  sel.Realm = "r1";
  EXPECT_EQ(conf().GetObjects(sel, false).status().message(),
            "objid list or realm/type should be provided");
  EXPECT_EQ(conf().GetObjectAttributes(sel).status().message(),
            "objid list or realm should be provided");

  sel.Type = "camera";
  // AttrVals chooses the objects but doesn't trim them: cam1 matches on MODE and still comes back
  // with both of its attributes.
  sel.AttrVals = {{"MODE", "it's on"}};
  Result<ObjectMap> objects = conf().GetObjects(sel, true);
  ASSERT_TRUE(objects.ok()) << objects.status().message();
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(objects->begin()->first, "cam1");
  EXPECT_EQ(objects->begin()->second.Attributes.size(), 2u);

  // AttrList works the other way round and limits the attributes returned. Cameras without MODE,
  // such as twice, are left out instead of appearing with an empty map.
  sel.AttrVals.clear();
  sel.AttrList = {"MODE"};
  Result<ObjAttr> attrs = conf().GetObjectAttributes(sel);
  ASSERT_TRUE(attrs.ok()) << attrs.status().message();
  EXPECT_EQ(*attrs, (ObjAttr{{"cam1", {{"MODE", "it's on"}}}, {"cam2", {{"MODE", "off"}}}}));

  // A fresh selector, so that no realm, type or attribute filter carries over.
  ObjectSelector ids;
  ids.ObjidList = std::vector<std::string>{"dead"};
  attrs = conf().GetObjectAttributes(ids);  // deleted objects are not excluded here
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ((*attrs)["dead"]["STORAGE_POOL"], "p9");
}

TEST_F(ConfTest, DescriptorsAreCachedForAMinute) {
  auto d = conf().GetObjectDescriptors({"cam2", "dead"});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d["cam2"].Name, "two");
  Sql("UPDATE _objs SET name = 'renamed' WHERE obj = 'cam2'");
  // 59 seconds is still within the lifetime and returns the old name; 2 more make 61 and force a
  // new read.
  clock_.Advance(59);
  EXPECT_EQ(conf().GetObjectDescriptors({"cam2"})["cam2"].Name, "two");
  clock_.Advance(2);
  EXPECT_EQ(conf().GetObjectDescriptors({"cam2"})["cam2"].Name, "renamed");
  EXPECT_TRUE(conf().GetObjectDescriptors({}).empty());
}

TEST_F(ConfTest, RealmsIncludeDeletedObjectsAndAreRemembered) {
  // Unlike the descriptors, realms are found for deleted objects too. An unknown id is just absent
  // from the result.
  Result<RealmsMap> realms = conf().GetRealmsMap({"cam1", "dead", "nope"});
  ASSERT_TRUE(realms.ok());
  EXPECT_EQ(*realms, (RealmsMap{{"cam1", "r1"}, {"dead", "r1"}}));
  Sql("DROP TABLE _objs CASCADE");
  realms = conf().GetRealmsMap({"cam1"});
  ASSERT_TRUE(realms.ok()) << realms.status().message();
  EXPECT_EQ(*realms, (RealmsMap{{"cam1", "r1"}}));
  // The earlier miss for nope was not remembered, so asking again needs the dropped table and
  // fails, while cam1 is still answered from memory.
  EXPECT_FALSE(conf().GetRealmsMap({"nope"}).ok());
}

}  // namespace
}  // namespace vesk::worker::testing
