// A loopback stand-in for the hosted database provider's Platform API: one organization with
// its API token and groups. Creates databases (409 for a name it holds), mints tokens, deletes
// (404 when unknown); 401 for a wrong bearer. Every answer can be replaced per call, and every
// request is kept with its method, path, query, Authorization header and body.
#pragma once
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_peer.h"

namespace canvass::testing {

class ProviderApi {
public:
    ProviderApi(std::string org, std::string api_token, std::set<std::string> groups = {"default"});

    std::string url() const { return peer_.url(); }
    FakePeer& peer() { return peer_; }

    // The host name answered for new databases (e.g. "127.0.0.1:<port>" of a FakePipeline) and
    // the token minted for them.
    void set_hostname(std::string host);
    void set_jwt(std::string jwt);
    // The next call gets this answer instead (in order); PeerAnswer::dropped() drops it.
    void fault_once(PeerAnswer answer);

    std::set<std::string> databases() const;
    std::vector<PeerRequest> requests() const { return peer_.requests(); }

private:
    PeerAnswer handle(const PeerRequest& r);

    FakePeer peer_;
    const std::string org_, api_token_;
    const std::set<std::string> groups_;
    mutable std::mutex mu_;
    std::string hostname_ = "db.example.turso.io", jwt_ = "minted-token";
    std::set<std::string> databases_;
    std::deque<PeerAnswer> faults_;
};

}  // namespace canvass::testing
