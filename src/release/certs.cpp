/*
 * Keeps a station's TLS files usable: an authority made once and a server certificate signed by it
 * and replaced when it no longer fits. ensure_certs drives the work: it takes addresses and a host
 * name through a Machine, makes or loads the authority, returns early when reusable accepts the
 * files, and otherwise signs a new certificate. Those files are the only state kept between runs,
 * so the order of writing matters. OpenSSL failures while making certificates throw through need,
 * while the parse functions return null and leave the decision to their callers.
 */
#include "release/certs.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "release/release.h"

namespace canvass::release {
namespace fs = std::filesystem;

void KeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }
void CertFree::operator()(x509_st* c) const { X509_free(c); }

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest queued OpenSSL error, usually the first cause, then empties the queue so that
// a later failure cannot show a leftover.
[[noreturn]] void openssl_failed(const std::string& what) {
    char buf[256] = {};
    const unsigned long e = ERR_get_error();
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error(what + (e ? std::string(": ") + buf : std::string()));
}

void need(bool ok, const std::string& what) {
    if (!ok) openssl_failed(what);
}

// gethostname may leave a cut-off name without its terminating zero, so the last byte of the
// zeroed buffer is held back.
std::string system_host_name() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::optional<std::string> system_route_probe() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
    // Connecting a UDP socket sends nothing; it only makes the system pick the outgoing address.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        char buf[INET_ADDRSTRLEN] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 && inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
            out = buf;
    }
    close(fd);
    return out;
}

// The hints leave the socket type open, so getaddrinfo may list an address once per type; such
// repeats are kept here.
std::vector<std::string> system_resolve_host() {
    std::vector<std::string> found;
    const std::string host = system_host_name();
    if (host.empty()) return found;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return found;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found.emplace_back(buf);
    }
    freeaddrinfo(res);
    return found;
}

KeyPtr new_p256_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    need(key != nullptr, "Could not make a P-256 key");
    return key;
}

// X.509 allows a positive serial of at most 20 octets. Halving the 160 random bits clears the top
// bit (a first byte ff becomes 7f); otherwise DER would need a 21st octet for the sign.
void set_random_serial(X509* cert) {
    unsigned char raw[20];
    need(RAND_bytes(raw, sizeof raw) == 1, "Could not get random bytes for a serial number");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(raw, sizeof raw, nullptr), BN_free);
    need(bn && BN_rshift1(bn.get(), bn.get()) == 1, "Could not make a serial number");
    need(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr, "Could not set a serial number");
}

// Starting a day early lets a phone whose clock runs behind accept a new certificate. With now
// 1700000000 and 365 days, validity runs from 1699913600 to 1731536000.
void set_validity(X509* cert, std::int64_t now, long days) {
    const time_t t = static_cast<time_t>(now);
    need(X509_time_adj_ex(X509_getm_notBefore(cert), -1, 0, const_cast<time_t*>(&t)) != nullptr, "Could not set a validity");
    need(X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(days), 0, const_cast<time_t*>(&t)) != nullptr,
         "Could not set a validity");
}

void add_utf8_entry(X509_NAME* name, int nid, const std::string& value) {
    need(X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1,
         "Could not build a certificate name");
}

