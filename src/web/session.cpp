/*
 * Holds the JSON data of one session and turns such data into a signed cookie value and back.
 * Shared data is read in place; a change either shares the remembered result of the same change or
 * moves the session to data of its own, and marks it modified. Signing encodes the JSON text and
 * appends a MAC of the encoded form, and opening checks that MAC before it decodes or parses the
 * payload.
 */
#include "web/session.h"

#include "core/crypto.h"

namespace canvass::web {

const Json& Session::data() const {
    static const Json kEmpty = Json::object();
    if (owned_) return own_;
    return shared_ ? *shared_ : kEmpty;
}

Json& Session::writable() {
    // The remembered change belongs to the data as it was opened, so it must not be used once the
    // data is about to differ.
    derived_.reset();
    if (!owned_) {
        // The copy is made before shared_ is let go, since this session may be its last holder.
        own_ = shared_ ? *shared_ : Json::object();
        shared_.reset();
        owned_ = true;
    }
    return own_;
}

std::optional<Json> Session::get(const std::string& key) const {
    const Json& d = data();
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    return *it;
}

const Json* Session::find(std::string_view key) const {
    const Json& d = data();
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

std::optional<std::string> Session::get_text(const std::string& key) const {
    const Json& d = data();
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool Session::has(const std::string& key) const { return data().contains(key); }

namespace {

// A value whose equal is written alike (no fractions: 0.0 and -0.0 compare equal), so that data
// remembered for it is the data a copy would make.
bool plain_value(const Json& v) {
    return v.is_null() || v.is_boolean() || v.is_number_integer() || v.is_string();
}

}  // namespace

void Session::set(const std::string& key, Json value) {
    const Json& d = data();
    auto it = d.find(key);
    // Setting an equal value is no change: nothing is copied and modified_ stays as it was.
    if (it != d.end() && *it == value) return;
    if (!owned_ && shared_ && derived_ && plain_value(value)) {
        Derived& memo = *derived_;
        // Types are compared too, because JSON numbers of different types, such as a signed and an
        // unsigned 1, compare equal.
        if (!memo.data || memo.key != key || memo.value.type() != value.type() || memo.value != value) {
            auto changed = std::make_shared<Json>(*shared_);
            (*changed)[key] = value;
            // The cookie starts empty again, as one signed for the earlier result would not match
            // the new data.
            memo = Derived{key, std::move(value), std::move(changed), {}};
        }
        // The result is taken before derived_ is reset, because memo refers into it. A second
        // change then finds no memo and goes through writable().
        shared_ = memo.data;
        derived_.reset();
        modified_ = true;
        return;
    }
    writable()[key] = std::move(value);
    modified_ = true;
}

void Session::update(const Json& object) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) set(it.key(), it.value());
}

void Session::erase(const std::string& key) {
    if (!data().contains(key)) return;
    writable().erase(key);
    modified_ = true;
}

void Session::clear() {
    if (data().empty()) return;
    own_ = Json::object();
    shared_.reset();
    // Marks the empty own_ as the data, so that a later set() writes there.
    owned_ = true;
    modified_ = true;
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw.
std::string session_text(const Json& data) { return data.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string sign_session_text(const core::HmacSha256Key& key, std::string_view text) {
    std::string out = core::base64url_encode(text);
    const std::string mac = core::base64url_encode(key.mac(out));
    out.reserve(out.size() + 1 + mac.size());
    out += '.';
    out += mac;
    return out;
}

std::string sign_session(const core::HmacSha256Key& key, const Json& data) {
    return sign_session_text(key, session_text(data));
}

Json open_session(const core::HmacSha256Key& key, const std::string& cookie_value) {
    // The last dot parts payload from MAC; base64url text contains none itself.
    std::size_t dot = cookie_value.rfind('.');
    if (dot == std::string::npos) return Json::object();
    std::string_view payload(cookie_value.data(), dot);
    std::string_view mac_text(cookie_value.data() + dot + 1, cookie_value.size() - dot - 1);
    auto mac = core::base64url_decode(mac_text);
    // The MAC is computed over the payload as received, still encoded, just as sign_session_text
    // made it.
    if (!mac || !core::constant_time_equal(*mac, key.mac(payload))) return Json::object();
    auto text = core::base64url_decode(payload);
    if (!text) return Json::object();
    // Without exceptions a parse failure gives a discarded value, which the next line turns into
    // an empty session.
    Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return Json::object();
    return value;
}

std::string sign_session(const std::string& key, const Json& data) {
    return sign_session(core::HmacSha256Key(key), data);
}

Json open_session(const std::string& key, const std::string& cookie_value) {
    // An empty key would let anyone sign a cookie: no session can be trusted then.
    if (key.empty()) return Json::object();
    return open_session(core::HmacSha256Key(key), cookie_value);
}

}  // namespace canvass::web
