// The system's one road to the outside language model: a call of the messages service that gives
// the model's text or nothing, a daily budget of calls for the whole process, and a short cache
// of answers for identical facts. The model only puts numbers the caller computed into prose;
// callers send aggregates and labels, never names, voters, addresses or positions. The key
// lives only in the environment and travels only over verified HTTPS.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json_text.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::assist {

using OrderedJson = core::OrderedJson;

inline constexpr const char* DEFAULT_MODEL = "claude-haiku-5-5";
// The provider's origin, used when ANTHROPIC_BASE_URL is unset or empty.
inline constexpr const char* DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* MESSAGES_PATH = "/v1/messages";
inline constexpr const char* API_VERSION = "2023-06-01";
inline constexpr double TIMEOUT_S = 12;         // connecting, and each wait for answer data
inline constexpr int DEFAULT_MAX_TOKENS = 300;
inline constexpr std::size_t CACHE_MAX = 500;   // a store into a larger cache empties it first

inline constexpr const char* SYSTEM_SUMMARY =
    "You write a short end-of-day progress note for a campaign supervisor in Kenya. You are given facts "
    "computed from the campaign's own data, as JSON. Write at most 90 words in plain prose: overall progress, "
    "what is on track, and what needs attention (unassigned walklists, nothing recorded in 24 hours). Refer to "
    "staff only by the labels given (C1, C2...). Use only the numbers given; do not invent any figure. No "
    "bullet points, no emoji.";

inline constexpr const char* SYSTEM_BRIEFING =
    "You help a door-to-door canvasser in Kenya decide where to start. You are given facts computed from the "
    "campaign's own data, as JSON. Write 2 to 3 short sentences, plain and friendly, at most 60 words. Say which "
    "walklist to start with and why, using only the numbers given. Do not invent any figure, place, population or "
    "fact that is not in the JSON. If a walklist is much longer to walk than the others, suggest saving it for when "
    "transport is available. No greetings, no bullet points, no emoji.";

// Calls allowed so far on the local day `day` ("YYYY-MM-DD", empty before the first check).
struct Calls {
    std::string day;
    long long n = 0;
};

// One cached answer: the wall-clock time it was asked for and what the make step returned.
struct CacheEntry {
    double at = 0;
    std::optional<std::string> value;
};

// The module state on the runtime::Context. `_lock` guards `_calls` and `_cache` and is never
// held during a model call or a make step.
struct Assist {
    explicit Assist(const core::Clock& clock) : clock(clock) {}
    Assist(const Assist&) = delete;
    Assist& operator=(const Assist&) = delete;

    const core::Clock& clock;
    std::mutex _lock;
    Calls _calls;
    std::map<std::string, CacheEntry> _cache;

    // Seams for tests: the certificate authority trusted for the service (empty: the system's),
    // the time-out of connecting and of each wait, and where console lines go (stdout, flushed).
    std::string ca_file;
    double timeout_s = TIMEOUT_S;
    std::function<void(const std::string&)> say;
};

// Creates the module state (once, while the application loads).
void load_assist(runtime::Context& ctx);
Assist& assist_state(runtime::Context& ctx);

// ANTHROPIC_API_KEY trimmed; empty when unset. Read at each use.
std::string _key();
// True when a key is set: the model may be asked.
bool enabled();
// ANTHROPIC_MODEL as it stands, DEFAULT_MODEL when unset or empty.
std::string _model();
// ANTHROPIC_BASE_URL (DEFAULT_BASE_URL when unset or empty, trailing "/" removed) + MESSAGES_PATH.
std::string api_url();

// Takes one call of the local day's budget (AI_DAILY_CAP, default 300): false when it is spent.
// An AI_DAILY_CAP that is not a whole number counts as 0, with a warning naming it (one per 30 s).
bool _budget_ok(runtime::Context& ctx);

// The model's text for `facts` under the prompt `system`, trimmed and not empty, or nothing when
// AI is off, the budget is spent, or the call fails or brings no text (a failed call prints one
// "[ai] " line).
std::optional<std::string> ask_claude(runtime::Context& ctx, const std::string& system, const OrderedJson& facts,
                                      int max_tokens = DEFAULT_MAX_TOKENS);

// The value kept for (kind, who, facts) when younger than AI_CACHE_SECONDS (default 600), else
// `make`'s value, stored whatever it is. An AI_CACHE_SECONDS that is not a whole number counts as
// 0 (make runs every time), with a warning naming it; an error of `make` passes on and nothing
// is stored.
std::optional<std::string> cached(runtime::Context& ctx, const std::string& kind, const std::string& who,
                                  const OrderedJson& facts,
                                  const std::function<std::optional<std::string>()>& make);
// The cache key: SHA-256 hex of kind, who and the facts with sorted members and non-ASCII escaped.
std::string cache_key(const std::string& kind, const std::string& who, const OrderedJson& facts);

// The request body: model, max_tokens, system and one user message holding the facts as JSON
// text (members in their order, ", " and ": ", non-ASCII as it is).
std::string request_body(const std::string& model, int max_tokens, const std::string& system,
                         const OrderedJson& facts);

// Reader of a 200 answer's body: the text blocks of `content` joined and trimmed, nothing when
// empty. Throws std::invalid_argument on a body that is not JSON or not of the answer's shape.
std::optional<std::string> answer_text(const std::string& body);

}  // namespace canvass::assist