// Some values are computed from the two certificates: "hash" needs the public key already set in
// `cert`, and "keyid:always" takes the identifier from `issuer`. X509_add_ext stores a copy, so
// `ext` is still freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), X509_EXTENSION_free);
    need(ext != nullptr, "Could not build the certificate extension " + value);
    need(X509_add_ext(cert, ext.get(), -1) == 1, "Could not add a certificate extension");
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    need(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
         "Could not write a private key");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    need(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "Could not write a certificate");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_der(X509* cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    need(len > 0, "Could not encode a certificate");
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

std::optional<std::string> read_text(const fs::path& p) { return core::read_file(p); }

// Reads the first certificate in the text, which in server.pem is the server's. The error queue is
// cleared because callers treat null as an ordinary result.
CertPtr parse_pem_cert(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

// Without a callback OpenSSL uses a non-null last argument as the passphrase; a null one would
// make it prompt at the terminal for an encrypted key.
KeyPtr parse_pem_key(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr);
    ERR_clear_error();
    return key;
}

nlohmann::ordered_json address_record(std::vector<std::string> ips, const std::string& host) {
    std::sort(ips.begin(), ips.end());
    nlohmann::ordered_json record;
    record["ips"] = ips;
    record["host"] = host;
    return record;
}

// Whether the files in `tls` hold a server certificate that can serve on as it is.
bool reusable(const fs::path& tls, const nlohmann::ordered_json& wanted, const Authority& ca, std::int64_t now) {
    const auto record_text = read_text(tls / "server.json");
    const auto chain = read_text(tls / "server.pem");
    const auto key_text = read_text(tls / "server.key");
    if (!record_text || !chain || !key_text) return false;
    // A damaged record parses to a discarded value instead of throwing, and the comparison as
    // plain json ignores member order.
    const auto record = nlohmann::json::parse(*record_text, nullptr, false);
    if (record.is_discarded() || record != nlohmann::json(wanted)) return false;
    CertPtr cert = parse_pem_cert(*chain);
    KeyPtr key = parse_pem_key(*key_text);
    if (!cert || !key) return false;
    // X509_cmp_time gives 1 only for an end after `renew_at` and 0 on an error, so an unreadable
    // date also means renewal. With now 1700000000 the end must lie after 1702592000.
    time_t renew_at = static_cast<time_t>(now + std::int64_t(RENEW_BEFORE_DAYS) * 86400);
    if (X509_cmp_time(X509_get0_notAfter(cert.get()), &renew_at) != 1) return false;  // 30 days or less left
    const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
    EVP_PKEY* ca_pub = X509_get0_pubkey(ca.cert.get());
    // X509_verify checks the signature alone, so the names are compared too, since a chain is
    // built by issuer name. Once a new authority is made, the old server certificate fails here
    // and is replaced.
    const bool signed_by_ca = ca_pub && X509_verify(cert.get(), ca_pub) == 1 &&
                              X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.cert.get())) == 0;
    ERR_clear_error();
    return matches && signed_by_ca;
}

}  // namespace

Machine Machine::system() {
    Machine m;
    m.host_name = system_host_name;
    m.route_probe = system_route_probe;
    m.resolve_host = system_resolve_host;
    return m;
}

std::int64_t _now(const Machine& m) { return m.clock->now_seconds(); }

void _write(const fs::path& path, std::string_view data, bool is_private) {
    if (is_private) {
        core::write_private_atomic(path, data);
    } else {
        core::write_file_atomic(path, data, 0644, false);
    }
}

// Each source has its own try block, so one that throws leaves the other's addresses in place.
// With no addresses at all, the certificate still names localhost, the .local name and 127.0.0.1.
std::vector<std::string> lan_ips(const Machine& m) {
    std::vector<std::string> found;
    try {
        if (m.route_probe)
            if (auto a = m.route_probe()) found.push_back(*a);
    } catch (...) {
    }
    try {
        if (m.resolve_host)
            for (auto& a : m.resolve_host()) found.push_back(std::move(a));
    } catch (...) {
    }
    return private_ipv4(std::move(found));
}

std::string _host_local(const std::string& host_name) {
    std::string label = host_name.substr(0, host_name.find('.'));
    std::string kept;
    // "Desk_7-.lan" has the label "Desk_7-", which becomes "desk7-" here and "desk7.local" in the
    // end. Bytes from 0x80 up are dropped before isalnum, so the locale has no say.
    for (char c : label) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && (std::isalnum(u) || c == '-')) kept.push_back(static_cast<char>(std::tolower(u)));
    }
    const auto b = kept.find_first_not_of('-');
    kept = b == std::string::npos ? std::string() : kept.substr(b, kept.find_last_not_of('-') - b + 1);
    return (kept.empty() ? std::string("station") : kept) + ".local";
}

