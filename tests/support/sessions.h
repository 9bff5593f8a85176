// Signed-in test clients in one call: the session cookie is signed with the client's own
// application key and put under the application's cookie name, exactly as the web layer writes it.
//
//   sign_in(client, {.user_id = 7, .role = "canvasser", .campaign_id = 1});
//   sign_in(client, {.user_id = 1, .role = "admin", .admin_tid = "admin_..."});
//   set_session(client, {{"role", "admin"}, {"anything", "else"}});   // any session object
//   web::Json now = session_of(client);                                // what the client holds
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "web/session.h"
#include "web/test_client.h"

namespace canvass::testing {

// The keys the sign-in routes write. `campaign_id` goes in as null when not given (as an admin's
// sign-in leaves it); typed identifiers only when given.
struct SignedIn {
    std::optional<std::int64_t> user_id{};
    std::string role{};
    std::optional<std::int64_t> campaign_id{};
    std::string admin_tid{}, canvasser_tid{}, station_tid{};
};

// Replaces the client's session with `data`, signed with its application's key.
inline void set_session(web::TestClient& client, const web::Json& data) {
    const web::AppSettings& s = client.app().settings();
    client.set_cookie(s.session.cookie_name, web::sign_session(s.secret_key, data));
}

inline void sign_in(web::TestClient& client, const SignedIn& who) {
    web::Json data = {{"role", who.role}};
    data["user_id"] = who.user_id ? web::Json(*who.user_id) : web::Json(nullptr);
    data["campaign_id"] = who.campaign_id ? web::Json(*who.campaign_id) : web::Json(nullptr);
    if (!who.admin_tid.empty()) data["admin_tid"] = who.admin_tid;
    if (!who.canvasser_tid.empty()) data["canvasser_tid"] = who.canvasser_tid;
    if (!who.station_tid.empty()) data["station_tid"] = who.station_tid;
    set_session(client, data);
}

// The session the client holds now, opened with its application's key (empty when none).
inline web::Json session_of(const web::TestClient& client) {
    const web::AppSettings& s = client.app().settings();
    auto cookie = client.cookie(s.session.cookie_name);
    return cookie ? web::open_session(s.secret_key, *cookie) : web::Json::object();
}

}  // namespace canvass::testing
