/*
 * Reads facts about the station from its folders and this computer's network: installed version,
 * last update record, private addresses and certificate authority fingerprint. The functions keep
 * no state and read their sources anew on each call. A version or record that cannot be read gets
 * a fallback value, while an unreadable certificate throws.
 */
#include "release/release.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include <openssl/x509.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "release/certs.h"

namespace canvass::release {
namespace fs = std::filesystem;

std::string read_version(const fs::path& app) {
    auto text = core::read_file(app / "premises" / "VERSION");
    if (!text) return "0";
    std::string version = core::trim(*text);
    return version.empty() ? "0" : version;
}

nlohmann::json cached(const fs::path& data_dir) {
    auto text = core::read_file(data_dir / "update.json");
    if (!text) return nlohmann::json::object();
    // The false argument turns parse exceptions off, and bad text comes back as a discarded value.
    // Valid JSON of another type, such as an array, is returned as it is.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return nlohmann::json::object();
    return value;
}

std::vector<std::string> private_ipv4(std::vector<std::string> candidates) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::string> out;
    for (const auto& text : candidates) {
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
        const std::uint32_t ip = ntohl(a.s_addr);
        // Works on host byte order, with the first octet on top. For 172.16/12 the top 12 bits
        // must be 172 * 16 + 1 = 2753, which holds from 172.16 to 172.31; 172.32 gives 2754.
        const bool private_net = (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1u) || (ip >> 16) == (192u << 8 | 168u);
        if (private_net) out.push_back(text);
    }
    return out;
}

std::vector<std::string> lan_ips() { return lan_ips(Machine::system()); }

std::string ca_fingerprint(const fs::path& data_dir) {
    const fs::path file = data_dir / "tls" / "ca.der.crt";
    auto der = core::read_file(file);
    if (!der) throw std::runtime_error("Could not read " + file.string());
    // d2i_X509 moves the pointer it is given, so it gets this separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
    if (!cert) throw std::runtime_error(file.string() + " is not a certificate");
    // A null pointer makes i2d_X509 allocate the buffer, which OPENSSL_free must release. Hashing
    // this encoding leaves out any bytes that follow the certificate in the file.
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert.get(), &out);
    if (len <= 0) throw std::runtime_error(file.string() + " is not a certificate");
    std::string encoded(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    const std::string hex = core::hex_encode(core::sha256(encoded));
    std::string result;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // The colon goes before every pair but the first: "0afb" would become "0A:FB".
        if (i) result += ':';
        result += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        result += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return result;
}

}  // namespace canvass::release
