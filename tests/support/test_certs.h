// Throw-away certificate authority and server certificate for HTTPS tests, made with OpenSSL.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace canvass::testing {

struct TestCerts {
    std::filesystem::path ca_cert;      // PEM certificate of the authority
    std::filesystem::path ca_key;       // PEM private key of the authority
    std::filesystem::path server_cert;  // PEM certificate for the names below, signed by the authority
    std::filesystem::path server_key;   // PEM private key of the server
};

// Writes ca.pem, ca.key, server.pem and server.key into `dir` (created when missing). The server
// certificate names DNS localhost and IP 127.0.0.1 unless `names` says otherwise ("DNS:x", "IP:y").
// Keys are EC P-256; certificates are valid from an hour ago for `days` days.
TestCerts make_test_certs(const std::filesystem::path& dir,
                          const std::vector<std::string>& names = {"DNS:localhost", "IP:127.0.0.1"},
                          int days = 30);

}  // namespace canvass::testing
