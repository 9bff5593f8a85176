#include "web/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.h"
#include "core/text.h"

namespace canvass::web {
namespace {

// Set on every answer this adapter writes, so that the error handler can tell it from the
// answers cpp-httplib makes on its own (bad request line, payload too large, unreadable Range).
// The server never writes the reason phrase of a Response, so the marker never leaves the process.
constexpr std::string_view kOurs = "canvass";
// Request header that carries a refused Content-Encoding from the pre-routing handler to the
// body handler; never passed on to the application.
constexpr const char* kEncodedBody = "X-Canvass-Refused-Content-Encoding";

constexpr const char* kServerFault =
    "Something went wrong on the server. Try again, and tell an administrator if it keeps happening.";

bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_transport_header(std::string_view name) {
    return core::iequals_ascii(name, "REMOTE_ADDR") || core::iequals_ascii(name, "REMOTE_PORT") || core::iequals_ascii(name, "LOCAL_ADDR") ||
           core::iequals_ascii(name, "LOCAL_PORT") || core::iequals_ascii(name, kEncodedBody);
}

// Methods whose body cpp-httplib reads only after the pre-routing handler has run.
bool carries_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// An open file streamed by pread in fixed chunks, so memory stays flat whatever the length.
struct OpenFile {
    int fd = -1;
    std::unique_ptr<char[]> buf;
    std::size_t chunk = 0;
    OpenFile(int fd_, std::size_t chunk_) : fd(fd_), buf(new char[chunk_]), chunk(chunk_) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

void json_answer(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.body = Json{{"error", message}}.dump();
    res.headers.erase("Content-Type");
    res.headers.emplace("Content-Type", "application/json");
    res.reason = kOurs;
}

// The answers cpp-httplib makes before any handler runs.
std::string transport_message(int status) {
    switch (status) {
        case 400: return "The request could not be read. Check its request line, headers and body, and send it again.";
        case 413: return "The request body is too large. Send a smaller request.";
        case 414: return "The address is too long. Shorten it and try again.";
        case 416: return "The Range header could not be read. Send one valid byte range, or none.";
        default: return "The request could not be handled. Check it and send it again.";
    }
}

// TLS certificate and key, swapped whole under a lock and picked per handshake.
struct CertPair {
    X509* leaf = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    CertPair() = default;
    CertPair(const CertPair&) = delete;
    CertPair& operator=(const CertPair&) = delete;
    ~CertPair() {
        if (chain) sk_X509_pop_free(chain, X509_free);
        if (key) EVP_PKEY_free(key);
        if (leaf) X509_free(leaf);
    }
};

std::shared_ptr<const CertPair> load_pair(const CertificatePem& pem) {
    auto pair = std::make_shared<CertPair>();
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.chain_pem.data(), static_cast<int>(pem.chain_pem.size())), BIO_free);
        if (!bio) throw std::runtime_error("Out of memory while reading the certificate.");
        pair->leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!pair->leaf) {
            ERR_clear_error();
            throw std::invalid_argument("The certificate could not be read. Give a PEM certificate chain, leaf first.");
        }
        pair->chain = sk_X509_new_null();
        while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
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

struct CertStore {
    std::mutex mu;
    std::shared_ptr<const CertPair> current;

    std::shared_ptr<const CertPair> get() {
        std::lock_guard lock(mu);
        return current;
    }
    void put(std::shared_ptr<const CertPair> pair) {
        std::lock_guard lock(mu);
        current = std::move(pair);
    }

    // SSL_CTX_set_cert_cb: each handshake takes the pair current at its start; the SSL
    // object holds its own references, so a swap never pulls a key out from under it.
    static int on_handshake(SSL* ssl, void* arg) {
        auto pair = static_cast<CertStore*>(arg)->get();
        if (!pair) return 0;
        return SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) == 1 ? 1 : 0;
    }
};

// Gives access to the listening socket, which cpp-httplib neither closes when a bound server
// never listens nor lets stop() reach before listen has begun.
template <class Base>
struct Transport : Base {
    using Base::Base;
    void close_unlistened() {
        auto sock = this->svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }
};

}  // namespace

struct Server::Impl {
    App& app;
    ServerOptions options;
    std::unique_ptr<CertStore> certs;         // outlives the SSL_CTX that points at it
    std::unique_ptr<httplib::Server> http;
    std::function<void()> close_unlistened;
    bool bound = false;
    std::atomic<bool> finished{false};  // the listening thread has returned

    Impl(App& a, ServerOptions o) : app(a), options(std::move(o)) {}

    void configure();
    Request convert(const httplib::Request& hreq);
    void write_back(Response&& resp, httplib::Response& hres);
    void dispatch(const httplib::Request& hreq, httplib::Response& hres,
                  std::optional<Request::Refusal> refused = std::nullopt);
    httplib::Server::HandlerResponse on_error(const httplib::Request& hreq, httplib::Response& hres);
};

