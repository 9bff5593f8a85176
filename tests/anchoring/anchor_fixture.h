// What the anchoring tests share: an application with the fake chain in place, an admin and
// agents signed in on clients of their own, agents' P-256 keys made with OpenSSL, and the rows
// an election needs.
#pragma once
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "fakes/fake_chain.h"
#include "sql/db.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "support/test_app.h"
#include "web/test_client.h"

namespace canvass::testing {

using web::Json;

// An agent's key pair: the public key as registered (base64 SPKI DER) and raw r||s signatures
// over the UTF-8 bytes of a message, as the phone's Web Crypto makes them.
class AgentKey {
public:
    AgentKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}
    std::string spki_b64() const {
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key_.get(), &der);
        std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
        return core::base64_encode(out);
    }
    std::string der_signature(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t len = 0;
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        std::string sig(len, '\0');
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        sig.resize(len);
        return sig;
    }
    std::string sign(const std::string& message) const {
        const std::string der = der_signature(message);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        std::string raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(parsed);
        return core::base64_encode(raw);
    }

private:
    std::shared_ptr<EVP_PKEY> key_;
};

class AnchorTest : public ::testing::Test {
protected:
    AnchorTest() : chain(FakeChain::install(t.context())), f(t.db_path()) {}

    void SetUp() override { sign_in(admin, {.user_id = f.admin("ada").id, .role = "admin"}); }

    // A client signed in as a new canvasser (an agent); its canvassers id in `id`.
    std::unique_ptr<web::TestClient> agent(const std::string& username, std::int64_t* id = nullptr) {
        const auto made = f.canvasser(username, std::nullopt, "Agent " + username);
        if (id) *id = made.id;
        auto client = std::make_unique<web::TestClient>(t.app());
        sign_in(*client, {.user_id = made.id, .role = "canvasser", .canvasser_tid = made.tid});
        return client;
    }

    std::int64_t election(const Json& body = {{"name", "General"}, {"candidates", {"Ann", "Bo"}}}) {
        auto r = admin.post("/api/anchoring/elections", body);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.json()["id"].get<std::int64_t>();
    }

    std::vector<std::int64_t> stations(std::int64_t eid, const std::vector<std::string>& codes) {
        Json list = Json::array();
        for (const auto& code : codes) list.push_back({{"code", code}});
        auto r = admin.post("/api/anchoring/elections/" + std::to_string(eid) + "/stations", {{"stations", list}});
        EXPECT_EQ(r.status, 201) << r.body;
        return r.json()["ids"].get<std::vector<std::int64_t>>();
    }

    // Puts a submission row straight into the table (the submission route is not here yet).
    void store_submission(const std::string& client_id, std::int64_t station_id, std::int64_t received_at,
                          std::int64_t canvasser_id = 1) {
        auto db = t.db();
        db.execute(
            "INSERT INTO anchor_submissions (client_id, election_id, station_id, canvasser_id, key_id, result_hash, "
            "submission_hash, core_json, signature, received_at) "
            "SELECT ?, election_id, id, ?, 1, 'r-' || ?, 's-' || ?, '{}', 'sig', ? FROM anchor_stations WHERE id=?",
            {client_id, canvasser_id, client_id, client_id, received_at, station_id});
        db.commit();
    }

    TestApp t;
    std::shared_ptr<FakeChain> chain;
    Fixture f;
    web::TestClient admin{t.app()};
    web::TestClient nobody{t.app()};
};

}  // namespace canvass::testing
