/*
 * Takes URL text apart, recognises hosts that mean this computer, and percent-encodes text for use
 * inside a URL. split_url works from the front, removing the scheme and then the authority, and
 * divides the authority into user information, host and port. is_loopback_host compares exactly,
 * so it relies on the lower-case, bracket-free host that split_url yields. The functions keep no
 * state between calls.
 */
#include "core/url.h"

#include <arpa/inet.h>

#include <string>

#include "core/text.h"

namespace canvass::core {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::optional<UrlParts> split_url(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\r' && c != '\n') text.push_back(c);

    UrlParts out;
    std::string_view rest = text;
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
        bool ok = true;
        // A colon further along does not make a scheme: in /a:b the first character is no letter,
        // and in a/b:c the slash fails. host:80 without // does split, into scheme host and rest
        // 80.
        for (std::size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(rest[i]);
        if (ok) {
            out.scheme = lower_ascii(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        // Without a delimiter end is npos, so the authority takes all the remaining text and rest
        // becomes empty.
        auto end = rest.find_first_of("/?#");
        out.has_authority = true;
        out.authority = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

        std::string_view hostport = out.authority;
        // The last @ divides, so u@v@h gives user information u@v and host h.
        if (auto at = hostport.rfind('@'); at != std::string_view::npos) {
            out.userinfo = std::string(hostport.substr(0, at));
            hostport.remove_prefix(at + 1);
        }
        const bool open = hostport.find('[') != std::string_view::npos;
        const bool close = hostport.find(']') != std::string_view::npos;
        if (open != close) return std::nullopt;
        if (open) {
            // An opening bracket exists here, so hostport is not empty; it must come first, which
            // also refuses ][.
            if (hostport[0] != '[') return std::nullopt;
            auto end_bracket = hostport.find(']');
            // For [::1]:8080 this takes ::1, and the port below becomes 8080.
            std::string literal(hostport.substr(1, end_bracket - 1));
            in6_addr addr{};
            if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
            out.host = lower_ascii(literal);
            auto after = hostport.substr(end_bracket + 1);
            if (!after.empty() && after[0] == ':') out.port = std::string(after.substr(1));
        } else {
            // The first colon ends the host, and the port is kept as text without a check that it
            // is a number.
            auto colon = hostport.find(':');
            out.host = lower_ascii(hostport.substr(0, colon));
            if (colon != std::string_view::npos) out.port = std::string(hostport.substr(colon + 1));
        }
    }
    out.rest = std::string(rest);
    return out;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t i = 0;
    // The end itself is included so that a trailing dot yields one more, empty part: 127.0.0.1. is
    // refused.
    while (i <= host.size()) {
        std::size_t end = host.find('.', i);
        if (end == std::string::npos) end = host.size();
        const std::string part = host.substr(i, end - i);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        // Each part is one to three digits by now, so stoi can neither throw nor overflow.
        if (std::stoi(part) > 255) return false;
        ++parts;
        i = end + 1;
    }
    // Short forms such as 127.1 have fewer parts and are refused.
    return parts == 4;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Read as unsigned so that the shift below gives an index of 0..15 for bytes above 127 too; é
    // in UTF-8 becomes %C3%A9. A percent sign is encoded as %25 unless it is in keep, so text
    // already encoded gets encoded again.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace canvass::core
