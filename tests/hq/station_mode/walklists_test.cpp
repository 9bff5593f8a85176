// The walklist list with its labels and eligibility, one walklist with its doors and voters, and
// the offline bundle.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <string_view>

#include <map>

#include "field/route_distance.h"
#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

// Counts the connections this process opens to canvassing.db files, through a file-system layer
// put in front of SQLite's own as the default one.
struct CanvassingDbOpens {
    // SQLite's default layer as it was before ours went in front. Null also means that the
    // counting layer is not registered yet.
    static inline sqlite3_vfs* base = nullptr;
    // Static because SQLite keeps the pointer it is given at registration and goes on using it for
    // later openings.
    static inline sqlite3_vfs counting{};
    // Atomic because SQLite calls the hook on whichever thread opens a connection.
    static inline std::atomic<int> n{0};
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
        // SQLite opens journals and temporary files through the same hook; the flag keeps those
        // out of the count. The name may be null for a temporary file, so it is tested before it
        // is read.
        if ((flags & SQLITE_OPEN_MAIN_DB) && name && std::string_view(name).ends_with("canvassing.db")) ++n;
        // The real layer gets its own pointer, not ours. The file objects are its own too, since
        // `counting` is a copy of it and so asks SQLite for the same file size.
        return base->xOpen(base, name, file, flags, out);
    }
    static int count() {
        // The first call installs the layer, so connections opened before it are not in the total.
        // A caller must ask for the count once before the work it wants to measure.
        if (!base) {
            base = sqlite3_vfs_find(nullptr);
            counting = *base;
            counting.zName = "counting-opens";
            counting.xOpen = &open;
            // The 1 makes this the default layer, so a later connection that names no layer passes
            // through the counter. Connections already open keep the layer they were opened with.
            sqlite3_vfs_register(&counting, 1);
        }
        // A running total that is not reset between tests; it has meaning only as the difference
        // of two readings.
        return n.load();
    }
};

// Seven walklists that differ in assignee, scope and region code: two of Jo's, one of Ann's, one
// whose assignee has no account, and three without an assignee. Jo is signed in at the end, so
// tests begin with her session and change it only where they need another one.
struct Walklists : StationMode {
    std::map<std::string, std::int64_t> id;  // walklist row ids by name
    std::int64_t door1 = 0, door2 = 0, door3 = 0, v1 = 0, v2 = 0, v3 = 0;

    void SetUp() override {
        StationMode::SetUp();
        auto d = db("ABC");
        id["Alpha"] = walklist(*d, "walklist_alpha", "Alpha", jo, "national", std::nullopt, "campaign_1", 3);
        id["Beta"] = walklist(*d, "walklist_beta", "Beta", jo, "ward", "1441");
        id["Gamma"] = walklist(*d, "walklist_gamma", "Gamma", std::nullopt, "county");
        // The scope is county but no code was given above, so it is set here; without it Gamma
        // could neither show a county's name nor match Jo's county later.
        d->execute("UPDATE walklists SET county_code = '047' WHERE name = 'Gamma'");
        id["Delta"] = walklist(*d, "walklist_delta", "Delta", ann, "constituency");
        d->execute("UPDATE walklists SET constituency_code = '288' WHERE name = 'Delta'");
        id["Echo"] = walklist(*d, "walklist_echo", "Echo", "canvasser_gone", "ward", "9999");
        // The scope is spelt with a capital on purpose: the label does not recognise it, yet
        // eligibility compares it as a ward.
        id["Foxtrot"] = walklist(*d, "walklist_fox", "Foxtrot", std::nullopt, "Ward", "1441");
        id["Golf"] = walklist(*d, "walklist_golf", "Golf", std::nullopt, "ward");
        // Door 3 is stored first and so has the lowest row id of the three. An answer ordered by
        // id instead of by seq_num would put it first and fail the detail test.
        door3 = door(*d, id["Alpha"], 3, 0.0, 0.0);  // not located
        door1 = door(*d, id["Alpha"], 1, -1.2864, 36.8172);
        door2 = door(*d, id["Alpha"], 2, -1.2921, 36.8219);
        v1 = voter(*d, door1, "voter_1");
        v2 = voter(*d, door1, "voter_2");
        v3 = voter(*d, door2, "voter_3");
        // Four results on Alpha's door count (more than its total of 3 doors: remaining stays 0);
        // a result of voter 2 filed under Delta is not Alpha's.
        for (auto [vid, wid, tid] : {std::tuple{v1, id["Alpha"], "result_a1"}, {v2, id["Delta"], "result_d2"},
                                     {v3, id["Alpha"], "result_a3"}})
            d->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes, "
                       "canvassed_at) VALUES (?, ?, ?, ?, 'Moved', 'left', '2024-05-01 10:00:00')",
                       {tid, vid, wid, jo});
        ASSERT_EQ(sign_in("jo").status, 200);
    }
    // Keeps the order of the answer, so comparing with a list of names checks the sorting as well
    // as the selection.
    std::vector<std::string> names(const Json& list) {
        std::vector<std::string> out;
        for (const auto& w : list) out.push_back(w["name"]);
        return out;
    }
};

