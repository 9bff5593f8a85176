// The station's own certificate authority and the server certificate phones on its Wi-Fi see:
// the tls folder in the data folder, the computer's private addresses and .local name, making
// and loading the authority (name-constrained to private addresses and .local names), and
// issuing or reusing the server certificate for the current addresses.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

struct evp_pkey_st;
struct x509_st;

namespace canvass::release {

inline constexpr int CA_YEARS = 10;
inline constexpr int LEAF_DAYS = 365;
inline constexpr int RENEW_BEFORE_DAYS = 30;
// The private networks (address, mask): the address filter of lan_ips and the authority's
// permitted IP subtrees, in this order.
inline constexpr std::array<std::pair<const char*, const char*>, 4> PRIVATE_NETS = {{
    {"10.0.0.0", "255.0.0.0"},
    {"172.16.0.0", "255.240.0.0"},
    {"192.168.0.0", "255.255.0.0"},
    {"127.0.0.0", "255.0.0.0"},
}};

// What the certificate work reads of the computer; tests give their own.
struct Machine {
    const core::Clock* clock = &core::system_clock();
    std::function<std::string()> host_name;                    // the operating system's host name
    std::function<std::optional<std::string>()> route_probe;   // source address towards 10.255.255.255
    std::function<std::vector<std::string>()> resolve_host;    // IPv4 addresses of the host name
    static Machine system();
};

// The UTC time in whole seconds, from the machine's clock.
std::int64_t _now(const Machine& m);
// Writes `data` to `path` through a temporary file and a rename: 0600 from the first byte when
// `is_private`, else 0644 narrowed by the file-creation mask. Throws std::runtime_error.
void _write(const std::filesystem::path& path, std::string_view data, bool is_private = false);
// This computer's private IPv4 addresses (route probe and host name), unique, in text order.
std::vector<std::string> lan_ips(const Machine& m);
// The host name's first label, lower case, ASCII letters, digits and "-" only, "-" trimmed,
// "station" when nothing is left, followed by ".local".
std::string _host_local(const std::string& host_name);

struct KeyFree {
    void operator()(evp_pkey_st* k) const;
};
struct CertFree {
    void operator()(x509_st* c) const;
};
using KeyPtr = std::unique_ptr<evp_pkey_st, KeyFree>;
using CertPtr = std::unique_ptr<x509_st, CertFree>;
struct Authority {
    KeyPtr key;
    CertPtr cert;
};

// Makes a new authority (P-256 key, self-signed certificate) and writes ca.key, ca.pem and
// ca.der.crt into the folder `tls`. Throws on failure.
void _make_ca(const std::filesystem::path& tls, const Machine& m);
// The authority read from ca.key and ca.pem. Throws std::runtime_error when a file cannot be
// read or parsed.
Authority _load_ca(const std::filesystem::path& tls);

// The end of validity (Unix seconds) of the first certificate in PEM text; nothing when none parses.
std::optional<std::int64_t> certificate_not_after(std::string_view pem);

struct CertPaths {
    std::filesystem::path chain;      // tls/server.pem: server certificate, then the authority's
    std::filesystem::path key;        // tls/server.key
    std::vector<std::string> ips;     // the addresses it is for, as given or found
};
// Makes the authority when ca.key or ca.pem is missing (and ca.der.crt again when it is missing
// or differs from ca.pem), then reuses the server certificate when it was issued for these
// addresses and this name, has more than RENEW_BEFORE_DAYS left, verifies under the current
// authority and server.key is its key; else issues a new key and certificate. Throws on failure.
CertPaths ensure_certs(const std::filesystem::path& data_dir, const std::optional<std::vector<std::string>>& ips = {},
                       const Machine& m = Machine::system());

}  // namespace canvass::release
