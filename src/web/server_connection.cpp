// One client connection, plain or TLS: it reads one request at a time, runs it through the
// application (or waits for a request slot), writes the answer (built in memory, or a file sent
// from its descriptor) and keeps the connection open, lingers or closes it.
#include "web/server_internal.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

#include "core/log.h"

namespace canvass::web::detail {
namespace {

constexpr const char* kServerFault =
    "Something went wrong on the server. Try again, and tell an administrator if it keeps happening.";

// How long a connection we are closing may take to send what it still had in flight, so that
// the answer already written is read rather than lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// The answers the transport makes itself, before the application has a whole request.
std::string refusal_message(int status) {
    switch (status) {
        case 400: return "The request could not be read. Check its request line, headers and body, and send it again.";
        case 414: return "The address is too long. Shorten it and try again.";
        case 415: return "Send the request body without a Content-Encoding.";
        case 431: return "The request headers are too large. Send fewer or shorter headers.";
        case 501: return "The request body has a transfer coding this server does not support. Send it with Transfer-Encoding: chunked alone, or with a Content-Length.";
        case 503: return "The server is receiving too many request bodies at once. Try again in a moment.";
        default: return "The request could not be handled. Check it and send it again.";
    }
}

// A peer's address as text; an IPv4 peer on an IPv6 socket reads as plain IPv4.
std::string address_text(const net::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// How long a client refused for the body budget is asked to wait before it sends again.
constexpr const char* kBusyRetryAfterSeconds = "5";

// One client connection: reads one request at a time (costing no thread while it waits), runs
// it through the application on the thread that completed the read, writes the answer, and
// keeps the bytes of any request sent behind it.
template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

    template <class... StreamArgs>
    Connection(Transport& t, Loop& loop, std::string peer, StreamArgs&&... args)
        : t_(t), loop_(loop), opt_(t.options), stream_(std::forward<StreamArgs>(args)...), peer_(std::move(peer)),
          watchdog_(sock().get_executor()), hold_timer_(sock().get_executor()) {}
    ~Connection() override {
        loop_.connections.fetch_sub(1, std::memory_order_relaxed);
        t_.leave(this);
    }

    void start() {
        t_.enlist(this, this->weak_from_this());
        if (t_.stopping) return close_now();
        if constexpr (kTls) {
            state_ = State::waiting;
            set_deadline(opt_.handshake_timeout);
            stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (ec) return self->close_now();
                self->begin_head();
            });
        } else {
            begin_head();
        }
    }

    auto executor() { return sock().get_executor(); }

    void on_stop() override {
        net::post(sock().get_executor(), [self = this->shared_from_this()] {
            if (self->state_ == State::waiting || self->state_ == State::head || self->state_ == State::closing)
                self->close_now();
        });
    }

private:
    enum class State { waiting, head, body, busy, closing, closed };

    tcp::socket& sock() { return beast::get_lowest_layer(stream_); }

    // One deadline per phase (TLS handshake, idle wait, request head, body, each write), kept by
    // a single timer that is only re-armed when it fires: moving the deadline costs nothing, so
    // a busy keep-alive connection does no timer work per request.
    void set_deadline(std::chrono::steady_clock::duration d) {
        deadline_ = std::chrono::steady_clock::now() + d;
        if (!watching_ || watchdog_.expiry() > deadline_) watch();
    }
    // While the application handles a request, nothing closes the connection.
    void clear_deadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
    void watch() {
        watching_ = true;
        watchdog_.expires_at(deadline_);  // a wait set for later ends, superseded
        watchdog_.async_wait([self = this->shared_from_this(), round = ++watch_round_](error_code ec) {
            if (round != self->watch_round_) return;
            self->watching_ = false;
            if (ec || self->state_ == State::closed) return;
            if (self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
            if (std::chrono::steady_clock::now() >= self->deadline_) return self->close_now();
            self->watch();
        });
    }

    // Between requests: the idle deadline runs until the first byte of the next one.
    void wait_for_request() {
        if (t_.stopping) return close_now();
        if (buffer_.size() > 0) return begin_head();  // a pipelined request is already here
        state_ = State::waiting;
        set_deadline(opt_.keep_alive_timeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->close_now();
            self->buffer_.commit(n);
            self->begin_head(true);
        });
    }