using V = std::vector<std::string>;

TEST_F(Walklists, TabsAndTheEligibleFilter) {
    struct Case {
        std::string query;
        V want;
    };
    // In name order, which differs from the order of creation: Gamma was stored before Delta.
    const V all = {"Alpha", "Beta", "Delta", "Echo", "Foxtrot", "Gamma", "Golf"};
    // No tab means the caller's own walklists, while an empty or unknown tab means the whole
    // station. The offline tab holds those assigned to somebody else, a vanished assignee
    // included. The eligible filter reacts to exactly "1": " 1" and "yes" leave it off. With it
    // on, Jo keeps just Alpha, because she has no region codes and Beta needs a ward.
    for (const auto& c : {Case{"", {"Alpha", "Beta"}}, Case{"?tab=assigned", {"Alpha", "Beta"}},
                          Case{"?tab=unassigned", {"Foxtrot", "Gamma", "Golf"}}, Case{"?tab=offline", {"Delta", "Echo"}},
                          Case{"?tab=", all}, Case{"?tab=everything", all}, Case{"?eligible=1", {"Alpha"}},
                          Case{"?tab=all&eligible=1", {"Alpha"}}, Case{"?eligible=%201", {"Alpha", "Beta"}},
                          Case{"?eligible=yes", {"Alpha", "Beta"}}}) {
        const auto r = client.get("/api/walklists" + c.query);
        ASSERT_EQ(r.status, 200) << c.query << r.body;
        EXPECT_EQ(names(r.json()), c.want) << c.query;
        no_secret(r);
    }
    // A station without walklists answers an empty list.
    account("BCD", "bo", "Bo");
    ASSERT_EQ(sign_in("bo", "BCD").status, 200);
    EXPECT_EQ(client.get("/api/walklists?tab=all").json(), Json::array());
}

