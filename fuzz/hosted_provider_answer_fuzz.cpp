// Feeds arbitrary answers of the hosted station-database provider's Platform API to the platform
// registry's readers of them: the reading of any call's answer (its body below 400, the refusal's
// text and status from 400 on), and the reading of the two answers that make a station's database
// (the created database's host name, the minted token) into the address and token the registry
// stores. Input: one byte choosing the status of the first answer (200, 201, 204, 400, 401, 403,
// 404, 409, 429, 500), then its body on one line, then the body of the token call's answer (200).
// A refusal is a TursoError; any other error, a text that is not whole UTF-8 (it is shown to the
// admin as JSON), or a stored address that is not a plain libsql:// address of an allowed host is
// a finding.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "platform/registry/turso_platform.h"
#include "platform/stations/addresses.h"

using namespace canvass;

namespace {

// The readers as provision_station_db runs them: the first call's answer (which may refuse),
// then the token call's.
void provision(long status, std::string_view created_text, std::string_view minted_text) {
    const std::string name = "cvs-abc-0a1b2c";
    std::optional<nlohmann::json> created, minted;
    try {
        created = store::_read_api_answer(status, created_text);
    } catch (const store::TursoError& e) {
        if (status < 400 || e.status != status) __builtin_trap();
        if (std::string_view(e.what()).empty()) __builtin_trap();
        (void)nlohmann::json{{"error", e.what()}}.dump();
        return;
    }
    if (status >= 400) __builtin_trap();
    minted = store::_read_api_answer(200, minted_text);
    store::ProvisionedDb made;
    try {
        made = store::_read_provisioned(name, created, minted);
    } catch (const store::TursoError& e) {
        if (e.status != 0) __builtin_trap();
        return;
    }
    // The token goes only to a libsql:// address of an allowed host, with nothing after it.
    if (made.name != name || made.token.empty()) __builtin_trap();
    const auto parts = core::split_url(made.url);
    if (!parts || parts->scheme != "libsql" || !parts->has_authority || !parts->rest.empty()) __builtin_trap();
    if (!store::turso_host_allowed(parts->host)) __builtin_trap();
    if (made.url.rfind("libsql://", 0) != 0) __builtin_trap();
    (void)nlohmann::json{{"url", made.url}, {"token", made.token}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool env = [] {
        ::unsetenv("TURSO_ALLOWED_HOSTS");
        return true;
    }();
    (void)env;
    if (size < 1) return 0;
    static const long kStatus[] = {200, 201, 204, 400, 401, 403, 404, 409, 429, 500};
    const long status = kStatus[data[0] % (sizeof kStatus / sizeof *kStatus)];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nl = rest.find('\n');
    const std::string_view first = rest.substr(0, nl);
    const std::string_view second = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

    // Any call's answer as a whole.
    try {
        (void)store::_read_api_answer(status, rest);
        if (status >= 400) __builtin_trap();
    } catch (const store::TursoError& e) {
        if (status < 400 || e.status != status) __builtin_trap();
        (void)nlohmann::json{{"error", e.what()}}.dump();
    }
    provision(status, first, second);
    return 0;
}
