/*
 * Appends transactions with anchor(), then reads the file raw or through verify() and get() to
 * check that each line names the tx_id of the line before it. Some tests rewrite the file between
 * calls, and the same chain object must then judge the new bytes, so its answers have to come from
 * the file and not from remembered state. A last line without a newline counts as torn and may be
 * cut, while a complete but wrong line is damage that must be reported and left in place.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "anchoring/anchoring.h"
#include "anchoring/chain.h"
#include "anchoring/records.h"
#include "core/files.h"
#include "support/error_of.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {

using anchoring::Json;

// The chain is declared last because it is built from the three members above it. Tests that make
// a second FileChain pass the same mutex and clock, so both writers take turns on one file.
struct ChainFile : ::testing::Test {
    TempDir dir;
    std::mutex mu;
    FakeClock clock;
    anchoring::FileChain chain{dir / "anchor_chain.jsonl", mu, clock};

    // A file that does not exist yet reads as empty text.
    std::string text() { return core::read_file(chain.path()).value_or(""); }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // bytes are in place before the chain reads again.
    void write(const std::string& s) { std::ofstream(chain.path(), std::ios::binary | std::ios::trunc) << s; }
};

TEST_F(ChainFile, LinesAreHashLinkedTransactions) {
    // An empty chain is a valid one, and its empty head is what the first line carries as `prev`.
    EXPECT_EQ(chain.verify(), (Json{{"ok", true}, {"length", 0}, {"head", ""}, {"broken_at", nullptr}}));
    const auto first = chain.anchor("result", {{"client_id", "abcdefgh"}, {"election_id", 1}});
    clock.advance(5);
    const auto second = chain.anchor("dispute", {{"reason_hash", "x"}});
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(second.seq, 2);

    std::istringstream lines(text());
    std::string line;
    std::getline(lines, line);
    const Json one = Json::parse(line);
    EXPECT_EQ(line, anchoring::canon(one));
    EXPECT_EQ(one["prev"], "");
    EXPECT_EQ(one["at"], 1717243200);
    EXPECT_EQ(one["tx_id"], first.tx_id);
    // The id is the hash of the canonical text of the other five fields. Since `prev` is among
    // them, changing an early line invalidates the links after it.
    EXPECT_EQ(first.tx_id, anchoring::sha(anchoring::canon(
                               {{"seq", 1}, {"kind", "result"}, {"payload", one["payload"]}, {"prev", ""}, {"at", 1717243200}})));
    std::getline(lines, line);
    EXPECT_EQ(Json::parse(line)["prev"], first.tx_id);
    EXPECT_EQ(Json::parse(line)["at"], 1717243205);

    EXPECT_EQ(chain.verify(), (Json{{"ok", true}, {"length", 2}, {"head", second.tx_id}, {"broken_at", nullptr}}));
    EXPECT_EQ(chain.get(second.tx_id), Json::parse(line));
    EXPECT_EQ(chain.get(std::string(64, 'a')), std::nullopt);
    // The first line has an empty `prev`, but no transaction has an empty id.
    EXPECT_EQ(chain.get(""), std::nullopt);
}

TEST_F(ChainFile, EightThreadsGetEverySequenceNumberOnce) {
    std::vector<std::thread> threads;
    std::mutex got_mu;
    std::vector<std::int64_t> got;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const auto tx = chain.anchor("result", {{"thread", t}, {"i", i}});
                // Taken after anchor() has returned, so this lock guards the vector and does
                // nothing to line up the appends themselves.
                std::lock_guard lock(got_mu);
                got.push_back(tx.seq);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::sort(got.begin(), got.end());
    // Eight threads of 25 give 200 numbers. Once sorted, a duplicate 7 would sit at index 7, where
    // 8 is expected, and a gap would show the same way.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int64_t>(i + 1));
    const Json report = chain.verify();
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["length"], 200);
}

TEST_F(ChainFile, AnEditedLineBreaksTheChainThere) {
    for (int i = 0; i < 4; ++i) chain.anchor("result", {{"n", i}});
    const std::string before = text();
    struct Edit {
        const char* what;
        std::string from, to;
        int broken_at;
    };
    const Edit edits[] = {
        {"a payload value", "{\"n\":2}", "{\"n\":7}", 3},
        {"a sequence number", "\"seq\":2", "\"seq\":9", 2},
        {"a line that is no JSON", "{\"at\"", "{\"at\"x", 1},
    };
    for (const auto& e : edits) {
        std::string edited = before;
        // Starts from the untouched text each time and changes the first match, so one edit does
        // not hide the next.
        edited.replace(edited.find(e.from), e.from.size(), e.to);
        write(edited);
        const Json report = chain.verify();
        EXPECT_EQ(report["ok"], false) << e.what;
        EXPECT_EQ(report["broken_at"], e.broken_at) << e.what;
        // Lines after the break are still counted.
        EXPECT_EQ(report["length"], 4) << e.what;
    }
    // A removed line breaks the link of the next one.
    std::string removed = before;
    const auto second = removed.find('\n') + 1;
    removed.erase(second, removed.find('\n', second) + 1 - second);
    write(removed);
    EXPECT_EQ(chain.verify()["broken_at"], 2);
}

TEST_F(ChainFile, ATornLastLineIsCutBeforeTheNextAppend) {
    const auto first = chain.anchor("result", {{"n", 1}});
    const std::string whole = text();
    write(whole + "{\"at\":1717243200,\"kind\":\"res");  // a crash in the middle of a write
    EXPECT_EQ(chain.verify()["length"], 1);  // never acknowledged: not part of the chain
    EXPECT_EQ(chain.verify()["ok"], true);
    const auto next = chain.anchor("result", {{"n", 2}});
    EXPECT_EQ(next.seq, 2);
    EXPECT_EQ(chain.get(next.tx_id).value()["prev"], first.tx_id);
    EXPECT_EQ(text().find("\"kind\":\"res\""), std::string::npos);
    EXPECT_EQ(chain.verify(), (Json{{"ok", true}, {"length", 2}, {"head", next.tx_id}, {"broken_at", nullptr}}));

    // Cutting this leaves no lines at all, so numbering starts again at 1.
    write("{\"partial");  // a first line cut short
    EXPECT_EQ(chain.anchor("result", {{"n", 3}}).seq, 1);
}

TEST_F(ChainFile, ALineWhoseFlushFailedIsNotLeftInTheChain) {
    const auto first = chain.anchor("result", {{"n", 1}});
    const std::string before = text();
    // Stands in for the flush call, failing as a disk error would. The line has been written by
    // then, so it has to be taken back.
    static int (*const failing)(int) = [](int) {
        errno = EIO;
        return -1;
    };
    anchoring::FileChain unflushed(chain.path(), mu, clock, failing);
    EXPECT_THROW(unflushed.anchor("result", {{"n", 2}}), anchoring::ChainError);
    EXPECT_EQ(text(), before);  // not anchored, so not on the chain either
    const auto next = chain.anchor("result", {{"n", 2}});
    EXPECT_EQ(next.seq, 2);
    EXPECT_EQ(chain.get(next.tx_id).value()["prev"], first.tx_id);
}

TEST_F(ChainFile, AFileThatCannotBeOpenedOrADamagedLastLineThrows) {
    anchoring::FileChain nowhere(dir / "missing-folder" / "anchor_chain.jsonl", mu, clock);
    EXPECT_THROW(nowhere.anchor("result", Json::object()), anchoring::ChainError);
    EXPECT_EQ(nowhere.verify()["length"], 0);  // nothing anchored yet is an empty chain
    EXPECT_EQ(nowhere.get("x"), std::nullopt);
    // The path exists but is a folder. Unlike a missing file, that must not pass for an empty
    // chain.
    anchoring::FileChain folder(dir.path(), mu, clock);
    EXPECT_THROW(folder.anchor("result", Json::object()), anchoring::ChainError);
    EXPECT_THROW(folder.verify(), anchoring::ChainError);

    // The newline makes this a complete line, so it is not cut like a torn one: appending is
    // refused and the file stays as it was.
    write("not a transaction\n");
    EXPECT_THROW(chain.anchor("result", Json::object()), anchoring::ChainError);
    EXPECT_EQ(text(), "not a transaction\n");
}

}  // namespace
}  // namespace canvass::testing