TEST_F(Walklists, EntriesLabelsAndEligibility) {
    const auto r = client.get("/api/walklists?tab=all");
    std::map<std::string, Json> by;
    for (const auto& w : r.json()) by[w["name"]] = w;
    const Json& alpha = by["Alpha"];
    EXPECT_EQ(alpha["id"], id["Alpha"]);
    EXPECT_EQ(alpha["walklist_tid"], "walklist_alpha");
    EXPECT_EQ(alpha["assigned_to"], db("ABC")->scalar("SELECT id FROM canvassers WHERE username = 'jo'")->as_int());
    EXPECT_EQ(alpha["canvasser_name"], "Jo Kamau");
    EXPECT_EQ(alpha["canvasser_typed_id"], jo);
    // Voters 1 and 3 have results filed under Alpha, at two different doors; with a total of 3
    // doors, 3 - 2 = 1 remains.
    EXPECT_EQ(alpha["completed_doors"], 2);
    EXPECT_EQ(alpha["remaining"], 1);
    EXPECT_EQ(alpha["campaign_id"], nullptr);
    EXPECT_EQ(alpha["campaign_tid"], "campaign_1");
    EXPECT_TRUE(alpha["distance_miles"].is_number_float());
    // The JSON library treats 0 and 0.0 as equal, so the text is compared to make sure that a real
    // number is sent.
    EXPECT_EQ(alpha["distance_miles"].dump(), "0.0");
    // Voter 2 lives at one of Alpha's doors, but the result was filed under Delta and counts
    // there.
    EXPECT_EQ(by["Delta"]["completed_doors"], 1);
    EXPECT_EQ(by["Delta"]["remaining"], 0);  // more results than doors: never below 0
    for (const char* key : {"assigned_to", "canvasser_name", "canvasser_typed_id"}) EXPECT_EQ(by["Echo"][key], nullptr);
    EXPECT_EQ(by["Echo"]["assigned_to_tid"], "canvasser_gone");

    struct Case {
        std::string name, label, eligibility;
    };
    // Jo has no region codes at all.
    for (const auto& c : {Case{"Alpha", "National", "eligible"}, Case{"Beta", "Parklands ward", "region_not_set"},
                          Case{"Gamma", "Nairobi County", "region_not_set"},
                          Case{"Delta", "Westlands constituency", "region_not_set"},
                          Case{"Echo", "9999 ward", "region_not_set"}, Case{"Foxtrot", "Ward", "region_not_set"},
                          Case{"Golf", "Unknown ward", "region_not_set"}}) {
        EXPECT_EQ(by[c.name]["scope_label"], c.label) << c.name;
        EXPECT_EQ(by[c.name]["eligibility"], c.eligibility) << c.name;
    }
    // With codes: equal after trimming and case, or outside.
    db("ABC")->execute("UPDATE canvassers SET county_code = '047', constituency_code = '000', ward_code = ' 1441 ' "
                       "WHERE username = 'jo'");
    by.clear();
    for (const auto& w : client.get("/api/walklists?tab=all").json()) by[w["name"]] = w;
    // Jo's ' 1441 ' matches Beta and Foxtrot once trimmed, and 047 matches Gamma; 000 is not
    // Delta's 288. Golf has no code to match, so it changes from region_not_set to outside_region.
    // Labels are left empty because this round does not check them.
    for (const auto& c : {Case{"Alpha", "", "eligible"}, Case{"Beta", "", "eligible"}, Case{"Gamma", "", "eligible"},
                          Case{"Delta", "", "outside_region"}, Case{"Echo", "", "outside_region"},
                          Case{"Foxtrot", "", "eligible"}, Case{"Golf", "", "outside_region"}})
        EXPECT_EQ(by[c.name]["eligibility"], c.eligibility) << c.name;
}

// One connection to canvassing.db serves the names of a whole list, and it is opened for an empty
// list too: beside a call that reads no names, a list costs exactly one more opening.
TEST_F(Walklists, OneCanvassingDbOpeningPerList) {
    auto openings = [&](const std::string& path) {
        // Read before the request; on the first use this also installs the counting layer in time
        // to see the request's own openings.
        const int before = CanvassingDbOpens::count();
        EXPECT_EQ(client.get(path).status, 200) << path;
        return CanvassingDbOpens::count() - before;
    };
    const int baseline = openings("/api/stats");
    EXPECT_EQ(openings("/api/walklists?tab=all"), baseline + 1);
    account("BCD", "bo", "Bo");  // a station without walklists
    ASSERT_EQ(sign_in("bo", "BCD").status, 200);
    // Measured again because the session now belongs to another account and station, whose
    // ordinary calls need their own baseline.
    const int empty_baseline = openings("/api/stats");
    EXPECT_EQ(openings("/api/walklists?tab=all"), empty_baseline + 1);
    EXPECT_EQ(client.get("/api/walklists?tab=all").json(), Json::array());
}

