// Station databases at the hosted libSQL provider (or any server of the Hrana pipeline over
// HTTP, version 2): every statement, batch and transaction step is a POST of stream requests
// to "<base>/v2/pipeline". One HTTP session per back end keeps connections for reuse.
#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "platform/stations/station_db.h"

namespace canvass::store {

// A reply from the station database server that lacks a member this client reads, or holds a
// value it cannot read.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RemoteOptions {
    double connect_timeout_s = 5.0;
    double read_timeout_s = 15.0;  // the longest silence awaiting or reading a reply
    std::string ca_file{};         // test seam: trust this authority instead of the system's
};

// "http" for addresses on "localhost", "127.0.0.1" or "::1", "https" elsewhere, unless the
// address says http or https itself; then "://" and the authority as written.
std::string remote_base(const std::string& url);

class RemoteBackend final : public StationBackend {
public:
    using OnTimeout = std::function<void()>;

    RemoteBackend(const std::string& url, std::optional<std::string> token, OnTimeout on_timeout,
                  RemoteOptions options = {});

    std::string kind() const override { return "turso"; }
    Result execute(const std::string& sql, const sql::Params& args) override;
    std::vector<Result> batch(const std::vector<Statement>& stmts) override;
    void transaction(const std::function<void(StationTx&)>& block) override;
    // Frees the session's connections; later calls open new ones.
    void close() override { s_.close(); }

    const std::string& base() const { return base_; }

    struct Reply {
        nlohmann::json results;  // array
        std::optional<std::string> baton;
        std::optional<std::string> base_url;
    };
    // One POST of `reqs`; the base is the back end's own when `base` is empty.
    Reply _post(nlohmann::json reqs, const std::optional<std::string>& baton = std::nullopt,
                const std::optional<std::string>& base = std::nullopt);
    // One POST of a body already written as JSON text.
    Reply _post_text(std::string body, const std::optional<std::string>& base = std::nullopt);
    // The reader of the server's replies, apart from the transport: a reply's status and body
    // (ProtocolError, OperationalError or another std::exception for one it cannot read), the
    // one statement's result of an execute, and the n statements' results of a batch.
    static Reply _read_reply(long status, const std::string& body);
    static Result _statement_result(const nlohmann::json& results);
    static std::vector<Result> _batch_results(const nlohmann::json& results, std::size_t n);
    // A reply's next address, accepted only for http(s) and the back end's own host or a host
    // the address check accepts; otherwise ProtocolError naming the host.
    std::string _accept_base(const std::string& base_url) const;

    static const nlohmann::json& _unwrap(const nlohmann::json& res);
    static nlohmann::json _enc(const sql::Value& v);
    static sql::Value _dec(const nlohmann::json& v);
    static nlohmann::json _stmt(const std::string& sql, const sql::Params& args);
    static Result _result(const nlohmann::json& r);
    // `r` of the statement `sql` with its lastrowid only when the statement made that row.
    static Result _own_rowid(Result r, const std::string& sql);

private:
    std::string base_;
    std::string host_;  // of base_, lower case
    std::optional<std::string> token_;
    OnTimeout on_timeout_;
    RemoteOptions options_;
    core::HttpSession s_;
};

// The handle of one transaction's stream: each POST passes the latest baton and base address.
class RemoteTx final : public StationTx {
public:
    explicit RemoteTx(RemoteBackend& b) : b_(b) {}
    Result execute(const std::string& sql, const sql::Params& args = {}) override;
    Result _send(const nlohmann::json& req, bool close = false);

    const std::optional<std::string>& baton() const { return baton_; }

private:
    RemoteBackend& b_;
    std::optional<std::string> baton_;
    std::optional<std::string> base_;
};

}  // namespace canvass::store
