/*
 * Runs the station-db-tool program as a separate process, feeding it a file of JSON request lines
 * and matching its JSON reply lines to them by position. The requests share one database file, so
 * the order matters: later replies show what earlier requests stored or rolled back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace canvass::store {
namespace {

using json = nlohmann::json;

// CANVASS_BUILD_DIR wins when set; otherwise the parent of the compiled-in CANVASS_STATION_DIR is
// taken as the build folder.
std::filesystem::path tool_path() {
    auto build = core::env_get("CANVASS_BUILD_DIR");
    std::filesystem::path dir = build ? std::filesystem::path(*build) : std::filesystem::path(CANVASS_STATION_DIR).parent_path();
    return dir / "tests/tools/station-db-tool";
}

// Runs the tool on `url` with the request lines; answers one parsed line per request.
std::vector<json> run_tool(const testing::TempDir& tmp, const std::string& url, const std::vector<std::string>& lines) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(tmp / "in.jsonl") << [&] {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }();
    std::string cmd = "'" + tool_path().string() + "' '" + url + "' < '" + (tmp / "in.jsonl").string() + "' > '" +
                      (tmp / "out.jsonl").string() + "'";
    // ASSERT can't be used in a function that returns a value, so after a failed run the replies
    // are still read and the caller's size check stops the test.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<json> out;
    std::ifstream in(tmp / "out.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

TEST(StationDbTool, AnswersEachRequestLineOnTheFacade) {
    testing::TempDir tmp("db-tool");
    // Nothing here creates new/folder, so the run also depends on the folders being made when the
    // database is opened.
    const std::string url = "file:" + (tmp / "new/folder/st.db").string();
    // The J delimiter is needed because some requests contain a parenthesis followed by a quote,
    // which would end a plain raw string early.
    auto out = run_tool(tmp, url,
                        {
                            R"J({"op":"migrate"})J",
                            R"J({"op":"execute","sql":"CREATE TABLE t (a, b, c, d, e)"})J",
                            R"J({"op":"execute","sql":"INSERT INTO t VALUES (?, ?, ?, ?, ?)","args":[7, 2.0, "x", null, {"blob":"AP8="}]})J",
                            R"J({"op":"execute","sql":"SELECT a, typeof(b) AS tb, b, c, d, e FROM t"})J",
                            R"J({"op":"batch","stmts":[["INSERT INTO t (a) VALUES (1)"],["INSERT INTO nope VALUES (1)"]]})J",
                            R"J({"op":"transaction","stmts":[["INSERT INTO t (a) VALUES (?)",[8]]],"fail":true})J",
                            R"J({"op":"transaction","stmts":[["INSERT INTO t (a) VALUES (?)",[9]]]})J",
                            R"J({"op":"execute","sql":"SELECT count(*) AS n FROM t"})J",
                            R"J({"op":"execute","sql":"SELECT value FROM meta WHERE key = 'schema_version'"})J",
                            R"J(not json)J",
                        });
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0], json::parse(R"({"ok":true,"results":[]})"));
    EXPECT_EQ(out[2]["results"][0]["rowcount"], 1);
    EXPECT_EQ(out[2]["results"][0]["lastrowid"], 1);
    EXPECT_EQ(out[3]["results"][0]["values"], json::parse(R"([[7, "real", 2.0, "x", null, {"blob":"AP8="}]])"));
    EXPECT_EQ(out[3]["results"][0]["rows"][0]["tb"], "real");
    // The JSON library finds 2 equal to 2.0, so the comparison above can't tell whether the number
    // kept its floating type.
    EXPECT_TRUE(out[3]["results"][0]["values"][0][2].is_number_float());
    EXPECT_EQ(out[4]["ok"], false);
    EXPECT_EQ(out[4]["type"], "OperationalError");
    EXPECT_EQ(out[4]["kind"], "no_such_table");
    EXPECT_EQ(out[5]["type"], "BlockFailure");
    // The row with 7 took rowid 1 and the inserts of 1 and 8 were undone, so the row with 9 gets
    // rowid 2.
    EXPECT_EQ(out[6]["results"][0]["lastrowid"], 2);
    EXPECT_EQ(out[7]["results"][0]["values"][0][0], 2);  // the failed batch and block left nothing
    EXPECT_EQ(out[8]["results"][0]["values"][0][0], "1");
    // An unreadable line gets a reply of its own, and the exit status checked in run_tool is still
    // 0.
    EXPECT_EQ(out[9]["type"], "BadRequest");
}

}  // namespace
}  // namespace canvass::store
