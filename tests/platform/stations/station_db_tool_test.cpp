/*
 * Runs station-db-tool as a separate process and checks its JSON answers, first on a local SQLite
 * file and then on a database reached over HTTP. run_tool puts the requests in a file, starts the
 * tool through the shell and parses its output lines. check_answers holds one script of requests
 * for both cases, so the two back ends must answer alike. For the remote case PipelineProcess
 * starts fake-pipeline and learns its address, and the test stops that program before reading the
 * log it wrote.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace canvass::store {
namespace {

using json = nlohmann::json;

// CANVASS_BUILD_DIR decides when it is set; otherwise the parent of the compiled-in
// CANVASS_STATION_DIR is taken as the build folder.
std::filesystem::path tool_path(const std::string& name = "station-db-tool") {
    auto build = core::env_get("CANVASS_BUILD_DIR");
    std::filesystem::path dir = build ? std::filesystem::path(*build) : std::filesystem::path(CANVASS_STATION_DIR).parent_path();
    return dir / "tests/tools" / name;
}

// The fake-pipeline program, started with `args`; its address is its first output line.
struct PipelineProcess {
    // -1 means there is no child to signal or wait for.
    pid_t pid = -1;
    std::string url;

    // Returns only after the child has printed its first line, so url is ready for use. If the
    // child ends before a newline, url holds just what had arrived, possibly nothing.
    explicit PipelineProcess(std::vector<std::string> args) {
        args.insert(args.begin(), tool_path("fake-pipeline").string());
        // The pointers lead into the strings of args, so args must not change before the spawn.
        // posix_spawn needs the closing null pointer to find the end of the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // posix_spawn returns its error number directly. The read end has to be closed here, since
        // a throwing constructor gets no destructor call.
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start fake-pipeline");
        }
        // The parent's copy of the write end is closed by now; if it were open, read would wait
        // forever on a child that died without printing a line.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') url.push_back(c);
        ::close(fds[0]);
    }
    // SIGTERM; answers the exit status (-1 when it did not exit normally).
    int stop() {
        // Lets the destructor run after an explicit stop: the first call sets pid back to -1, so
        // no signal goes to a process id that is no longer ours.
        if (pid < 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~PipelineProcess() { stop(); }
};

// Runs the tool on `url` with the request lines; answers one parsed line per request.
std::vector<json> run_tool(const testing::TempDir& tmp, const std::string& url, const std::vector<std::string>& lines) {
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the tool opens it.
    std::ofstream(tmp / "in.jsonl") << [&] {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }();
    // The single quotes keep the shell from splitting or expanding the address and the paths, so
    // none of these may contain a single quote.
    std::string cmd = "'" + tool_path().string() + "' '" + url + "' < '" + (tmp / "in.jsonl").string() + "' > '" +
                      (tmp / "out.jsonl").string() + "'";
    // The tool must exit with 0 even when a request fails, because failures are reported in the
    // answer lines.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<json> out;
    std::ifstream in(tmp / "out.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

// The same requests and answers for a local file and for a database behind the pipeline.
void check_answers(const testing::TempDir& tmp, const std::string& url) {
    SCOPED_TRACE(url);
    // The requests build on one another and their order matters. The rows with 7 and 9 stay; the
    // batch that inserts 1 and the block that inserts 8 both fail and are undone.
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
    // The unreadable last line gets an answer too, which keeps answer n at the place of request n.
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0], json::parse(R"({"ok":true,"results":[]})"));
    EXPECT_EQ(out[2]["results"][0]["rowcount"], 1);
    EXPECT_EQ(out[2]["results"][0]["lastrowid"], 1);
    EXPECT_EQ(out[3]["results"][0]["values"], json::parse(R"([[7, "real", 2.0, "x", null, {"blob":"AP8="}]])"));
    EXPECT_EQ(out[3]["results"][0]["rows"][0]["tb"], "real");
    // The comparison above would also accept an integer 2, as the JSON library treats 2 and 2.0 as
    // equal, so the type is checked separately.
    EXPECT_TRUE(out[3]["results"][0]["values"][0][2].is_number_float());
    EXPECT_EQ(out[4]["ok"], false);
    EXPECT_EQ(out[4]["type"], "OperationalError");
    EXPECT_EQ(out[4]["kind"], "no_such_table");
    EXPECT_EQ(out[5]["type"], "BlockFailure");
    // The undone inserts used up no ids, so the row after row 1 gets id 2.
    EXPECT_EQ(out[6]["results"][0]["lastrowid"], 2);
    EXPECT_EQ(out[7]["results"][0]["values"][0][0], 2);  // the failed batch and block left nothing
    EXPECT_EQ(out[8]["results"][0]["values"][0][0], "1");
    EXPECT_EQ(out[9]["type"], "BadRequest");
}

TEST(StationDbTool, AnswersEachRequestLineOnTheFacade) {
    testing::TempDir tmp("db-tool");
    // The folders new/folder do not exist beforehand, so the tool has to create them on the way to
    // the file.
    check_answers(tmp, "file:" + (tmp / "new/folder/st.db").string());
}

TEST(StationDbTool, RemoteAddressesGoThroughTheFakePipelineProgram) {
    testing::TempDir tmp("db-tool-remote");
    PipelineProcess fake({"--db", (tmp / "remote.db").string(), "--token", "tk", "--log", (tmp / "posts.jsonl").string()});
    ASSERT_EQ(fake.url.rfind("http://127.0.0.1:", 0), 0u) << fake.url;
    const std::string url = "libsql://" + fake.url.substr(7);
    {
        // The tool takes the token from its environment, which it inherits through std::system, so
        // the variable must be set before run_tool.
        testing::ScopedEnv env{{"STATION_DB_TOKEN", "tk"}};
        auto probed = run_tool(tmp, url, {R"({"op":"probe"})"});
        ASSERT_EQ(probed.size(), 1u);
        EXPECT_EQ(probed[0]["ok"], true) << probed[0];
        check_answers(tmp, url);
    }
    {
        testing::ScopedEnv env{{"STATION_DB_TOKEN", "wrong"}};
        auto refused = run_tool(tmp, url, {R"({"op":"probe"})"});
        EXPECT_EQ(refused.at(0)["error"], "Turso rejected this database's token");
    }
    // 0 means that the program caught SIGTERM and exited by itself; a child killed by the signal
    // would give -1.
    EXPECT_EQ(fake.stop(), 0);

    // One log line per POST; the first is the probe's "SELECT 1" with its close.
    std::ifstream log(tmp / "posts.jsonl");
    std::string first;
    ASSERT_TRUE(std::getline(log, first));
    EXPECT_EQ(json::parse(first), json::parse(R"({"baton":null,"types":["execute","close"],"auth":true})"));
}

}  // namespace
}  // namespace canvass::store
