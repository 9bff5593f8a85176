/*
 * Puts computed facts into prose through the messages service, and gives back nothing when that
 * cannot be done. A question passes the key check, then the daily budget, then the HTTP call and
 * the reading of its answer; a standard exception in the call or the reading becomes one console
 * line and an empty result. A separate cache wraps whatever step the caller hands it, keyed by a
 * hash of the question. Budget and cache live in the Assist state on the context, under one mutex,
 * so load_assist has to run before either is used.
 */
#include "assist/model.h"

#include <iostream>
#include <stdexcept>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/numbers.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "runtime/context.h"

namespace canvass::assist {
namespace {

// A failed call of our own making, with the kind named in its console line.
struct ModelCallError : std::runtime_error {
    // Inside the initialiser the inner `kind` is the parameter, which hides the member, so the
    // argument is what gets moved.
    ModelCallError(std::string kind, const std::string& message)
        : std::runtime_error(message), kind(std::move(kind)) {}
    std::string kind;
};

// A whole-number setting read at each use, surrounding blanks allowed. A value that is not a
// whole number counts as 0 (no call, no reuse), with one warning naming it per 30 seconds, so
// that a typo in a setting never fails a request.
long long ai_whole_setting(runtime::Context& ctx, const char* name, const char* def) {
    const auto raw = core::env_get(name);
    const std::string text = raw ? *raw : def;
    if (const auto n = core::parse_int_trimmed(text)) return *n;
    ctx.log_every().warning(std::string("assist:") + name,
                            std::string(name) + " is not a whole number of " +
                                (std::string(name) == "AI_DAILY_CAP" ? "calls" : "seconds") + "; it counts as 0.");
    return 0;
}

// Picks the word for the console line from the exception's dynamic type, so it must be handed the
// caught reference, not a sliced copy. Types it does not know end as "Error".
std::string error_kind(const std::exception& e) {
    if (auto* m = dynamic_cast<const ModelCallError*>(&e)) return m->kind;
    if (auto* h = dynamic_cast<const core::HttpClientError*>(&e)) {
        switch (h->kind) {
            case core::HttpErrorKind::timeout: return "Timeout";
            case core::HttpErrorKind::connect: return "ConnectionError";
            case core::HttpErrorKind::other: return "RequestError";
        }
    }
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "TypeError";
    return "Error";
}

// `text` with every occurrence of the key hidden, so that no line can show it.
std::string without_key(std::string text, const std::string& key) {
    if (key.empty()) return text;
    // Searching resumes 5 characters on, the length of "[key]", so the replacement is not searched
    // again. With the key "key" it would otherwise match inside its own replacement without end.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 5)) text.replace(at, key.size(), "[key]");
    return text;
}

void say_line(Assist& a, const std::string& line) {
    if (a.say) {
        a.say(line);
        return;
    }
    std::cout << line << std::endl;  // one line, flushed at once
}

}  // namespace

// The state keeps a reference to the context's clock, not a copy, so the clock must live as long
// as the state.
void load_assist(runtime::Context& ctx) { ctx.emplace_state<Assist>(ctx.clock()); }

Assist& assist_state(runtime::Context& ctx) { return ctx.state<Assist>(); }

std::string _key() { return core::trim(core::setting_text("ANTHROPIC_API_KEY", "")); }

bool enabled() { return !_key().empty(); }

std::string _model() { return core::setting_text_nonempty("ANTHROPIC_MODEL", DEFAULT_MODEL); }

// MESSAGES_PATH starts with a slash, hence the trimming. A base made only of slashes shrinks to
// nothing, and ask_claude then refuses the bare path because it is not https.
std::string api_url() {
    std::string base = core::setting_text_nonempty("ANTHROPIC_BASE_URL", DEFAULT_BASE_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + MESSAGES_PATH;
}

bool _budget_ok(runtime::Context& ctx) {
    Assist& a = assist_state(ctx);
    const std::string today = core::format_local(a.clock.now(), "%Y-%m-%d");
    // The day change, the comparison and the increment share one lock, so two threads cannot both
    // take the last call.
    std::lock_guard lock(a._lock);
    if (a._calls.day != today) {
        a._calls.day = today;
        a._calls.n = 0;
    }
    const long long cap = ai_whole_setting(ctx, "AI_DAILY_CAP", "300");
    // With a cap of 2 the counts 0 and 1 pass and the third call is refused without being counted.
    // A cap of 0 or below refuses each call.
    if (a._calls.n >= cap) return false;
    ++a._calls.n;
    return true;
}

std::string request_body(const std::string& model, int max_tokens, const std::string& system,
                         const OrderedJson& facts) {
    core::PyJsonOptions as_is;
    as_is.ensure_ascii = false;
    OrderedJson body;
    body["model"] = model;
    body["max_tokens"] = max_tokens;
    body["system"] = system;
    // The facts are dumped to text first and sent as a string, so the outer dump escapes their
    // quotes: {"a": 1} travels as "{\"a\": 1}".
    body["messages"] = OrderedJson::array({OrderedJson{{"role", "user"}, {"content", core::py_dumps(facts, as_is)}}});
    return core::py_dumps(body, as_is);
}

std::optional<std::string> answer_text(const std::string& body) {
    // With exceptions turned off, a parse failure comes back as a discarded value, which lets the
    // next line give it a kind of its own.
    const auto data = nlohmann::json::parse(body, nullptr, false);
    if (data.is_discarded()) throw ModelCallError("JSONDecodeError", "the answer is not JSON");
    if (!data.is_object()) throw ModelCallError("TypeError", "the answer is not a JSON object");
    std::string joined;
    // An answer without `content` is not an error: nothing is joined and the result is empty.
    if (auto content = data.find("content"); content != data.end()) {
        if (!content->is_array()) throw ModelCallError("TypeError", "the answer's content is not a list");
        for (const auto& block : *content) {
            if (!block.is_object()) throw ModelCallError("TypeError", "a block of the answer is not an object");
            const auto type = block.find("type");
            if (type == block.end() || *type != "text") continue;
            const auto text = block.find("text");
            if (text == block.end()) continue;
            if (!text->is_string()) throw ModelCallError("TypeError", "a text block's text is not a string");
            // Blocks are joined with no separator: "Start " and "here." become "Start here.", even
            // with a block of another type between them.
            joined += text->get_ref<const std::string&>();
        }
    }
    std::string trimmed = core::trim(joined);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> ask_claude(runtime::Context& ctx, const std::string& system, const OrderedJson& facts,
                                      int max_tokens) {
    const std::string key = _key();
    if (key.empty()) return std::nullopt;
    // Comes after the key check, so a system without a key uses up no budget. A call taken here is
    // not given back if the request later fails.
    if (!_budget_ok(ctx)) return std::nullopt;
    Assist& a = assist_state(ctx);
    try {
        core::HttpRequest req;
        req.method = "POST";
        req.url = api_url();
        // The key goes to nobody but a verified HTTPS server.
        if (!core::starts_with(core::lower_ascii(req.url.substr(0, 8)), "https://"))
            throw ModelCallError("InsecureURL", "ANTHROPIC_BASE_URL must be an https:// address");
        req.headers = {{"x-api-key", key}, {"anthropic-version", API_VERSION}, {"content-type", "application/json"}};
        req.body = request_body(_model(), max_tokens, system, facts);
        req.connect_timeout = a.timeout_s;
        req.read_timeout = a.timeout_s;
        req.timeout = 0;  // no limit on the whole call: each wait has its own
        req.ca_file = a.ca_file;
        const core::HttpResponse res = core::http_call(req);
        // Another status is not an exception; only its number is printed, and the answer's body is
        // left out of the console.
        if (res.status != 200) {
            say_line(a, "[ai] API answered " + std::to_string(res.status));
            return std::nullopt;
        }
        return answer_text(res.body);
    } catch (const std::exception& e) {
        // The key is hidden before the cut to 120 code points; cutting first could leave part of a
        // key that no longer matches and would be printed.
        const std::string message = core::cut_code_points(without_key(core::to_valid_utf8(e.what()), key), 120);
        say_line(a, "[ai] " + error_kind(e) + ": " + message);
        return std::nullopt;
    }
}

// Sorting the members makes {"a": 1, "b": 2} and {"b": 2, "a": 1} share a key, while the order of
// array elements still counts.
std::string cache_key(const std::string& kind, const std::string& who, const OrderedJson& facts) {
    core::PyJsonOptions canonical;
    canonical.sort_keys = true;
    canonical.ensure_ascii = true;
    return core::sha256_hex(kind + who + core::py_dumps(facts, canonical));
}

std::optional<std::string> cached(runtime::Context& ctx, const std::string& kind, const std::string& who,
                                  const OrderedJson& facts,
                                  const std::function<std::optional<std::string>()>& make) {
    const long long ttl = ai_whole_setting(ctx, "AI_CACHE_SECONDS", "600");
    const std::string key = cache_key(kind, who, facts);
    Assist& a = assist_state(ctx);
    // Read before `make` runs, so an entry's age includes the time spent waiting for the answer.
    const double now = a.clock.now();
    {
        std::lock_guard lock(a._lock);
        // With 600 seconds, an entry from time 1000 serves at 1599 but not at 1600. A stored empty
        // value is served too, which keeps a failing service from being asked again at each
        // request.
        if (auto it = a._cache.find(key); it != a._cache.end() && now - it->second.at < static_cast<double>(ttl))
            return it->second.value;
    }
    // Runs without the lock so that a slow call does not block other requests. Two requests with
    // the same key may therefore both run it, and the later store stays.
    std::optional<std::string> value = make();
    std::lock_guard lock(a._lock);
    // The test comes before the store: a cache of 500 grows to 501, and the next store empties it
    // and leaves one entry. Expired entries otherwise stay until their key is stored again.
    if (a._cache.size() > CACHE_MAX) a._cache.clear();
    a._cache[key] = CacheEntry{now, value};
    return value;
}

}  // namespace canvass::assist