TEST_F(Walklists, DetailOfOneWalklist) {
    const auto r = client.get("/api/walklists/" + std::to_string(id["Alpha"]));
    ASSERT_EQ(r.status, 200) << r.body;
    no_secret(r);
    const Json w = r.json();
    EXPECT_EQ(w["name"], "Alpha");
    EXPECT_EQ(w["canvasser_name"], "Jo Kamau");
    EXPECT_EQ(w["campaign_name"], "Harambee");
    EXPECT_EQ(w["distance_miles"].dump(), "0.0");
    for (const char* absent : {"scope_label", "eligibility", "remaining", "completed_doors", "canvasser_typed_id", "campaign_id"})
        EXPECT_FALSE(w.contains(absent)) << absent;
    ASSERT_EQ(w["addresses"].size(), 3u);
    std::vector<std::int64_t> order;
    for (const auto& a : w["addresses"]) order.push_back(a["id"]);
    // Follows seq_num, although door 3 has the lowest id.
    EXPECT_EQ(order, (std::vector<std::int64_t>{door1, door2, door3}));
    const Json& first = w["addresses"][0];
    EXPECT_EQ(first["address_tid"], "address_" + std::to_string(id["Alpha"]) + "_1");
    ASSERT_EQ(first["voters"].size(), 2u);
    EXPECT_EQ(first["voters"][0]["voter_tid"], "voter_1");
    EXPECT_EQ(first["voters"][0]["canvass_result"], "Moved");
    EXPECT_EQ(first["voters"][0]["canvass_notes"], "left");
    EXPECT_EQ(first["voters"][0]["result_tid"], "result_a1");
    // Voter 2's result belongs to another walklist.
    for (const char* key : {"canvass_result", "canvass_notes", "result_tid"}) EXPECT_EQ(first["voters"][1][key], nullptr);
    EXPECT_EQ(w["addresses"][2]["voters"], Json::array());
    // The unlocated door takes no part in the route.
    Json located = Json::array();
    for (const auto& a : w["addresses"]) located.push_back(Json{{"lat", a["lat"]}, {"lng", a["lng"]}});
    EXPECT_DOUBLE_EQ(w["computed_distance_miles"].get<double>(), ::canvass::field::compute_route_distance(located));
    // Doors 1 and 2 lie about 0.8 km apart in a straight line, roughly half a mile, so this bound
    // rules out a route of zero.
    EXPECT_GT(w["computed_distance_miles"].get<double>(), 0.3);
}

TEST_F(Walklists, DetailEdgeCases) {
    auto d = db("ABC");
    auto get = [&](const std::string& name) { return client.get("/api/walklists/" + std::to_string(id[name])).json(); };
    // No doors, or one located door: no route.
    EXPECT_EQ(get("Beta")["addresses"], Json::array());
    EXPECT_EQ(get("Beta")["computed_distance_miles"].dump(), "0.0");
    door(*d, id["Gamma"], 1, -1.3, 36.8);
    // Latitude 0 alone makes a door unlocated here, even with a real longitude. One located door
    // is left, and one door makes no leg.
    door(*d, id["Gamma"], 2, 0.0, 36.9);
    EXPECT_EQ(get("Gamma")["computed_distance_miles"].dump(), "0.0");
    EXPECT_EQ(get("Gamma")["campaign_name"], "");
    // A door whose longitude is no number: the stored distance stands in.
    d->execute("UPDATE walklists SET distance_miles = 2.5 WHERE id = ?", {id["Golf"]});
    door(*d, id["Golf"], 1, -1.3, 36.8);
    const auto bad = door(*d, id["Golf"], 2, -1.31, 36.8);
    // SQLite keeps text that is no number even in a numeric column, so the route calculation
    // really does meet a word.
    d->execute("UPDATE addresses SET lng = 'east' WHERE id = ?", {bad});
    EXPECT_EQ(get("Golf")["computed_distance_miles"], 2.5);
    // An assignee gone from the station, and a switched-off one.
    EXPECT_EQ(get("Echo")["canvasser_name"], nullptr);
    EXPECT_EQ(get("Echo")["assigned_to"], nullptr);
    EXPECT_EQ(get("Echo")["assigned_to_tid"], "canvasser_gone");
    field::deactivate(*d, app.clock(), ann);
    EXPECT_EQ(get("Delta")["canvasser_name"], "Ann Wanjiru");
    // Ids this station does not hold, another station's walklist among them.
    db("BCD")->execute("INSERT INTO walklists (id, walklist_tid, name) VALUES (500, 'walklist_other', 'Other')");
    // An explicit high id, because row ids are counted per station: a low one could also be a
    // walklist of ABC, and the 404 would prove nothing.
    const std::int64_t other = 500;
    for (const std::string& wid : {std::string("0"), std::to_string(other), std::string("123456")}) {
        const auto r = client.get("/api/walklists/" + wid);
        EXPECT_EQ(r.status, 404) << wid;
        EXPECT_EQ(r.json(), (Json{{"error", "Not found"}}));
    }
    ASSERT_EQ(sign_in("boss", "").status, 200);
    EXPECT_EQ(client.get("/api/walklists/" + std::to_string(id["Alpha"])).error(), "Sign in as a canvasser");
}

