// A small application with the security layer installed and stand-in views: the two sign-in
// routes (which answer `?status=` at once when it is given), catch-all views under /api/x,
// /api/v2/x and /api/campaign that answer the status asked for in `?status=`, and an admin
// group with the audit route.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include "runtime/context.h"
#include "platform/security/admin_group.h"
#include "platform/security/audit.h"
#include "platform/security/hardening.h"
#include "support/fake_clock.h"
#include "support/sessions.h"
#include "support/temp_dir.h"
#include "web/session.h"
#include "web/test_client.h"

namespace canvass::testing {

inline constexpr const char* SECRET = "test-secret-key";
inline constexpr const char* ADMIN_TID = "admin_AAAAAAAAAAAAAAAAAAAAAA";
inline constexpr const char* CANVASSER_TID = "canvasser_BBBBBBBBBBBBBBBBBBBBBB";

class SecurityApp {
public:
    // Settings read by `install` must be in the environment before the object is built.
    SecurityApp() : ctx_(std::make_unique<runtime::Context>(clock, dir.path())) {
        web::AppSettings settings;
        settings.secret_key = SECRET;
        ctx_->set_app(std::make_unique<web::App>("app", settings));
        web::App& app = ctx_->app();
        add_views(app);
        web::RouteGroup admin_bp = store::security::make_admin_bp();
        admin_bp.route("/things/<tid>", {"POST", "DELETE"}, [](web::Request&) {
            return web::Response::json(200, {{"ok", true}});
        });
        store::security::add_audit_route(admin_bp, *ctx_);
        app.register_group(admin_bp);
        store::security::install(app, *ctx_);
        client = std::make_unique<web::TestClient>(app);
    }

    runtime::Context& ctx() { return *ctx_; }
    web::App& app() { return ctx_->app(); }
    std::filesystem::path data_folder() const { return dir.path() / "data"; }

    // Puts a signed session straight into the cookie jar.
    void set_session(const web::Json& data) { testing::set_session(*client, data); }
    // The session the client holds now (empty object when none).
    web::Json session() const { return session_of(*client); }

    web::TestResponse sign_in(const std::string& path, const web::Json& body, const std::string& peer = "127.0.0.1") {
        client->peer_addr = peer;
        return client->post(path, body);
    }

    TempDir dir;
    FakeClock clock;
    std::atomic<int> view_calls{0};  // sign-in views actually run
    std::unique_ptr<web::TestClient> client;

private:
    void add_views(web::App& app) {
        // Sign-in stand-ins: password "right" signs in (usernames starting with "admin" as
        // admin), "pending" is a 403 with registration_pending, "suspended" a 403; a missing
        // username or password is a 400; anything else a 401.
        auto sign_in_view = [this]() {
            return [this](web::Request& req) -> web::Response {
                ++view_calls;
                if (auto forced = req.arg("status")) return web::Response::error(std::stoi(*forced), "Stand-in refusal.");
                web::Json body = web::Json::object();
                if (auto b = req.is_json() ? req.json_silent() : std::nullopt; b && b->is_object()) body = *b;
                auto text = [&](const char* k) {
                    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
                };
                std::string user = text("username"), password = text("password");
                if (user.empty() || password.empty()) return web::Response::error(400, "Username and password required");
                if (password == "pending")
                    return web::Response::error(403, "Your registration is awaiting approval.", {{"registration_pending", true}});
                if (password == "suspended") return web::Response::error(403, "Your polling station is suspended.");
                if (password != "right") return web::Response::error(401, "Invalid username or password");
                req.session->clear();
                if (user.rfind("admin", 0) == 0) {
                    req.session->update({{"role", "admin"}, {"user_id", 1}, {"admin_tid", ADMIN_TID}});
                } else {
                    req.session->update({{"role", "canvasser"}, {"user_id", 2}, {"canvasser_tid", CANVASSER_TID}});
                }
                return web::Response::json(200, {{"ok", true}});
            };
        };
        app.route("/api/login", {"POST"}, sign_in_view());
        app.route("/api/v2/login", {"POST"}, sign_in_view());
        app.route("/api/v2/logout", {"POST"}, [](web::Request& req) {
            req.session->clear();
            return web::Response::json(200, {{"ok", true}});
        });
        app.route("/api/whoami", {"GET"}, [](web::Request& req) {
            return web::Response::json(200, {{"role", req.session->get("role").value_or(nullptr)},
                                             {"ip", req.remote_addr},
                                             {"scheme", req.scheme}});
        });
        // Answers any method with ?status= (default 200); ?cache= sets its own Cache-Control.
        auto echo = [](web::Request& req) {
            int status = std::stoi(req.arg("status").value_or("200"));
            web::Response r = status == 200 ? web::Response::json(200, {{"ok", true}})
                                             : web::Response::error(status, "Stand-in refusal.");
            if (auto c = req.arg("cache")) r.headers.set("Cache-Control", *c);
            if (req.arg("frame")) r.headers.set("X-Frame-Options", "SAMEORIGIN");
            return r;
        };
        std::vector<std::string> all = {"GET", "POST", "PUT", "PATCH", "DELETE"};
        for (const char* p : {"/api", "/api/x", "/api/x/<path:rest>", "/api/v2/x/<path:rest>", "/api/campaign/<path:rest>"})
            app.route(p, all, echo);
        app.route("/page", all, echo);
        app.route("/only-get", {"GET"}, echo);
    }

    std::unique_ptr<runtime::Context> ctx_;
};

}  // namespace canvass::testing