Request Server::Impl::convert(const httplib::Request& hreq) {
    Request req;
    req.method = hreq.method;
    set_target(req, hreq.target);
    for (const auto& [name, value] : hreq.headers) {
        if (is_transport_header(name)) continue;
        req.headers.add(name, value);
        if (core::iequals_ascii(name, "Cookie")) req.cookies.merge(parse_cookie_header(value));
    }
    // The body is not needed by the transport after this point.
    req.body = std::move(const_cast<httplib::Request&>(hreq).body);
    req.peer_addr = hreq.remote_addr;
    req.remote_addr = hreq.remote_addr;
    req.scheme = certs ? "https" : "http";
    req.host = hreq.get_header_value("Host");
    return req;
}

void Server::Impl::write_back(Response&& resp, httplib::Response& hres) {
    std::string content_type;
    std::shared_ptr<OpenFile> file;
    if (resp.file && resp.file->length > 0) {
        int fd = ::open(resp.file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            json_answer(hres, 404, "No file was found at this address. Check the address and try again.");
            return;
        }
        file = std::make_shared<OpenFile>(fd, options.file_chunk_bytes);
    }

    hres.status = resp.status;
    for (const auto& [name, value] : resp.headers.items()) {
        if (has_crlf(name) || has_crlf(value)) {
            core::warning("dropped a response header with a line break: " + name);
            continue;
        }
        if (core::iequals_ascii(name, "Content-Type")) {
            if (content_type.empty()) content_type = value;
            continue;
        }
        // The transport frames the body itself.
        if (core::iequals_ascii(name, "Content-Length") || core::iequals_ascii(name, "Transfer-Encoding") || core::iequals_ascii(name, "Connection") ||
            core::iequals_ascii(name, "Keep-Alive"))
            continue;
        hres.headers.emplace(name, value);
    }
    hres.reason = kOurs;

    if (file) {
        const std::uint64_t base = resp.file->offset;
        auto provider = [file, base](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t want = std::min(length, file->chunk);
            ssize_t n;
            do {
                n = ::pread(file->fd, file->buf.get(), want, static_cast<off_t>(base + offset));
            } while (n < 0 && errno == EINTR);
            // A file that shrank or failed under us ends the connection rather than padding it.
            if (n <= 0) return false;
            return sink.write(file->buf.get(), static_cast<std::size_t>(n));
        };
        hres.set_content_provider(static_cast<std::size_t>(resp.file->length),
                                  content_type.empty() ? "application/octet-stream" : content_type,
                                  std::move(provider));
        return;
    }
    if (!content_type.empty()) hres.headers.emplace("Content-Type", content_type);
    hres.body = std::move(resp.body);
}

void Server::Impl::dispatch(const httplib::Request& hreq, httplib::Response& hres,
                            std::optional<Request::Refusal> refused) {
    try {
        Request req = convert(hreq);
        // Ranges and compression are the application's business: keep cpp-httplib from
        // cutting or compressing the answer a second time.
        auto& raw = const_cast<httplib::Request&>(hreq);
        raw.ranges.clear();
        raw.headers.erase("Accept-Encoding");
        if (hreq.has_header(kEncodedBody))
            refused = Request::Refusal{415, "Send the request body without a Content-Encoding."};
        if (refused) req.body.clear();  // never hand the application a body it did not get whole
        req.refused = std::move(refused);
        write_back(app.handle(req), hres);
    } catch (const std::exception& e) {
        core::warning(std::string("request failed in the transport: ") + e.what());
        hres.headers.erase("Content-Type");
        json_answer(hres, 500, kServerFault);
    }
}

httplib::Server::HandlerResponse Server::Impl::on_error(const httplib::Request& hreq, httplib::Response& hres) {
    if (hres.reason == kOurs) {
        hres.reason.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    }
    auto& raw = const_cast<httplib::Request&>(hreq);
    raw.ranges.clear();
    raw.headers.erase("Accept-Encoding");
    // cpp-httplib answers 416 on its own for a Range header it cannot parse, before routing. A
    // Range that cannot be read is ignored instead, when the request has no body left unread.
    if (hres.status == 416 && hreq.has_header("Range") && !carries_body(hreq.method)) {
        raw.headers.erase("Range");
        dispatch(hreq, hres);
    } else if (hres.status == 413) {
        // A body over the transport's limit is never read; the application still answers it, so
        // the refusal passes its hooks like any other answer.
        dispatch(hreq, hres, Request::Refusal{413, transport_message(413)});
    } else {
        json_answer(hres, hres.status, transport_message(hres.status));
    }
    hres.reason.clear();
    return httplib::Server::HandlerResponse::Handled;
}