TEST_F(Walklists, BundleEqualsTheDetailOfEachWalklist) {
    // The id in the query is ignored: the bundle belongs to the signed-in canvasser, as the id
    // checked below shows.
    const auto r = client.get("/api/offline/bundle?canvasser_id=999");
    ASSERT_EQ(r.status, 200) << r.body;
    no_secret(r);
    const Json b = r.json();
    EXPECT_EQ(b["canvasser_id"], db("ABC")->scalar("SELECT id FROM canvassers WHERE username = 'jo'")->as_int());
    EXPECT_EQ(b["generated_at"], "2024-06-01T12:00:00Z");
    ASSERT_EQ(b["walklists"].size(), 2u);
    EXPECT_EQ(b["walklists"][0]["id"], id["Alpha"]);
    EXPECT_EQ(b["walklists"][1]["id"], id["Beta"]);
    for (const auto& w : b["walklists"])
        EXPECT_EQ(w, client.get("/api/walklists/" + w["id"].dump()).json()) << w["name"];
    // Nothing assigned: an empty list with the rest filled.
    account("BCD", "bo", "Bo");
    ASSERT_EQ(sign_in("bo", "BCD").status, 200);
    const Json none = client.get("/api/offline/bundle").json();
    EXPECT_EQ(none["walklists"], Json::array());
    // Bo is the first canvasser of BCD, and ids start again in each station's database.
    EXPECT_EQ(none["canvasser_id"], 1);
    EXPECT_EQ(none["generated_at"], "2024-06-01T12:00:00Z");
}

// The detail as a JSON value built from the rows, as the answers were made before they were
// written straight from the rows.
Json value_detail(runtime::Context& ctx, StationDB& db, const Row& w) {
    const sql::Value wid = w["id"];
    Json addresses = Json::array();
    for (const auto& a : db.query("SELECT * FROM addresses WHERE walklist_id = ? ORDER BY seq_num, id", {wid}))
        addresses.push_back(a.to_json());
    std::map<std::int64_t, Json> voters;
    // The walklist is tested in the join, not in WHERE, so a voter without a result on this
    // walklist still appears, with nulls in the result's three fields.
    for (const auto& v : db.query("SELECT v.*, r.result AS canvass_result, r.notes AS canvass_notes, r.result_tid "
                                  "FROM voters v JOIN addresses a ON a.id = v.address_id LEFT JOIN canvass_results r "
                                  "ON r.voter_id = v.id AND r.walklist_id = ? WHERE a.walklist_id = ? ORDER BY v.id",
                                  {wid, wid}))
        voters.try_emplace(v["address_id"].as_int(), Json::array()).first->second.push_back(v.to_json());
    Json out = w.to_json();
    // Both keys are set first, so they are present as null when there is no assignee or the
    // assignee's account is gone.
    out["canvasser_name"] = out["assigned_to"] = nullptr;
    if (const auto tid = w["assigned_to_tid"].opt_text(); tid && !tid->empty()) {
        if (const auto c = field::get(db, *tid)) {
            out["canvasser_name"] = c->at("full_name").as_text();
            out["assigned_to"] = c->at("id").as_int();
        }
    }
    out["campaign_name"] = _campaign_name(ctx, w["campaign_tid"].opt_text());
    // Must come before the next line, which takes the cleaned distance as the fallback for the
    // computed one.
    out["distance_miles"] = stored_miles(out["distance_miles"]);
    out["computed_distance_miles"] = out["distance_miles"];
    try {
        // A position that is no number makes this throw; the assignment then does not happen and
        // the stored distance stays.
        out["computed_distance_miles"] = ::canvass::field::compute_route_distance(addresses);
    } catch (const std::exception&) {
    }
    for (Json& a : addresses) {
        const auto it = voters.find(a["id"].get<std::int64_t>());
        // A door without voters gets an empty list rather than null or a missing key.
        a["voters"] = it == voters.end() ? Json::array() : it->second;
    }
    out["addresses"] = std::move(addresses);
    return out;
}

