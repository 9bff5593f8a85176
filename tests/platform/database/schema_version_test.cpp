// Generation check and record over an in-memory key-value view.
#include <gtest/gtest.h>

#include <map>

#include "platform/database/schema_version.h"

using namespace canvass::store;

namespace {

// Runs check_schema and record_schema against a map that counts its writes. Each table row seeds
// the map and checks it; a row that passes is then recorded and the whole map compared, while a
// refused row must throw before anything is written. The second test pins the refusal text and the
// error for values that are not whole numbers.
struct MapKv : KeyValue {
    std::map<std::string, std::string> values;
    int writes = 0;
    std::optional<std::string> get(const std::string& key) override {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& key, const std::string& value) override {
        // Counts every call, even one that stores an equal value, so a needless rewrite shows up.
        ++writes;
        values[key] = value;
    }
};

}  // namespace

TEST(SchemaGenerations, CheckAndRecord) {
    struct Case {
        std::map<std::string, std::string> stored;
        bool refused;
        std::map<std::string, std::string> after;
    };
    // The floor alone decides: version 10 with floor 1 passes and stays 10, while floor 2 is
    // refused with no version stored at all. A missing, empty or "0" floor passes and is raised to
    // 1.
    const Case cases[] = {
        {{}, false, {{"schema_version", "1"}, {"schema_compat_floor", "1"}}},
        {{{"schema_compat_floor", "0"}}, false, {{"schema_version", "1"}, {"schema_compat_floor", "1"}}},
        {{{"schema_compat_floor", ""}, {"schema_version", ""}}, false, {{"schema_version", "1"}, {"schema_compat_floor", "1"}}},
        {{{"schema_version", "3"}, {"schema_compat_floor", "1"}}, false, {{"schema_version", "3"}, {"schema_compat_floor", "1"}}},
        {{{"schema_version", "10"}, {"schema_compat_floor", "1"}}, false, {{"schema_version", "10"}, {"schema_compat_floor", "1"}}},
        {{{"schema_compat_floor", "2"}}, true, {}},
        {{{"schema_compat_floor", "10"}}, true, {}},
    };
    for (const auto& c : cases) {
        MapKv kv;
        kv.values = c.stored;
        if (c.refused) {
            EXPECT_THROW(check_schema(kv, "This station database"), SchemaTooNewError);
            EXPECT_EQ(kv.writes, 0);
            continue;
        }
        check_schema(kv, "This station database");
        record_schema(kv);
        EXPECT_EQ(kv.values, c.after);
        // Taken as a baseline because the rows start from different stored values and need
        // different numbers of writes.
        const int writes = kv.writes;
        record_schema(kv);  // up to date: only reads
        EXPECT_EQ(kv.writes, writes);
    }
}

TEST(SchemaGenerations, RefusalMessageAndBadValues) {
    MapKv kv;
    kv.values["schema_compat_floor"] = "2";
    try {
        check_schema(kv, "This station database");
        FAIL();
    } catch (const SchemaTooNewError& e) {
        EXPECT_STREQ(e.what(),
                     "This station database was upgraded by a newer version of this app (it needs schema "
                     "generation 2 or newer; this code is generation 1). Deploy the newer version again, or "
                     "restore a backup taken before the upgrade.");
    }
    kv.values["schema_compat_floor"] = "abc";
    EXPECT_THROW(check_schema(kv, "x"), SchemaValueError);
    // Assigning the whole map also removes the bad floor, so the version alone causes this error.
    kv.values = {{"schema_version", "1.5"}};
    EXPECT_THROW(record_schema(kv), SchemaValueError);
    // The map was filled directly, not through set, so zero means that neither function wrote
    // anything in this test.
    EXPECT_EQ(kv.writes, 0);
}
