// Feeds arbitrary request lines, headers and bodies through the whole application pipeline:
// target parsing, cookies, proxy hops, session opening, routing and the JSON readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "web/app.h"

using namespace canvass::web;

namespace {

AppSettings fuzz_settings() {
    AppSettings s;
    s.secret_key = "fuzz";
    s.trust_proxy_hops = 2;
    s.max_body_bytes = 4096;
    s.cors_origins = {"https://ok.example"};
    return s;
}

struct FuzzApp {
    App app{"fuzz", fuzz_settings()};
    FuzzApp() {
        auto echo = [](Request& r) {
            Json out = {{"args", r.view_args}, {"session", r.session->data()}};
            if (auto body = r.json_silent()) out["body"] = *body;
            return Response::json(out);
        };
        app.route("/api/walklists/nearby", {"GET"}, echo);
        app.route("/api/walklists/<wid_str>", {"GET"}, echo);
        app.route("/api/walklists/<int:wid>/distance", {"GET", "POST"}, echo);
        app.route("/icon-<int:size>.png", {"GET"}, echo);
        app.route("/static/<path:p>", {"GET"}, echo);
        app.route("/folder/", {"GET"}, echo);
        app.route("/strict", {"POST"}, [](Request& r) { return Response::json(r.json_strict()); });
        app.route("/login", {"POST"}, [](Request& r) {
            if (auto body = r.json_silent(); body && body->is_object()) r.session->update(*body);
            return Response::json({});
        });
    }
};

std::string_view take_line(std::string_view& rest) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer calls this millions of times in one process: the application is built once.
    static FuzzApp fuzz;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // Line 1: method; line 2: target; then "Name: value" header lines up to an empty line; the rest is the body.
    Request req;
    req.method = std::string(take_line(rest));
    set_target(req, std::string(take_line(rest)));
    while (!rest.empty()) {
        std::string_view line = take_line(rest);
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    req.body = std::string(rest);
    req.peer_addr = "127.0.0.1";
    Response res = fuzz.app.handle(req);
    if (res.status < 100 || res.status > 599) __builtin_trap();
    // A session cookie the application signs must open again to what it holds; only the
    // removal line carries an empty value.
    if (auto line = res.headers.get("Set-Cookie")) {
        std::string_view cookie = *line;
        if (cookie.substr(0, 8) != "session=") __builtin_trap();
        cookie = cookie.substr(8, cookie.find(';') - 8);
        if (!cookie.empty() && open_session("fuzz", std::string(cookie)).empty()) __builtin_trap();
    }
    return 0;
}
