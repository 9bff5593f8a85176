// Signed-cookie session: base64url(JSON) "." base64url(HMAC-SHA256(key, payload)).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "core/crypto.h"
#include "web/http.h"

namespace canvass::web {

class Session {
public:
    Session() = default;
    explicit Session(Json data) : own_(std::move(data)), owned_(true) {}
    // What one change of a member made of shared data, kept beside that data by whoever shares
    // it (the application's memory of the cookies it opened, one per thread): the sliding expiry
    // sets the same member to the same value on every request of a cookie within a second, and
    // copying the data for it costs more than the rest of a small request. `cookie` is the value
    // signed for `data`, filled by the signer once it has made it (empty until then).
    struct Derived {
        std::string key;
        Json value;
        std::shared_ptr<const Json> data;
        std::string cookie;
    };
    // Data shared with others (what a remembered cookie opened to): read in place, and copied
    // only when this session changes it. With `derived`, a first change of one member shares the
    // result remembered there when it is that very change, and is remembered there when not;
    // `derived` is used only by the thread that opened the data.
    explicit Session(std::shared_ptr<const Json> data, std::shared_ptr<Derived> derived = nullptr)
        : shared_(std::move(data)), derived_(std::move(derived)) {}
    // Value of a key, nullopt when absent.
    std::optional<Json> get(const std::string& key) const;
    // The value of a key in place (null when absent), valid until the session changes.
    const Json* find(std::string_view key) const;
    std::optional<std::string> get_text(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, Json value);
    void update(const Json& object);  // several keys in one step
    void erase(const std::string& key);
    void clear();
    bool modified() const { return modified_; }
    bool empty() const { return data().empty(); }
    const Json& data() const;
    // True when the data is `data` itself, shared and unchanged since.
    bool shares(const std::shared_ptr<const Json>& data) const { return !owned_ && data && shared_ == data; }

private:
    Json& writable();

    std::shared_ptr<const Json> shared_;
    std::shared_ptr<Derived> derived_;  // until the first change
    Json own_;
    bool owned_ = false;  // own_ holds the data (else shared_, or nothing: an empty session)
    bool modified_ = false;
};

// Cookie value for `data`; and the data of a cookie value (an empty object when the
// signature does not verify or the value is damaged).
std::string sign_session(const std::string& key, const Json& data);
// The text a cookie value carries for `data`, and the cookie value for that text: together they
// are sign_session, split so that a signer may remember what a text signed to.
std::string session_text(const Json& data);
std::string sign_session_text(const core::HmacSha256Key& key, std::string_view text);
Json open_session(const std::string& key, const std::string& cookie_value);
// The same with a key set up once (the application keeps one for its whole life).
std::string sign_session(const core::HmacSha256Key& key, const Json& data);
Json open_session(const core::HmacSha256Key& key, const std::string& cookie_value);

}  // namespace canvass::web
