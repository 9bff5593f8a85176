// Feeds arbitrary request lines, headers and bodies (up to 1 MB: run with -max_len=1048576)
// through the real application as the start-up builds it, the security layer and every module's
// routes included: target parsing, cookies, proxy hops, session opening, the sign-in guard and
// throttle, the audit, routing and the JSON readers.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "web/app.h"
#include "web/session.h"

using namespace canvass;
using namespace canvass::web;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

// A program folder like a station's: the assets beside the program and canvassing.db made from
// the starter database. The folder lives as long as the process.
struct RealApp {
    fs::path dir;
    std::unique_ptr<app::Loader> loader;
    App* app = nullptr;
    RealApp() {
        std::string tmpl = (fs::temp_directory_path() / "canvass-fuzz-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        for (auto it = fs::recursive_directory_iterator(CANVASS_STATION_DIR); it != fs::recursive_directory_iterator(); ++it) {
            const auto rel = fs::relative(it->path(), CANVASS_STATION_DIR);
            if (it->is_directory()) fs::create_directories(dir / rel);
            else if (it->is_regular_file() && (it->status().permissions() & fs::perms::owner_exec) == fs::perms::none)
                fs::copy_file(it->path(), dir / rel, fs::copy_options::overwrite_existing);
        }
        fs::copy_file(dir / "premises" / "starter.db", dir / "canvassing.db");
        ::setenv("SECRET_KEY", "fuzz", 1);
        ::setenv("TRUST_PROXY_HOPS", "2", 1);
        ::setenv("CORS_ALLOWED_ORIGINS", "https://ok.example", 1);
        ::unsetenv("DATABASE_URL");  // an outside database is never contacted
        loader = std::make_unique<app::Loader>(dir);
        app = &loader->load();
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
    if (size > kMaxInput) return 0;
    // libFuzzer calls this millions of times in one process: the application is built once.
    static RealApp real;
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
    req.set_body(std::string(rest));
    req.peer_addr = "127.0.0.1";
    req.local_addr = "127.0.0.1";
    req.local_port = 8080;
    Response res = real.app->handle(req);
    if (res.status < 100 || res.status > 599) __builtin_trap();
    // A session cookie the application signs must open again to what it holds; only the
    // removal line carries an empty value.
    for (const auto& line : res.headers.get_all("Set-Cookie")) {
        std::string_view cookie = line;
        if (cookie.substr(0, 8) != "session=") continue;
        cookie = cookie.substr(8, cookie.find(';') - 8);
        if (!cookie.empty() && open_session("fuzz", std::string(cookie)).empty()) __builtin_trap();
    }
    return 0;
}
