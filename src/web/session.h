// Signed-cookie session: base64url(JSON) "." base64url(HMAC-SHA256(key, payload)).
#pragma once
#include <optional>
#include <string>
#include "core/crypto.h"
#include "web/http.h"

namespace canvass::web {

class Session {
public:
    Session() = default;
    explicit Session(Json data) : data_(std::move(data)) {}
    // Value of a key, nullopt when absent.
    std::optional<Json> get(const std::string& key) const;
    std::optional<std::string> get_text(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, Json value);
    void update(const Json& object);  // several keys in one step
    void erase(const std::string& key);
    void clear();
    bool modified() const { return modified_; }
    bool empty() const { return data_.empty(); }
    const Json& data() const { return data_; }

private:
    Json data_ = Json::object();
    bool modified_ = false;
};

// Cookie value for `data`; and the data of a cookie value (an empty object when the
// signature does not verify or the value is damaged).
std::string sign_session(const std::string& key, const Json& data);
Json open_session(const std::string& key, const std::string& cookie_value);
// The same with a key set up once (the application keeps one for its whole life).
std::string sign_session(const core::HmacSha256Key& key, const Json& data);
Json open_session(const core::HmacSha256Key& key, const std::string& cookie_value);

}  // namespace canvass::web