    // `fresh` is true right after a read: a head that is already whole in the buffer is then taken
    // at once instead of on another turn of the loop. (A pipelined request behind an answer takes
    // that turn, so that a long pipeline does not nest calls.)
    void begin_head(bool fresh = false) {
        state_ = State::head;
        encoded_body_ = false;
        client_closes_ = false;
        parser_.emplace(opt_.header_max_count, t_.body_bytes, t_.body_budget());
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt_.header_max_bytes, UINT32_MAX)));
        parser_->body_limit(boost::none);  // checked once the head is in, so the head is always read whole
        // One deadline for the whole head, however slowly its lines arrive.
        set_deadline(opt_.head_timeout);
        if (fresh && buffer_.size() > 0) {
            error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (ec != bhttp::error::need_more) return on_head(ec);
        }
        bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->on_head(ec);
        });
    }

    // True once the request line has been read (a head over the limit is then too many or too
    // long headers, not too long an address).
    bool request_line_read() const { return parser_ && parser_->request_line_read(); }

    static bool is_parse_error(const error_code& ec) {
        return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    }

    void on_head(error_code ec) {
        if (ec == bhttp::error::header_limit) return refuse(request_line_read() ? 431 : 414);
        if (ec) return is_parse_error(ec) ? refuse(400) : close_now();

        const RequestReader& head = *parser_;
        // One plain decimal length, or a chunked body, and never both: anything else could be
        // read differently by a proxy in front and smuggle a second request.
        // The codings of every Transfer-Encoding line count, not only those of the line the
        // parser took chunked from: "chunked" then "gzip" is not a chunked body.
        if (head.length_lines() > 1 || !head.lengths_plain() || (head.length_lines() && head.transfer_coded()) ||
            (head.transfer_coded() && (!head.chunked_last() || head.chunked_before_last())))
            return refuse(400);
        // Exactly one Host line in HTTP/1.1; never two (HTTP/1.0 may leave it out).
        if (head.host_lines() > 1 || (head.version() >= 11 && head.host_lines() == 0)) return refuse(400);
        // A coding under the chunks (gzip, deflate or any other) is one this server does not
        // decode: the still-coded bytes must not reach the application as the body, and none of
        // the body is read.
        if (head.coded_before_last()) return refuse(501);
        // The parser reads the body as chunked only when it reads the codings as we do.
        if (head.transfer_coded() && !parser_->chunked()) return refuse(400);

        const std::uint64_t cap = t_.body_cap();
        const auto length = parser_->content_length();
        if (head.content_coded() && (parser_->chunked() || length.value_or(0) > 0)) {
            // A compressed body is refused whatever it holds (inflated, it could pass any cap):
            // read and dropped when it is within the cap, so that the connection goes on.
            if (length && *length > cap) return refuse(415);
            encoded_body_ = true;
            parser_->discard_body();
        } else if (length && *length > cap) {
            return run_over_cap();
        } else if (length && *length > 0 && !parser_->expect_length(*length)) {
            return refuse_busy();
        }
        if (parser_->is_done()) return run_request();
        parser_->limit_body(cap);

        if (head.version() >= 11 && head.expects_continue()) {
            state_ = State::busy;
            set_deadline(opt_.write_timeout);
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                                 if (ec) return self->close_now();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body() {
        state_ = State::body;
        set_deadline(opt_.body_timeout);
        // A client that writes the head and the body apart with Nagle's algorithm on holds the
        // body back until the head is acknowledged, and Linux delays that acknowledgement by up to
        // 40 ms. When the body is still to come, the acknowledgement goes out now.
        if (buffer_.size() < parser_->content_length().value_or(SIZE_MAX)) {
            int one = 1;
            ::setsockopt(sock().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (self->parser_->budget_refused()) return self->refuse_busy();
            if (ec == bhttp::error::body_limit) return self->encoded_body_ ? self->refuse(415) : self->run_over_cap();
            if (ec) return is_parse_error(ec) ? self->refuse(400) : self->close_now();
            self->run_request();
        });
    }

    // The request as the application sees it; `whole` is false when only its head (or nothing)
    // could be read.
    Request make_request(bool whole) {
        Request req;
        if (parser_ && parser_->is_header_done()) {
            req = std::move(parser_->request());
            set_target(req, parser_->take_target());
            if (whole) req.set_body(parser_->take_body());
        } else {
            req.method = "GET";
            set_target(req, "/");
        }
        req.scheme = kTls ? "https" : "http";
        add_connection_facts(req);
        return req;
    }

    // The same for a request whose head was read whole, made ready where the parser put it
    // (it is handled there, or moved out to wait for a request slot).
    Request& ready_request() {
        Request& req = parser_->request();
        set_target(req, parser_->take_target());
        req.set_body(parser_->take_body());
        if constexpr (kTls) req.scheme = "https";
        add_connection_facts(req);
        return req;
    }

    // The peer's address and the server's own.
    void add_connection_facts(Request& req) {
        req.peer_addr = peer_;
        req.remote_addr = peer_;
        // The server's own address and port: the host of a request without a Host header.
        if (local_port_ == 0) {
            tcp::endpoint local = t_.listen_endpoint;
            if (local.address().is_unspecified()) {
                error_code ec;
                local = sock().local_endpoint(ec);
                if (ec) local = {};
            }
            if (local.port() != 0) {
                local_addr_ = address_text(local.address());
                local_port_ = local.port();
            }
        }
        req.local_addr = local_addr_;
        req.local_port = local_port_;
    }

    // The request's body is let go once the answer is made.
    Response handle(Request& req) {
        Transport::InRequest inside(t_);
        try {
            Response resp = t_.app.handle(req);
            req.set_body({});
            return resp;
        } catch (const std::exception& e) {
            core::warning(std::string("request failed in the transport: ") + e.what());
        } catch (...) {
            core::warning("request failed in the transport");
        }
        return Response::error(500, kServerFault);
    }

    // Runs the request through the application on this thread when one of the request slots is
    // free; otherwise it waits for the next thread that frees one, and the answer comes back to
    // this connection's executor. The body's bytes go back to the budget once the request (and its
    // body) is gone.
    void dispatch(Request&& req, bool keep, BodyHold hold = {}) {
        const bool head_only = req.method == "HEAD";
        Transport& t = t_;
        // A free slot is taken at once only when nobody waits for one, so that requests already
        // waiting are not overtaken.
        if (t.waiting_count.load() == 0 && t.take_slot()) {
            Response resp = handle(req);
            t.release_slot();
            hold.release();
            respond(std::move(resp), head_only, keep);
        } else {
            auto held = hold.held() > 0 ? std::make_shared<BodyHold>(std::move(hold)) : nullptr;
            t.queue([self = this->shared_from_this(), req = std::move(req), head_only, keep, held]() mutable {
                Response resp = self->handle(req);
                self->t_.release_slot();
                held.reset();
                net::post(self->executor(), [self, resp = std::move(resp), head_only, keep]() mutable {
                    self->respond(std::move(resp), head_only, keep);
                });
            });
        }
        // Waiting requests are run by the loop in a turn of their own rather than inside this
        // connection's handler, so that this connection's answer and next read never wait for
        // them (a helper lent to the loop can carry on with it meanwhile).
        if (t.waiting_count.load() > 0) t.drain_later();
    }

    // `over_cap`: the body passed the application's cap and was not kept; the request runs
    // without it (a hook or view that reads it answers 413) and the connection closes after the
    // answer, since the rest of the body is never read.
    void run_request(bool over_cap = false) {
        state_ = State::busy;
        clear_deadline();
        Request* req = nullptr;
        try {
            req = &ready_request();
        } catch (const std::exception& e) {
            core::warning(std::string("request failed in the transport: ") + e.what());
            parser_->drop_body();
            return respond(Response::error(500, kServerFault), false, false);
        }
        if (encoded_body_) req->refused = Request::Refusal{415, refusal_message(415)};  // its body was dropped
        if (over_cap) req->set_body_too_large();
        client_closes_ = !over_cap && !parser_->keep_alive();
        dispatch(std::move(*req), !over_cap && !client_closes_, parser_->take_hold());
    }

    // What was read of the body goes and nothing more of it is read.
    void run_over_cap() {
        parser_->drop_body();
        run_request(true);
    }

    // A body that does not fit the budget of body bytes in flight: none of it reaches the
    // application, and the client is told when to try again.
    void refuse_busy() {
        Request::Refusal refusal{503, refusal_message(503)};
        refusal.headers.set("Retry-After", kBusyRetryAfterSeconds);
        refuse(std::move(refusal));
    }

    void refuse(int status) { refuse(Request::Refusal{status, refusal_message(status)}); }

    // A request the transport will not read on: answered through the application (so the answer
    // carries the headers its hooks add), then the connection closes.
    void refuse(Request::Refusal refusal) {
        if (parser_) parser_->drop_body();
        state_ = State::busy;
        clear_deadline();
        Request req;
        try {
            req = make_request(false);
        } catch (const std::exception&) {
            req = Request{};
            req.method = "GET";
            set_target(req, "/");
            req.peer_addr = req.remote_addr = peer_;
        }
        req.refused = std::move(refusal);
        client_closes_ = false;
        dispatch(std::move(req), false);
    }

    void respond(Response&& resp, bool head_only, bool keep) {
        if (resp.hold.count() > 0) {
            // The answer waits on the connection's own timer; the request worker is free already.
            const auto hold = resp.hold;
            resp.hold = std::chrono::milliseconds(0);
            held_ = std::make_shared<Response>(std::move(resp));
            hold_timer_.expires_after(hold);
            hold_timer_.async_wait([self = this->shared_from_this(), head_only, keep](error_code) {
                if (self->state_ == State::closed) return;
                auto held = std::move(self->held_);
                self->respond(std::move(*held), head_only, keep);
            });
            return;
        }
        ++served_;
        keep = keep && served_ < opt_.keep_alive_max_count && !t_.stopping;
        keep_ = keep;

        file_.reset();
        // A small file read already goes out from memory, as a built answer does.
        std::string_view kept;
        const bool from_memory = resp.file && resp.file->bytes && !head_only;
        if (from_memory) {
            const std::string& bytes = *resp.file->bytes;
            kept = std::string_view(bytes).substr(std::min<std::uint64_t>(resp.file->offset, bytes.size()),
                                                  static_cast<std::size_t>(resp.file->length));
        } else if (resp.file && resp.file->length > 0 && !head_only) {
            file_ = resp.file->open;
            if (!file_) {
                int fd = ::open(resp.file->path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) file_ = std::make_shared<const OpenFile>(fd);
            }
            if (!file_) {
                resp = Response::error(404, "No file was found at this address. Check the address and try again.");
            } else {
                file_pos_ = resp.file->offset;
                file_left_ = resp.file->length;
            }
        }

        const int status = resp.status;
        const bool bodiless = status < 200 || status == 204 || status == 304;
        std::string& out = head_;
        out.clear();
        out.reserve(256 + resp.body.size() + kept.size());
        using namespace std::string_view_literals;
        char number[24];
        out += "HTTP/1.1 "sv;
        out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
        out += ' ';
        const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
        out += known == bhttp::status::unknown ? "Unknown"sv : std::string_view(bhttp::obsolete_reason(known));
        out += "\r\n"sv;
        const HeadLines seen = write_head_lines(out, resp.headers);
        if ((file_ || from_memory) && !seen.content_type) out += "Content-Type: application/octet-stream\r\n"sv;
        if (!seen.server && !opt_.server_name.empty()) out.append("Server: "sv).append(opt_.server_name).append("\r\n"sv);
        if (!seen.date) {
            out += "Date: "sv;
            t_.date.append_to(out);
            out += "\r\n"sv;
        }
        if (!bodiless) {
            out += "Content-Length: "sv;
            out.append(number, std::to_chars(number, number + sizeof number, resp.content_length()).ptr);
            out += "\r\n"sv;
        }
        if (!keep) {
            out += "Connection: close\r\n"sv;
        } else if (parser_ && parser_->is_header_done() && parser_->version() < 11) {
            out += "Connection: keep-alive\r\n"sv;
        }
        out += "\r\n"sv;
        if (!bodiless && !head_only && !file_) out += from_memory ? kept : std::string_view(resp.body);

        if (file_) {
            if constexpr (!kTls) {
                if (file_left_ <= kInlineFileBytes) return send_small_file();
                head_sent_ = 0;
                return send_plain_file();
            }
            return send_file_part(true);
        }
        write_out(std::array<net::const_buffer, 1>{net::buffer(head_)}, [](Connection& c) { c.after_answer({}); });
    }

    // Writes `parts` (which must stay valid until `then` runs) and then calls `then`. A plain
    // connection first tries to send at once, which spares the deadline timer and a trip through
    // the event loop for the usual answer that fits the socket buffer.
    template <class Parts, class Then>
    void write_out(const Parts& parts, Then then) {
        std::size_t sent = 0;
        if constexpr (!kTls) {
            error_code ec;
            sent = sock().write_some(parts, ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                sent = 0;
            } else if (ec) {
                return close_now();
            }
            if (sent == net::buffer_size(parts)) return then(*this);
        }
        beast::buffers_suffix<Parts> rest(parts);
        rest.consume(sent);
        set_deadline(opt_.write_timeout);
        net::async_write(stream_, rest, [self = this->shared_from_this(), then](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            then(*self);
        });
    }

    // A plain connection hands the file to the kernel (sendfile from the descriptor the answer
    // was checked through, at our own offset) after the head sent with MSG_MORE, so that both
    // leave together: as much at a time as the socket takes, up to file_turn_bytes a turn of the
    // event loop. Then the rest waits for its turn, so that a long download on a fast client
    // takes turns with the other connections instead of holding a thread to its end; a full
    // socket waits until it takes more.
    void send_plain_file() {
        if (state_ == State::closed) return;
        std::uint64_t budget = std::max<std::size_t>(opt_.file_turn_bytes, 4096);
        for (;;) {
            error_code ec;
            if (head_sent_ < head_.size()) {
                const std::size_t n = sock().send(net::buffer(head_.data() + head_sent_, head_.size() - head_sent_),
                                                  MSG_MORE, ec);
                if (ec && ec != net::error::would_block && ec != net::error::try_again) return close_now();
                head_sent_ += n;
                if (head_sent_ < head_.size()) return wait_writable();
                continue;
            }
            if (file_left_ == 0) {
                file_.reset();
                return after_answer({});
            }
            if (budget == 0) {
                // This chunk went out: the next one after the others' turn.
                set_deadline(opt_.write_timeout);
                return net::post(executor(), [self = this->shared_from_this()] { self->send_plain_file(); });
            }
            auto offset = static_cast<off_t>(file_pos_);
            const auto want = static_cast<std::size_t>(std::min(budget, file_left_));
            ssize_t n;
            do {
                n = ::sendfile(sock().native_handle(), file_->fd(), &offset, want);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable();
            // A file that shrank or failed under us ends the connection rather than padding it.
            if (n <= 0) return close_now();
            file_pos_ += static_cast<std::uint64_t>(n);
            file_left_ -= static_cast<std::uint64_t>(n);
            budget -= static_cast<std::uint64_t>(n);
        }
    }

    // A small file is read onto the end of its head and both go out in one write, as an answer
    // built in memory does (see kInlineFileBytes).
    void send_small_file() {
        const std::size_t at = head_.size();
        head_.resize(at + static_cast<std::size_t>(file_left_));
        std::size_t got = 0;
        while (got < file_left_) {
            const ssize_t n = ::pread(file_->fd(), head_.data() + at + got, static_cast<std::size_t>(file_left_) - got,
                                      static_cast<off_t>(file_pos_ + got));
            if (n < 0 && errno == EINTR) continue;
            // A file that shrank or failed under us ends the connection rather than padding it.
            if (n <= 0) return close_now();
            got += static_cast<std::size_t>(n);
        }
        file_.reset();
        file_left_ = 0;
        write_out(std::array<net::const_buffer, 1>{net::buffer(head_)}, [](Connection& c) { c.after_answer({}); });
    }

    // Waits until the full socket takes more (a client that stops reading is dropped at the
    // write deadline), then goes on with the file.
    void wait_writable() {
        set_deadline(opt_.write_timeout);
        sock().async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->close_now();
            self->send_plain_file();
        });
    }

    // Streams the file in fixed chunks by pread from the descriptor the answer was checked
    // through; the head goes out with the first chunk.
    void send_file_part(bool with_head) {
        if (file_left_ == 0) {
            file_.reset();
            return after_answer({});
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(opt_.file_chunk_bytes, 4096), file_left_));
        if (chunk_.size() < want) chunk_.resize(want);
        ssize_t n;
        do {
            n = ::pread(file_->fd(), chunk_.data(), want, static_cast<off_t>(file_pos_));
        } while (n < 0 && errno == EINTR);
        // A file that shrank or failed under us ends the connection rather than padding it.
        if (n <= 0) return close_now();
        file_pos_ += static_cast<std::uint64_t>(n);
        file_left_ -= static_cast<std::uint64_t>(n);
        // A client that stops reading is dropped at the write deadline.
        const std::array<net::const_buffer, 2> parts{net::buffer(head_.data(), with_head ? head_.size() : 0),
                                                     net::buffer(chunk_.data(), static_cast<std::size_t>(n))};
        if (with_head || file_left_ == 0) {
            write_out(parts, [](Connection& c) { c.send_file_part(false); });
            return;
        }
        // Later chunks always wait on the event loop, so that a long download on a fast client
        // takes turns with the other connections instead of holding a thread to its end.
        set_deadline(opt_.write_timeout);
        net::async_write(stream_, parts, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            self->send_file_part(false);
        });
    }

    void after_answer(error_code ec) {
        if (ec) return close_now();
        if (head_.capacity() > 64 * 1024) std::string().swap(head_);
        if (chunk_.size() > 0) std::vector<char>().swap(chunk_);
        parser_.reset();
        if (!keep_) {
            // A client that asked to close sends nothing more and reads our answer before the
            // close; any other may still be sending, and is drained first so that it does not
            // get a reset in place of the answer.
            error_code ec;
            if (client_closes_ && buffer_.size() == 0 && sock().available(ec) == 0 && !ec) return close_now();
            return linger_close();
        }
        wait_for_request();
    }

    // Ends the sending side and reads (and drops) whatever the client still sends for a short
    // while, so that it reads our last answer instead of a reset.
    void linger_close() {
        state_ = State::closing;
        error_code ignored;
        sock().shutdown(tcp::socket::shutdown_send, ignored);
        set_deadline(kLingerTime);
        linger_read();
    }

    void linger_read() {
        sock().async_read_some(net::buffer(linger_buf_), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ > kLingerBytes) return self->close_now();
            self->linger_read();
        });
    }

    void close_now() {
        state_ = State::closed;
        error_code ignored;
        sock().close(ignored);
        watchdog_.cancel();
        hold_timer_.cancel();
    }

    Transport& t_;
    Loop& loop_;  // the loop it was handed to, which counts it
    const ServerOptions& opt_;
    Stream stream_;
    std::string peer_;
    std::string local_addr_;
    unsigned short local_port_ = 0;
    // What is read and not yet parsed: a head, a chunk's size line with its extensions or a
    // trailer line, none longer than a head may be, and one read (64 KiB at most) behind it. Past
    // that the request is refused: a chunk line of 100 MB was otherwise kept whole, the body's cap
    // and the budget of body bytes in flight counting none of it.
    beast::flat_buffer buffer_{opt_.header_max_bytes + 64 * 1024};
    std::optional<RequestReader> parser_;
    State state_ = State::waiting;
    bool encoded_body_ = false;
    bool keep_ = false;
    bool client_closes_ = false;  // the whole request was read and it asked to close
    std::size_t served_ = 0;
    std::string head_;
    std::size_t head_sent_ = 0;  // of a plain file answer's head
    std::shared_ptr<const OpenFile> file_;
    // A plain connection sends a file (or range) of at most this many bytes with its head in one
    // write. Measured on loopback, the copy costs less than sendfile's setup and the head's own
    // send up to about 4 KiB; beyond that sendfile's pages cost less than copying.
    static constexpr std::uint64_t kInlineFileBytes = 4 * 1024;
    std::uint64_t file_pos_ = 0, file_left_ = 0;
    std::vector<char> chunk_;
    std::array<char, 4096> linger_buf_{};
    std::size_t lingered_ = 0;
    net::steady_timer watchdog_;
    net::steady_timer hold_timer_;        // an answer's hold before it is written
    std::shared_ptr<Response> held_;      // the answer it holds
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool watching_ = false;
    std::uint64_t watch_round_ = 0;
};

}  // namespace

void Transport::admit(Loop& loop, tcp::socket socket, const tcp::endpoint& peer_endpoint) {
    error_code ec;
    if (stopping || open_count.load() >= options.max_connections) {
        loop.connections.fetch_sub(1, std::memory_order_relaxed);
        socket.close(ec);
        if (!stopping) warn_over_cap();
        return;
    }
    // Head and body go out in separate writes at times; with Nagle on, a keep-alive answer
    // would wait for the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);  // answers are first tried at once (see write_out)
    std::string peer = address_text(peer_endpoint.address());
    ++open_count;
    if (tls) {
        std::make_shared<Connection<net::ssl::stream<tcp::socket>>>(*this, loop, std::move(peer), std::move(socket), *tls)
            ->start();
    } else {
        std::make_shared<Connection<tcp::socket>>(*this, loop, std::move(peer), std::move(socket))->start();
    }
}

}  // namespace canvass::web::detail