// The public key must be set before the key identifier is hashed from it, and signing comes last
// because the signature covers all that was set before.
void _make_ca(const fs::path& tls, const Machine& m) {
    KeyPtr key = new_p256_key();
    CertPtr cert(X509_new());
    need(cert != nullptr, "Could not make a certificate");
    need(X509_set_version(cert.get(), 2) == 1, "Could not make a certificate");
    set_random_serial(cert.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    add_utf8_entry(name, NID_organizationName, "Tallyvox station");
    // The entry is declared UTF-8, but a host name may hold other bytes. The cut at 30 keeps the
    // common name within 21 + 30 + 1 = 52 characters; X.520 allows 64.
    const std::string host = core::to_valid_utf8(m.host_name ? m.host_name() : std::string());
    add_utf8_entry(name, NID_commonName, "Tallyvox station CA (" + core::cut_code_points(host, 30) + ")");
    need(X509_set_issuer_name(cert.get(), name) == 1, "Could not make a certificate");
    set_validity(cert.get(), _now(m), 365L * CA_YEARS);
    need(X509_set_pubkey(cert.get(), key.get()) == 1, "Could not make a certificate");
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    std::string constraints = "critical";
    for (const auto& [net, mask] : PRIVATE_NETS) constraints += std::string(",permitted;IP:") + net + "/" + mask;
    constraints += ",permitted;DNS:local,permitted;DNS:localhost";
    add_ext(cert.get(), cert.get(), NID_name_constraints, constraints);
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    need(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "Could not sign the authority certificate");
    // If writing stops before ca.pem exists, the next ensure_certs makes a new authority; a
    // missing ca.der.crt is made again from ca.pem.
    _write(tls / "ca.key", key_pem(key.get()), true);
    _write(tls / "ca.pem", cert_pem(cert.get()));
    _write(tls / "ca.der.crt", cert_der(cert.get()));
}

Authority _load_ca(const fs::path& tls) {
    const auto key_text = read_text(tls / "ca.key");
    if (!key_text) throw std::runtime_error("Could not read " + (tls / "ca.key").string() + ".");
    const auto cert_text = read_text(tls / "ca.pem");
    if (!cert_text) throw std::runtime_error("Could not read " + (tls / "ca.pem").string() + ".");
    Authority ca{parse_pem_key(*key_text), parse_pem_cert(*cert_text)};
    if (!ca.key) throw std::runtime_error((tls / "ca.key").string() + " holds no private key.");
    if (!ca.cert) throw std::runtime_error((tls / "ca.pem").string() + " holds no certificate.");
    return ca;
}

std::optional<std::int64_t> certificate_not_after(std::string_view pem) {
    CertPtr cert = parse_pem_cert(pem);
    if (!cert) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return std::nullopt;
    // timegm reads the fields as UTC, as certificate times are; mktime would shift them by the
    // local zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

CertPaths ensure_certs(const fs::path& data_dir, const std::optional<std::vector<std::string>>& given, const Machine& m) {
    const fs::path tls = data_dir / "tls";
    fs::create_directories(tls);
    CertPaths out{tls / "server.pem", tls / "server.key", given ? *given : lan_ips(m)};
    const std::string host = _host_local(m.host_name ? m.host_name() : std::string());
    const auto wanted = address_record(out.ips, host);

    if (!fs::exists(tls / "ca.key") || !fs::exists(tls / "ca.pem")) _make_ca(tls, m);
    Authority ca = _load_ca(tls);
    // The copy phones download must be the authority in use.
    const std::string der = cert_der(ca.cert.get());
    if (read_text(tls / "ca.der.crt") != der) _write(tls / "ca.der.crt", der);

    const std::int64_t now = _now(m);
    // Decided before the authority's key is checked, so a station whose ca.key no longer matches
    // ca.pem keeps serving until a new certificate is due.
    if (reusable(tls, wanted, ca, now)) return out;
    // A certificate signed with a key that is not the authority's would verify on no phone, the
    // ones that installed the authority included; nothing is written then.
    if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
        ERR_clear_error();
        throw std::runtime_error((tls / "ca.key").string() + " is not the key of the authority certificate " +
                                 (tls / "ca.pem").string() +
                                 ". Put the matching key back, or move both files aside to make a new authority "
                                 "(every phone then installs the new certificate once).");
    }

    KeyPtr key = new_p256_key();
    CertPtr cert(X509_new());
    need(cert != nullptr, "Could not make a certificate");
    need(X509_set_version(cert.get(), 2) == 1, "Could not make a certificate");
    set_random_serial(cert.get());
    need(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) == 1, "Could not make a certificate");
    add_utf8_entry(X509_get_subject_name(cert.get()), NID_commonName, host);
    set_validity(cert.get(), now, LEAF_DAYS);
    need(X509_set_pubkey(cert.get(), key.get()) == 1, "Could not make a certificate");
    std::string names = "DNS:localhost,DNS:" + host + ",IP:127.0.0.1";
    for (const auto& ip : out.ips) {
        in_addr a{};
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1)
            throw std::runtime_error("\"" + ip + "\" is not an IPv4 address, so no certificate can name it.");
        names += ",IP:" + ip;
    }
    add_ext(cert.get(), ca.cert.get(), NID_subject_alt_name, names);
    add_ext(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyAgreement");
    add_ext(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
    need(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "Could not sign the server certificate");

    // server.json goes last because reusable takes it as proof of what the certificate names.
    // Written first, it could vouch for an old certificate with other addresses if the run stopped
    // there. A stop between key and chain leaves a pair that does not match, and a stop before the
    // record leaves the old addresses; both lead to a new certificate.
    _write(out.key, key_pem(key.get()), true);
    _write(out.chain, cert_pem(cert.get()) + cert_pem(ca.cert.get()));
    core::write_file_atomic(tls / "server.json", core::py_dumps(wanted), 0666, false);
    return out;
}

}  // namespace canvass::release
