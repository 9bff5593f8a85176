#include <gtest/gtest.h>

#include "core/crypto.h"
#include "web/app.h"
#include "web/session.h"
#include "web/test_client.h"

using namespace canvass::web;
namespace core = canvass::core;

namespace {

TEST(SessionCookie, OpensOnlyWhatTheKeySigned) {
    const Json data = {{"role", "admin"}, {"user_id", 3}, {"name", "Wanjiků"}};
    const std::string good = sign_session("key", data);
    EXPECT_EQ(open_session("key", good), data);

    std::size_t dot = good.find('.');
    std::string payload = good.substr(0, dot), mac = good.substr(dot + 1);
    std::string forged_payload = core::base64url_encode(Json({{"role", "admin"}, {"user_id", 1}}).dump());
    std::string flipped = good;
    flipped[dot / 2] = flipped[dot / 2] == 'A' ? 'B' : 'A';
    const std::string damaged[] = {
        "",
        ".",
        payload,                                  // no signature
        payload + ".",                            // empty signature
        good.substr(0, good.size() - 3),          // truncated signature
        good.substr(3),                           // truncated payload
        flipped,                                  // changed payload
        forged_payload + "." + mac,               // another payload, the old signature
        good + "x",
        "!!!.###",
        sign_session("other key", data),
    };
    for (const auto& value : damaged) {
        SCOPED_TRACE(value);
        EXPECT_EQ(open_session("key", value), Json::object());
    }

    // Signed correctly but not an object, or not JSON at all.
    for (std::string text : {"[1,2]", "\"text\"", "null", "{not json", "\xff\xfe"}) {
        std::string p = core::base64url_encode(text);
        std::string v = p + "." + core::base64url_encode(core::hmac_sha256("key", p));
        EXPECT_EQ(open_session("key", v), Json::object()) << text;
    }
    // No key: nothing can be trusted.
    EXPECT_EQ(open_session("", sign_session("", data)), Json::object());
}

TEST(SessionCookie, MarksModifiedOnlyWhenTheDataChanges) {
    Session s(Json{{"role", "admin"}, {"n", 1}});
    s.set("role", "admin");
    s.update({{"n", 1}});
    s.erase("missing");
    EXPECT_FALSE(s.modified());
    s.set("n", 2);
    EXPECT_TRUE(s.modified());

    Session empty;
    empty.clear();
    EXPECT_FALSE(empty.modified());
}

struct SessionApp {
    App app;
    SessionApp() {
        app.settings().secret_key = "secret";
        app.route("/login", {"POST"}, [](Request& r) {
            r.session->update(r.json_strict());
            return Response::json({{"ok", true}});
        });
        app.route("/me", {"GET"}, [](Request& r) { return Response::json(r.session->data()); });
        app.route("/same", {"POST"}, [](Request& r) {
            r.session->set("role", "admin");  // what it holds already
            return Response::json({});
        });
        app.route("/logout", {"POST"}, [](Request& r) {
            r.session->clear();
            return Response::json({});
        });
    }
};

TEST(SessionCookie, RoundTripsThroughTheClientAndIsWrittenOnlyOnChange) {
    SessionApp s;
    TestClient client(s.app);
    auto login = client.post("/login", {{"role", "admin"}});
    auto set_cookie = login.header("Set-Cookie");
    ASSERT_TRUE(set_cookie);
    EXPECT_EQ(set_cookie->rfind("session=", 0), 0u);
    EXPECT_NE(set_cookie->find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie->find("; SameSite=Lax"), std::string::npos);
    EXPECT_NE(set_cookie->find("; Path=/"), std::string::npos);
    EXPECT_EQ(set_cookie->find("Secure"), std::string::npos);
    EXPECT_EQ(set_cookie->find("Max-Age"), std::string::npos);

    EXPECT_EQ(client.get("/me").json(), Json({{"role", "admin"}}));
    EXPECT_FALSE(client.get("/me").header("Set-Cookie"));
    EXPECT_FALSE(client.post("/same", Json::object()).header("Set-Cookie"));

    // A tampered cookie reads as signed out, and an untouched one is not rewritten.
    std::string cookie = *client.cookie("session");
    client.set_cookie("session", cookie.substr(0, cookie.size() - 2));
    auto me = client.get("/me");
    EXPECT_EQ(me.json(), Json::object());
    EXPECT_FALSE(me.header("Set-Cookie"));

    client.set_cookie("session", cookie);
    auto logout = client.post("/logout", Json::object());
    ASSERT_TRUE(logout.header("Set-Cookie"));
    EXPECT_NE(logout.header("Set-Cookie")->find("Max-Age=0"), std::string::npos);
    EXPECT_FALSE(client.cookie("session"));
}

// Cookies are remembered once opened: a remembered cookie still opens only under the key that
// signed it, and a cookie the application rewrote opens to its new contents.
TEST(SessionCookie, RememberedCookiesOpenOnlyUnderTheirOwnKey) {
    SessionApp s;
    TestClient client(s.app);
    client.post("/login", {{"role", "admin"}});
    const std::string cookie = *client.cookie("session");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get("/me").json(), Json({{"role", "admin"}}));

    const std::string old_key = s.app.settings().secret_key;
    s.app.settings().secret_key = old_key + " rotated";
    EXPECT_EQ(client.get("/me").json(), Json::object());
    s.app.settings().secret_key = old_key;
    EXPECT_EQ(client.get("/me").json(), Json({{"role", "admin"}}));

