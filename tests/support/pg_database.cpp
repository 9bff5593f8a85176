#include "support/pg_database.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/crypto.h"
#include "sql/pg.h"

extern char** environ;

namespace canvass::testing {
namespace {

// Made by scripts/pg-test-cluster: an empty database with PostGIS, marked as a template.
const char* const kPostgisTemplate = "canvass_template_postgis";

const char* const how_to_start =
    "TEST_DATABASE_URL is not set: this test needs PostgreSQL. Start a throw-away server with "
    "eval \"$(scripts/pg-test-cluster start)\" and run the tests again from that shell.";

bool is_uri(const std::string& s) {
    return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

// [start, end) of the URI's authority (after "://", before the path or query).
std::pair<std::size_t, std::size_t> authority(const std::string& uri) {
    auto start = uri.find("://") + 3;
    auto end = uri.find_first_of("/?", start);
    return {start, end == std::string::npos ? uri.size() : end};
}

void run_ctl(const std::string& action) {
    auto dir = PgDatabase::server_dir();
    if (!dir)
        throw std::runtime_error("PGTEST_DIR is not set: start the test server with "
                                 "eval \"$(scripts/pg-test-cluster start)\" to let tests stop and start it.");
    const std::string ctl = (*dir / "ctl").string();
    std::vector<char*> argv{const_cast<char*>(ctl.c_str()), const_cast<char*>(action.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, ctl.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not run " + ctl);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("test server " + action + " failed");
}

}  // namespace

std::string with_database(const std::string& conninfo, const std::string& dbname) {
    if (!is_uri(conninfo)) return conninfo + " dbname=" + dbname;
    auto [a, end] = authority(conninfo);
    std::string query;
    auto q = conninfo.find('?', end);
    if (q != std::string::npos) query = conninfo.substr(q);
    return conninfo.substr(0, end) + "/" + dbname + query;
}

std::string with_port(const std::string& conninfo, int port) {
    if (!is_uri(conninfo)) return conninfo + " port=" + std::to_string(port);
    auto [start, end] = authority(conninfo);
    auto host_start = conninfo.rfind('@', end);
    host_start = (host_start == std::string::npos || host_start < start) ? start : host_start + 1;
    auto colon = conninfo.find(':', host_start);
    auto host_end = (colon == std::string::npos || colon > end) ? end : colon;
    return conninfo.substr(0, host_end) + ":" + std::to_string(port) + conninfo.substr(end);
}

int closed_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("could not find a free loopback port");
    }
    ::close(fd);  // bound but never listening, and now released: connections are refused
    return ntohs(addr.sin_port);
}

std::string PgDatabase::server_url() {
    const char* url = std::getenv("TEST_DATABASE_URL");
    if (!url || !*url) throw std::runtime_error(how_to_start);
    return url;
}

std::optional<std::filesystem::path> PgDatabase::server_dir() {
    const char* dir = std::getenv("PGTEST_DIR");
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

void PgDatabase::stop_server() { run_ctl("stop"); }
void PgDatabase::start_server() { run_ctl("start"); }

PgDatabase::PgDatabase(bool with_postgis) {
    const auto server = server_url();
    name_ = "canvass_t_" + core::hex_encode(core::random_bytes(6));
    bool cloned = false;
    {
        auto admin = sql::PgConnection::open(server);
        // The names are ours (fixed prefix, hex digits): safe to place in the statement.
        if (with_postgis) {
            // A clone of the test server's PostGIS template is much quicker than creating the
            // extension; a server started some other way may not have the template.
            try {
                admin.exec_script("CREATE DATABASE " + name_ + " TEMPLATE " + kPostgisTemplate);
                cloned = true;
            } catch (const std::exception&) {
            }
        }
        if (!cloned) admin.exec_script("CREATE DATABASE " + name_);
    }
    url_ = with_database(server, name_);
    if (with_postgis && !cloned) sql::PgConnection::open(url_).exec_script("CREATE EXTENSION IF NOT EXISTS postgis");
}

PgDatabase::~PgDatabase() {
    try {
        auto admin = sql::PgConnection::open(server_url());
        admin.exec_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
        // The server may be down at exit; the whole cluster folder goes away with it anyway.
    }
}

PgDatabase& PgDatabase::shared() {
    // One per test binary by design: created on first use, dropped when the binary exits.
    static PgDatabase db;
    return db;
}

std::string PgDatabase::unreachable_url() const { return with_port(url_, closed_loopback_port()); }

}  // namespace canvass::testing
