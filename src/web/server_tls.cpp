// TLS certificates: a PEM chain and key loaded and checked as a pair, and the store each
// handshake takes the current pair from, so that a certificate can be replaced while the server
// runs.
#include "web/server_internal.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace canvass::web::detail {

// Each member is tested because load_pair fills the pair step by step and may throw with only some
// of them set.
CertPair::~CertPair() {
    // Frees the certificates in the stack as well as the stack itself.
    if (chain) sk_X509_pop_free(chain, X509_free);
    if (key) EVP_PKEY_free(key);
    if (leaf) X509_free(leaf);
}

std::shared_ptr<const CertPair> load_pair(const CertificatePem& pem) {
    auto pair = std::make_shared<CertPair>();
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.chain_pem.data(), static_cast<int>(pem.chain_pem.size())), BIO_free);
        if (!bio) throw std::runtime_error("Out of memory while reading the certificate.");
        pair->leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!pair->leaf) {
            // OpenSSL's error queue belongs to the thread, so an entry left here could be taken
            // for the failure of a later call.
            ERR_clear_error();
            throw std::invalid_argument("The certificate could not be read. Give a PEM certificate chain, leaf first.");
        }
        pair->chain = sk_X509_new_null();
        while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            // The stack owns the certificate only once the push succeeds; after a failed push it
            // must be freed here.
            if (!sk_X509_push(pair->chain, extra)) {
                X509_free(extra);
                throw std::runtime_error("Out of memory while reading the certificate chain.");
            }
        }
        ERR_clear_error();  // the end of the PEM text reads as an error
    }
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.key_pem.data(), static_cast<int>(pem.key_pem.size())), BIO_free);
        if (!bio) throw std::runtime_error("Out of memory while reading the private key.");
        pair->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (!pair->key) {
            ERR_clear_error();
            throw std::invalid_argument("The private key could not be read. Give an unencrypted PEM private key.");
        }
    }
    if (X509_check_private_key(pair->leaf, pair->key) != 1) {
        ERR_clear_error();
        throw std::invalid_argument("The private key does not belong to the certificate. Give the matching pair.");
    }
    return pair;
}

std::shared_ptr<const CertPair> CertStore::get() {
    // The lock covers just the copy of the pointer. A handshake keeps its pair alive through that
    // copy even when put() replaces the current one meanwhile.
    std::lock_guard lock(mu);
    return current;
}

void CertStore::put(std::shared_ptr<const CertPair> pair) {
    std::lock_guard lock(mu);
    current = std::move(pair);
}

int CertStore::on_handshake(SSL* ssl, void* arg) {
    auto pair = static_cast<CertStore*>(arg)->get();
    // With no pair stored yet, 0 reports failure to OpenSSL and the handshake ends.
    if (!pair) return 0;
    // OpenSSL takes references of its own, so the local pointer may go afterwards. The last
    // argument, 1, lets the pair replace one already set on this connection.
    return SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}

}  // namespace canvass::web::detail
