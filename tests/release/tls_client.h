// A bare TLS client over one socket, for what a libcurl call hides: the certificate a handshake
// got, and several requests on one open connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

namespace canvass::testing {

class TlsConnection {
public:
    explicit TlsConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("handshake");
    }
    ~TlsConnection() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Whether the certificate this connection's handshake got names the IPv4 address.
    bool certificate_names(const std::string& ip) const {
        X509* cert = SSL_get1_peer_certificate(ssl_);
        const bool named = cert && X509_check_ip_asc(cert, ip.c_str(), 0) == 1;
        X509_free(cert);
        return named;
    }
    // One GET on this connection; the whole answer (head and body) as text.
    std::string get(const std::string& path, const std::string& host = "localhost") {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) throw std::runtime_error("write");
        std::string got;
        char buf[4096];
        for (;;) {
            const auto head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto cl = got.find("Content-Length: ");
                const std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                if (got.size() >= head_end + 4 + length) return got;
            }
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("read: connection closed");
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

}  // namespace canvass::testing
