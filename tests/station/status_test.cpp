// station status as the operator reads it: a fresh folder and a full station, line for line,
// and a report that writes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "release/release.h"
#include "sql/db.h"
#include "station/commands.h"
#include "station/run.h"
#include "station_fixture.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "support/station_folder.h"
#include "support/test_certs.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// Compares the status report with its full expected text, once by running the station program in a
// fresh folder and once by calling cmd_status on a fixture filled with settings, link,
// certificate, database and backup files. Parts that depend on the machine, such as local
// addresses, file size and local time, are computed in the test and joined into the expected text.
// running_line likewise asks station::health at that moment, so the tests hold whether or not
// something answers on the port. A snapshot before and after shows that the report left the folder
// as it was.
std::string running_line(int port) {
    return station::health(port) ? "Running:      yes, at http://localhost:" + std::to_string(port) + "\n"
                                 : "Running:      NO (not answering on port " + std::to_string(port) + ")\n";
}

// Every entry under a folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, double>> snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<std::uintmax_t, double>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // lstat looks at a symbolic link itself, so a link with no target still gets an entry with
        // its own time.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // Folders count as size 0, but their times still matter: creating and deleting a temporary
        // file changes the time of the folder that held it. As a double, a present-day time keeps
        // steps of about a quarter of a microsecond.
        out[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0,
                                  st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9};
    }
    return out;
}