// Both answers are the bytes of that value's answer text, also for texts that need escapes or
// hold broken UTF-8, reals and whole numbers where the other is stored, a blob, positions and a
// distance that are not finite, and two walklists of one campaign.
TEST_F(Walklists, DetailAndBundleAreTheTextsOfTheirValuesByteForByte) {
    auto d = db("ABC");
    // Quotes, a backslash, control characters, and characters of two, three and four bytes. The
    // space after \x7f is needed: without it the "e" of "end" would be read as another hex digit.
    const std::string odd = "say \"hi\" \\ \x01\t\n caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 \x7f end";
    // 9e999 is too large for a double, so SQLite stores infinity, for which JSON has no number.
    d->execute("UPDATE walklists SET note = ?, campaign_tid = 'campaign_1', distance_miles = 9e999, target_date = 12 "
               "WHERE id = ?",
               {odd, id["Beta"]});
    // More digits than a double can hold, so both writers must round and print the number alike.
    d->execute("UPDATE walklists SET distance_miles = 1.23456789012345678 WHERE id = ?", {id["Alpha"]});
    const auto a = door(*d, id["Beta"], 1, -1.2864, 36.8172);
    const auto b = door(*d, id["Beta"], 2, 1e-7, 36.8219);
    door(*d, id["Beta"], 3, -1.29, std::numeric_limits<double>::infinity());
    // The cast stores the bytes as text although 0xff cannot occur in UTF-8; the zip without a
    // cast stays a blob.
    d->execute("UPDATE addresses SET street = CAST(x'4d6f69ff20417665' AS TEXT), city = ?, zip = x'00ff10', "
               "state = 'k', status = NULL WHERE id = ?",
               {odd, a});
    const auto va = voter(*d, a, "voter_odd");
    d->execute("UPDATE voters SET full_name = ?, age = 'forty', urnwell_user_id = 1.5 WHERE id = ?", {odd, va});
    voter(*d, b, "voter_b");
    d->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes) "
               "VALUES ('result_odd', ?, ?, ?, 'Canvassed', ?)",
               {va, id["Beta"], jo, odd});

    Json lists = Json::array();
    for (const auto& w : d->query("SELECT * FROM walklists WHERE assigned_to_tid = ? ORDER BY id", {jo})) {
        const Json value = value_detail(ctx, *d, w);
        // Bodies are compared as text, since parsing them would hide differences in key order,
        // escapes and the way numbers are written.
        EXPECT_EQ(client.get("/api/walklists/" + std::to_string(w["id"].as_int())).body, web::Response::json(value).body)
            << w["name"].as_text();
        lists.push_back(value);
    }
    // Without this the loop could pass by finding no walklists at all.
    ASSERT_EQ(lists.size(), 2u);
    const Json bundle{{"canvasser_id", d->scalar("SELECT id FROM canvassers WHERE canvasser_tid = ?", {jo})->as_int()},
                      {"generated_at", "2024-06-01T12:00:00Z"},
                      {"walklists", lists}};
    EXPECT_EQ(client.get("/api/offline/bundle").body, web::Response::json(bundle).body);
}

}  // namespace
}  // namespace canvass::store::station_mode