void Server::Impl::configure() {
    auto& s = *http;
    const std::size_t threads = std::max<std::size_t>(1, options.threads);
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // SO_REUSEADDR only: cpp-httplib's default SO_REUSEPORT would let a second server bind the
    // same port silently and share its connections.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Headers and body go out in separate writes; with Nagle on, every keep-alive answer would
    // wait for the peer's delayed ACK.
    s.set_tcp_nodelay(true);
    s.set_payload_max_length(options.payload_max_bytes);
    s.set_keep_alive_max_count(options.keep_alive_max_count);
    s.set_keep_alive_timeout(options.keep_alive_timeout_s);
    s.set_read_timeout(options.read_timeout_s, 0);
    s.set_write_timeout(options.write_timeout_s, 0);
    if (!options.server_name.empty()) s.set_default_headers({{"Server", options.server_name}});

    s.set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
        if (carries_body(hreq.method)) {
            auto& raw = const_cast<httplib::Request&>(hreq);
            // A request without Content-Length or Transfer-Encoding has no body; cpp-httplib
            // would instead read until the client closes the connection.
            if (!hreq.has_header("Content-Length") && !hreq.has_header("Transfer-Encoding"))
                raw.headers.emplace("Content-Length", "0");
            // cpp-httplib would inflate a compressed body with no bound (the payload limit counts
            // the compressed bytes): take the body as sent and answer 415 in dispatch.
            if (auto enc = hreq.get_header_value("Content-Encoding"); !enc.empty() && !core::iequals_ascii(enc, "identity")) {
                raw.headers.erase("Content-Encoding");
                raw.headers.emplace(kEncodedBody, enc);
            }
            return httplib::Server::HandlerResponse::Unhandled;  // body first, then the catch-all
        }
        dispatch(hreq, hres);
        return httplib::Server::HandlerResponse::Handled;
    });
    auto with_body = [this](const httplib::Request& hreq, httplib::Response& hres) { dispatch(hreq, hres); };
    s.Post(".*", with_body);
    s.Put(".*", with_body);
    s.Patch(".*", with_body);
    s.Delete(".*", with_body);
    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& hreq, httplib::Response& hres) { return on_error(hreq, hres); }));
    s.set_exception_handler([](const httplib::Request&, httplib::Response& hres, std::exception_ptr ep) {
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            core::warning(std::string("request failed in the transport: ") + e.what());
        } catch (...) {
            core::warning("request failed in the transport");
        }
        json_answer(hres, 500, kServerFault);  // marked as ours: the error handler keeps it
    });
}

Server::Server(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {
    auto http = std::make_unique<Transport<httplib::Server>>();
    impl_->close_unlistened = [t = http.get()] { t->close_unlistened(); };
    impl_->http = std::move(http);
    impl_->configure();
}

Server::Server(App& app, const CertificatePem& certificate, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
    impl_->certs = std::make_unique<CertStore>();
    impl_->certs->put(load_pair(certificate));
    CertStore* store = impl_->certs.get();
    auto http = std::make_unique<Transport<httplib::SSLServer>>(
        std::function<bool(SSL_CTX&)>([store](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
            SSL_CTX_set_cert_cb(&ctx, &CertStore::on_handshake, store);
            return true;
        }));
    impl_->close_unlistened = [t = http.get()] { t->close_unlistened(); };
    impl_->http = std::move(http);
    if (!impl_->http->is_valid()) throw std::runtime_error("The TLS context could not be created.");
    impl_->configure();
}

Server::~Server() { stop(); }

int Server::bind(const std::string& host, int port) {
    if (impl_->bound) throw std::logic_error("The server is already bound.");
    int got = -1;
    if (port == 0) {
        got = impl_->http->bind_to_any_port(host);
    } else if (impl_->http->bind_to_port(host, port)) {
        got = port;
    }
    if (got <= 0) {
        throw std::runtime_error("Could not listen on " + host + ":" + std::to_string(port) +
                                 ". The port may be in use by another program, or the address is not "
                                 "one of this computer's; choose another port or stop the other program.");
    }
    impl_->bound = true;
    port_ = got;
    return got;
}

void Server::listen() {
    if (!impl_->bound) throw std::logic_error("bind() must come before listen().");
    impl_->http->listen_after_bind();
}

void Server::start() {
    if (!impl_->bound) throw std::logic_error("bind() must come before start().");
    if (thread_.joinable()) return;
    impl_->finished = false;
    thread_ = std::thread([this] {
        impl_->http->listen_after_bind();
        impl_->finished = true;
    });
    // cpp-httplib's stop() is a no-op until the accept loop runs; wait for it so that a stop()
    // right after start() cannot be lost.
    while (!impl_->http->is_running() && !impl_->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
    if (!impl_ || !impl_->http) return;
    if (impl_->http->is_running()) impl_->http->stop();
    if (thread_.joinable()) thread_.join();
    if (!impl_->http->is_running() && impl_->bound) {
        impl_->close_unlistened();
        impl_->bound = false;
    }
}

void Server::set_certificate(const CertificatePem& certificate) {
    if (!impl_->certs) throw std::logic_error("This server does not speak TLS.");
    impl_->certs->put(load_pair(certificate));
}

bool Server::is_tls() const { return impl_->certs != nullptr; }

}  // namespace canvass::web