void set_mtime(const fs::path& p, double t) {
    // The first entry is the access time and the second the modification time. Both are cut to
    // whole seconds.
    const timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(StationStatus, AFreshFolder) {
    StationFolder folder;
    const auto before = snapshot(folder.dir());
    // PREMISES_DIR is taken out of the child's environment, so a value set on the test machine
    // cannot point the report at another data folder.
    const auto r = folder.run({"status"}, {{"PREMISES_DIR", std::nullopt}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Station:      (not installed)\n"
                     "Version:      " + release::read_version(folder.dir()) + "\n" + running_line(8080) +
                     "Headquarters:  not connected\n"
                     "Canvassers:   not set up yet (connect to headquarters first)\n"
                     "Last backup:  none yet (one is made within an hour of starting)\n"
                     "Map tiles:   not installed (the plain map still works; see README-INSTALL.txt)\n");
    EXPECT_EQ(snapshot(folder.dir()), before);
}

TEST(StationStatus, AFullStation) {
    StationFixture fx;
    fx.with_starter_db();
    const auto& f = fx.s.f;
    fs::create_directories(f.data / "tls");
    std::ofstream(f.here / "VERSION") << "1.4.0\n";
    // This name is the one shown on the Station line, although the link file below carries the
    // shorter name Kibera.
    std::ofstream(f.info_file) << R"({"v": 1, "name": "Kibera Primary", "port": 8080, "lan": true})";
    std::ofstream(f.env_file) << "URNWELL_SYNC_SECRET=comp.secret\n";
    std::ofstream(f.link) << R"({"v": 1, "platform": "https://hq.example", "station": {"code": "KE-047-001", "name": "Kibera"},)"
                             R"( "app_url": "https://app.example", "station_url": null, "linkedAt": "2024-06-01T10:00:00"})";
    // A join to another headquarters is pending as well. The expected report names only
    // hq.example, so an existing link takes precedence.
    std::ofstream(f.pending) << R"({"platform": "https://other.example"})";
    // With VERSION at 1.4.0, this record is what puts the arrow and 1.5.0 on the Version line.
    std::ofstream(f.data / "update.json") << R"({"checked": 1, "current": "1.4.0", "available": true, "latest": "1.5.0"})";
    fs::create_directories(f.data / "tiles");
    std::ofstream(f.data / "tiles" / "kenya.pmtiles") << "PMTiles";

    // The authority certificate as the HTTPS front writes it: DER.
    const auto certs = make_test_certs(fx.dir.path() / "certs");
    std::string der;
    {
        FILE* pem = std::fopen(certs.ca_cert.c_str(), "r");
        X509* cert = PEM_read_X509(pem, nullptr, nullptr, nullptr);
        std::fclose(pem);
        // The pointer must start as null: i2d_X509 then allocates the buffer itself. Given a
        // buffer, it would write there and move the pointer past the end.
        unsigned char* buf = nullptr;
        const int len = i2d_X509(cert, &buf);
        // Copied by length, since DER is binary and may contain zero bytes.
        der.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
        OPENSSL_free(buf);
        X509_free(cert);
    }
    std::ofstream(f.data / "tls" / "ca.der.crt", std::ios::binary) << der;
    // Each byte adds three characters. The report shows the first 23, which is eight bytes with
    // the seven colons between them.
    std::string fingerprint;
    // Unsigned matters here: a negative char would be widened with its sign and print as eight hex
    // digits, not two.
    for (unsigned char c : core::sha256(der)) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X:", c);
        fingerprint += pair;
    }

    {
        // The braces close the database before its size and the snapshot are taken, so this
        // connection cannot change either of them later. The rows give the one canvasser, one
        // walklist and one result in the Data line.
        Fixture rows(f.db);
        const auto camp = rows.campaign("Westlands");
        const auto amina = rows.canvasser("amina", camp.id);
        const auto wl = rows.walklist("Route A", camp.id, {{.voters = {"Wanjiru"}}}, amina.id);
        rows.knock(wl.doors[0].voters[0].id, wl.id, amina.id, "Supporter");
        auto db = rows.db();
        // NULL and the empty string both mean not yet sent; the dated row is done. So three rows
        // give 2 items waiting.
        db.execute_script("CREATE TABLE sync_outbox (id INTEGER PRIMARY KEY, synced_at TEXT);"
                          "INSERT INTO sync_outbox (synced_at) VALUES (NULL), (''), ('2024-06-01 10:00:00');");
    }
    fs::create_directories(f.hqcopy);
    std::ofstream(f.hqcopy / "hq-copy-2024-06-01.jsonl.gz") << "x";
    // The report prints the file's modification time, which would otherwise be the moment of the
    // test run. 1717236000 is 10:00 UTC on 2024-06-01, and format_local turns it into the
    // machine's own zone for the expected text.
    set_mtime(f.hqcopy / "hq-copy-2024-06-01.jsonl.gz", 1717236000);
    fs::create_directories(f.backups());
    std::ofstream(f.backups() / "canvassing-20240601-113000.db") << "x";
    set_mtime(f.backups() / "canvassing-20240601-113000.db", 1717241400);

    // With HTTPS_PORT absent, the phone addresses use 8443.
    ScopedEnv env{{"HTTPS_PORT", std::nullopt}};
    const auto ips = release::lan_ips();
    std::string urls;
    for (const auto& ip : ips) urls += (urls.empty() ? "" : "  ") + ("https://" + ip + ":8443/");
    // A machine without a network address is a valid place to run this test: the setup line then
    // names this-computer, and the Phones line says that no address was found.
    const std::string first = ips.empty() ? "this-computer" : ips.front();
    // Taken after the last setup step, so that any difference comes from the report.
    const auto before = snapshot(fx.dir.path());
    station::cmd_status(fx.s);
    // The size in KB is a whole-number division, so it rounds down.
    EXPECT_EQ(fx.out.str(),
              "Station:      Kibera Primary\n"
              "Version:      1.4.0   -> 1.5.0 is available. Install it with:  station update\n" +
                  running_line(8080) +
                  "Headquarters:  connected as station KE-047-001 (https://hq.example)\n"
                  "Data:         1 canvassers, 1 walklists, 1 results (" +
                  std::to_string(fs::file_size(f.db) / 1024) +
                  " KB)\n"
                  "Sending to HQ: 2 item(s) waiting (they wait safely while there is no internet)\n"
                  "Canvassers:   https://app.example   (their own phones, mobile data; not this computer. Print the "
                  "card: station card)\n"
                  "Phones:       " + (ips.empty() ? std::string("no Wi-Fi/network address found") : urls) + "\n" +
                  "              first time on a phone: open http://" + first +
                  ":8080/phone-setup  (certificate fingerprint " + fingerprint.substr(0, 23) + "...)\n" +
                  "HQ copy:      " + core::format_local(1717236000, "%Y-%m-%d %H:%M") +
                  "  (this station's own data as held at headquarters)\n"
                  "Last backup:  " + core::format_local(1717241400, "%Y-%m-%d %H:%M") + "\n" +
                  "Map tiles:   present\n");
    EXPECT_EQ(snapshot(fx.dir.path()), before);

    // Without the outbox table the waiting count cannot be taken.
    {
        auto db = sql::Db::open(f.db);
        db.execute("DROP TABLE sync_outbox");
    }
    // The stream keeps what earlier reports wrote, so it is emptied before each new one.
    fx.out.str("");
    station::cmd_status(fx.s);
    // A count that fails shows as a question mark, and the report carries on.
    EXPECT_NE(fx.out.str().find("Sending to HQ: ? item(s) waiting"), std::string::npos) << fx.out.str();

    // Joined, but headquarters named no address for canvassers: not "connect first".
    std::ofstream(f.link) << R"({"v": 1, "platform": "https://hq.example", "station": {"code": "KE-047-001", "name": "Kibera"},)"
                             R"( "app_url": null, "station_url": null})";
    fx.out.str("");
    station::cmd_status(fx.s);
    // The search text begins with a line break to pin the match to the start of a line.
    EXPECT_NE(fx.out.str().find("\nCanvassers:   no address yet (headquarters gave none when this station joined; ask "
                                "them for it and print the card with: station card --address <it>)\n"),
              std::string::npos)
        << fx.out.str();
}

}  // namespace
}  // namespace canvass::testing
