// Real PostgreSQL for tests: a fresh database (random name, dropped at the end) on the server
// that scripts/pg-test-cluster started, whose address comes from TEST_DATABASE_URL. Without that
// variable a test that needs PostgreSQL fails and says how to start one; it never skips.
//
// The server itself can be taken down and brought back (stop_server/start_server, or the
// ServerStopped guard). Every test binary shares that server, so a test that stops it must
// run alone: give it the CTest property RUN_SERIAL.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace canvass::testing {

class PgDatabase {
public:
    // Creates a database of its own, with the PostGIS extension when asked.
    explicit PgDatabase(bool with_postgis = true);
    ~PgDatabase();  // drops the database, closing any session still on it
    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;

    // One database for the whole test binary, created on first use and dropped at exit.
    static PgDatabase& shared();

    // Connection URL of this database (same server and credentials as TEST_DATABASE_URL).
    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }

    // TEST_DATABASE_URL, or a thrown error that says how to start a server.
    static std::string server_url();
    // A URL that names this server's credentials and database but a loopback port on which
    // nothing listens: connections to it are refused at once.
    std::string unreachable_url() const;

    // The cluster folder (PGTEST_DIR), when the script's variables are in the environment.
    static std::optional<std::filesystem::path> server_dir();
    // Stop / start the whole test server (waits until it is down / accepting connections).
    static void stop_server();
    static void start_server();

private:
    std::string name_;
    std::string url_;
};

// Takes the test server down for the guard's lifetime and brings it back afterwards.
class ServerStopped {
public:
    ServerStopped() { PgDatabase::stop_server(); }
    ~ServerStopped() { PgDatabase::start_server(); }
    ServerStopped(const ServerStopped&) = delete;
    ServerStopped& operator=(const ServerStopped&) = delete;
};

// Replaces the database name of a connection URL or key=value string.
std::string with_database(const std::string& conninfo, const std::string& dbname);
// Replaces the port of a connection URL or key=value string.
std::string with_port(const std::string& conninfo, int port);
// A loopback TCP port that nothing listens on at the moment of the call.
int closed_loopback_port();

}  // namespace canvass::testing