    client.post("/login", {{"role", "canvasser"}});
    EXPECT_NE(*client.cookie("session"), cookie);
    EXPECT_EQ(client.get("/me").json(), Json({{"role", "canvasser"}}));
    client.set_cookie("session", cookie);
    EXPECT_EQ(client.get("/me").json(), Json({{"role", "admin"}}));
    // Changes made to a session are its own: the remembered cookie still opens to what it holds.
    client.post("/logout", Json::object());
    client.set_cookie("session", cookie);
    EXPECT_EQ(client.get("/me").json(), Json({{"role", "admin"}}));
}

// What a changed session signs to is remembered too: the same data signs to the same cookie,
// and after the key changes it is signed with the new key, never handed the old key's value.
TEST(SessionCookie, RememberedSignaturesAreTheirKeysOwn) {
    SessionApp s;
    TestClient client(s.app);
    const Json data = {{"role", "admin"}, {"uid", 7}};
    client.post("/login", data);
    const std::string first = *client.cookie("session");
    EXPECT_EQ(first, sign_session("secret", data));
    client.post("/logout", Json::object());
    client.post("/login", data);
    EXPECT_EQ(*client.cookie("session"), first);

    client.post("/logout", Json::object());
    s.app.settings().secret_key = "rotated";
    client.post("/login", data);
    const std::string rotated = *client.cookie("session");
    EXPECT_EQ(rotated, sign_session("rotated", data));
    EXPECT_EQ(open_session("rotated", rotated), data);
    EXPECT_EQ(open_session("rotated", first), Json::object());
    EXPECT_EQ(client.get("/me").json(), data);
}

// A session that comes in with the same cookie and is changed the same way again gets the same
// cookie back; changed otherwise, even to a value that compares equal but is written otherwise
// (1.0 beside 1, -0.0 beside 0.0), it gets the cookie of what it now holds.
TEST(SessionCookie, ACookieChangedAgainIsSignedForWhatItNowHolds) {
    SessionApp s;
    s.app.route("/put", {"POST"}, [](Request& r) {
        r.session->set("n", r.json_strict().at("n"));
        return Response::json({});
    });
    TestClient client(s.app);
    client.post("/login", {{"role", "admin"}});
    const std::string incoming = *client.cookie("session");
    const Json base = {{"role", "admin"}};
    for (const Json& n : {Json(1), Json(1), Json(2), Json(1.0), Json(1), Json(0.0), Json(-0.0), Json("1")}) {
        client.set_cookie("session", incoming);
        auto put = client.post("/put", {{"n", n}});
        Json want = base;
        want["n"] = n;
        ASSERT_TRUE(put.header("Set-Cookie")) << n.dump();
        EXPECT_EQ(*client.cookie("session"), sign_session("secret", want)) << n.dump();
    }
}

// The first change of a cookie's data is remembered with that cookie and shared by the next
// request making it again; a further change in the same request is that request's own: neither
// the remembered result nor the cookie's own data takes it, and each answer's cookie is signed
// for what its session then holds.
TEST(SessionCookie, ARememberedChangeIsSharedButNeverChangedFurther) {
    SessionApp s;
    s.app.route("/put", {"POST"}, [](Request& r) {
        const Json body = r.json_strict();
        for (const char* key : {"n", "m"})
            if (body.contains(key)) r.session->set(key, body.at(key));
        return Response::json(r.session->data());
    });
    TestClient client(s.app);
    client.post("/login", {{"role", "admin"}});
    const std::string incoming = *client.cookie("session");
    const Json base = {{"role", "admin"}};
    const Json changes[] = {{{"n", 5}}, {{"n", 5}, {"m", "x"}}, {{"n", 5}}, {{"n", 5}, {"m", "y"}},
                            {{"n", 6}}, {{"n", 5}}, {{"n", 5}, {"m", "x"}}};
    for (const Json& change : changes) {
        SCOPED_TRACE(change.dump());
        client.set_cookie("session", incoming);
        Json want = base;
        want.update(change);
        auto put = client.post("/put", change);
        EXPECT_EQ(put.json(), want);
        ASSERT_TRUE(put.header("Set-Cookie"));
        EXPECT_EQ(*client.cookie("session"), sign_session("secret", want));
        client.set_cookie("session", incoming);
        EXPECT_EQ(client.get("/me").json(), base);
    }
}

TEST(SessionCookie, AttributesFollowTheSettings) {
    SessionApp s;
    s.app.settings().session.secure = true;
    s.app.settings().session.same_site = "Strict";
    s.app.settings().session.max_age = 3600;
    s.app.settings().session.cookie_name = "sid";
    TestClient client(s.app);
    auto res = client.post("/login", {{"role", "canvasser"}});
    auto line = res.header("Set-Cookie").value_or("");
    EXPECT_EQ(line.rfind("sid=", 0), 0u);
    EXPECT_NE(line.find("; Max-Age=3600"), std::string::npos);
    EXPECT_NE(line.find("; Secure"), std::string::npos);
    EXPECT_NE(line.find("; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(client.get("/me").json(), Json({{"role", "canvasser"}}));
}

TEST(SessionCookie, NoCookieWithoutAKey) {
    SessionApp s;
    s.app.settings().secret_key.clear();
    TestClient client(s.app);
    auto res = client.post("/login", {{"role", "admin"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.header("Set-Cookie"));
}

}  // namespace
