/*
 * Makes a self-signed authority and a server certificate signed by it, and writes both with their
 * keys as PEM files. Each certificate goes through the same steps: `new_cert` fills in the names,
 * dates and public key, `add_ext` adds extensions, and `sign` comes last because the signature
 * covers everything before it. The authority is finished first, since the server certificate takes
 * its issuer name and authority key identifier from it. Failures caught by `need` leave as
 * exceptions, with the OpenSSL objects released by their unique_ptrs.
 */
#include "support/test_certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace canvass::testing {
namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    need(key != nullptr, "EC key generation");
    return key;
}

// The context tells OpenSSL which certificates to draw on: "hash" is computed from the subject's
// public key, and "keyid" is taken from the issuer's subject key identifier. Both must therefore
// be in place before the call. X509_add_ext stores a copy, so the extension made here is still
// freed.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    need(ext != nullptr, "certificate extension");
    need(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, int days) {
    Cert cert(X509_new());
    need(cert != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    need(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial within 16 bytes when encoded: a first byte of 0xFF
    // becomes 0x7F, where 0xFF would need a zero byte before it to stay positive.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    need(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Counted from now, not from the start date: 30 days is 2592000 seconds ahead.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Canvass tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // Without an issuer the certificate names itself, so the subject has to be filled in before
    // this point.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

// X509_sign returns the length of the signature, or 0 on failure, hence the test for more than
// zero.
void sign(X509* cert, EVP_PKEY* key) { need(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

void write_pem(const std::filesystem::path& path, const auto& writer) {
    std::unique_ptr<std::FILE, Free> f(std::fopen(path.c_str(), "wb"));
    need(f != nullptr, "opening an output file");
    need(writer(f.get()) == 1, "writing PEM");
}

}  // namespace

TestCerts make_test_certs(const std::filesystem::path& dir, const std::vector<std::string>& names, int days) {
    std::filesystem::create_directories(dir);

    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Canvass test authority", nullptr, days);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca_key.get());

    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    Key server_key = new_key();
    Cert server = new_cert(server_key.get(), "localhost", ca.get(), days);
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(server.get(), ca.get(), NID_subject_alt_name, san);
    sign(server.get(), ca_key.get());

    TestCerts out{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
    write_pem(out.ca_cert, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    write_pem(out.ca_key, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    write_pem(out.server_cert, [&](std::FILE* f) { return PEM_write_X509(f, server.get()); });
    write_pem(out.server_key, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

}  // namespace canvass::testing
