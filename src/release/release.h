// Release and local-HTTPS facts that the station program reads: the installed version, the
// last update check's record, this computer's private IPv4 addresses and the fingerprint of
// the station's certificate authority.
#pragma once
#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace canvass::release {

inline constexpr const char* PRODUCT = "tallyvox-station";

// premises/VERSION in the station folder `app`, trimmed; "0" when empty or unreadable.
std::string read_version(const std::filesystem::path& app);
// data_dir/update.json as parsed; an empty object when missing, unreadable or not JSON.
nlohmann::json cached(const std::filesystem::path& data_dir);
// This computer's private (10/8, 172.16/12, 192.168/16) IPv4 addresses, unique, in text order.
std::vector<std::string> lan_ips();
// Keeps the private, non-loopback addresses of `candidates`, unique, in text order.
std::vector<std::string> private_ipv4(std::vector<std::string> candidates);
// SHA-256 of data_dir/tls/ca.der.crt as 32 upper-case hex pairs joined by ":". Throws when the
// file cannot be read or is no DER certificate.
std::string ca_fingerprint(const std::filesystem::path& data_dir);

}  // namespace canvass::release
