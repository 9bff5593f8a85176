#include "core/http_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "core/json_read.h"
#include "core/shared_library.h"
#include "core/text.h"

namespace canvass::core {
namespace {

#if LIBCURL_VERSION_NUM < 0x075500
#error "libcurl 7.85 or later is needed (protocol lists by name)"
#endif

// libcurl is loaded on the first outgoing call, not at program start: it brings seven libraries
// of its own (HTTP/2, SSH, RTMP, brotli, zstd, public suffixes) that every start would map and
// link, and most programs' starts make no call at all. The header's declarations give the types;
// the library's ABI name has been libcurl.so.4 since 2006.
struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    std::string failure;  // why the library could not be loaded, empty once it is
};

CurlApi load_curl() {
    SharedLibrary lib("libcurl.so.4");
    CurlApi api;
    lib.bind(api.global_init, "curl_global_init");
    lib.bind(api.easy_init, "curl_easy_init");
    lib.bind(api.easy_cleanup, "curl_easy_cleanup");
    lib.bind(api.easy_reset, "curl_easy_reset");
    lib.bind(api.easy_setopt, "curl_easy_setopt");
    lib.bind(api.easy_getinfo, "curl_easy_getinfo");
    lib.bind(api.easy_perform, "curl_easy_perform");
    lib.bind(api.easy_strerror, "curl_easy_strerror");
    lib.bind(api.slist_append, "curl_slist_append");
    lib.bind(api.slist_free_all, "curl_slist_free_all");
    api.failure = lib.failure();
    // Initialised once here, under the caller's static guard, so no call initialises it on the side.
    if (api.failure.empty() && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) api.failure = "libcurl could not initialise";
    return api;
}

// Only reached once a handle exists, which curl_api() has given: the library is loaded.
const CurlApi& loaded_curl() { return loaded_once<load_curl>(); }

const CurlApi& curl_api() {
    return loaded_or<load_curl>([](const std::string& why) { throw HttpClientError("The HTTP client cannot call out: " + why); },
                                "libcurl4");
}

struct EasyFree {
    void operator()(CURL* c) const { loaded_curl().easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { loaded_curl().slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

std::string trim_blanks(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

struct Collected {
    std::string body;
    std::multimap<std::string, std::string> headers;
    bool saw_head = false;  // a final status line arrived (not only an interim 1xx one)
    // Streamed calls only.
    CURL* h = nullptr;
    const HttpStream* stream = nullptr;
    bool head_given = false;
    bool stopped = false;
    std::exception_ptr failure;  // thrown by the receiver, rethrown once curl has returned
};

HttpResponse head_of(CURL* h, const Collected& c) {
    HttpResponse head;
    loaded_curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.status);
    head.headers = c.headers;
    return head;
}

// Hands the head to the receiver once; false when the transfer is to stop.
bool give_head(Collected& c) {
    if (c.head_given) return true;
    c.head_given = true;
    if (!c.stream->on_head) return true;
    try {
        if (c.stream->on_head(head_of(c.h, c))) return true;
    } catch (...) {
        c.failure = std::current_exception();
    }
    c.stopped = true;
    return false;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<Collected*>(user);
    if (!c->stream) {
        c->body.append(data, size * n);
        return size * n;
    }
    if (!give_head(*c)) return 0;  // a short count makes curl stop the transfer
    if (!c->stream->on_body) return size * n;
    try {
        if (c->stream->on_body(std::string_view(data, size * n))) return size * n;
    } catch (...) {
        c->failure = std::current_exception();
    }
    c->stopped = true;
    return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* c = static_cast<Collected*>(user);
    std::string_view line(data, size * n);
    // A status line starts a new header block (after 1xx answers or followed redirects); only
    // the last block belongs to the answer.
    if (line.starts_with("HTTP/")) {
        // An interim answer (100 Continue, 103 Early Hints) is no reply head: a connection closed
        // after one closed before the reply.
        const auto space = line.find(' ');
        const bool interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
        if (!interim) c->saw_head = true;
        c->headers.clear();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        c->headers.emplace(lower_ascii(trim_blanks(line.substr(0, colon))), trim_blanks(line.substr(colon + 1)));
    return size * n;
}

// The body of a request sent once, handed to curl piece by piece; curl's rewind, which it needs
// only to send the request a second time, is refused.
struct OnceBody {
    const std::string* text = nullptr;
    std::size_t at = 0;
};

std::size_t on_read_once(char* out, std::size_t size, std::size_t n, void* data) {
    auto* b = static_cast<OnceBody*>(data);
    const std::size_t take = std::min(size * n, b->text->size() - b->at);
    std::memcpy(out, b->text->data() + b->at, take);
    b->at += take;
    return take;
}

int on_seek_once(void* data, curl_off_t offset, int origin) {
    auto* b = static_cast<OnceBody*>(data);
    if (origin == SEEK_SET && offset == 0 && b->at == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_FAIL;
}

void set(CURL* h, CURLoption opt, auto value) {
    const CurlApi& curl = loaded_curl();
    CURLcode rc = curl.easy_setopt(h, opt, value);
    if (rc != CURLE_OK) throw HttpClientError(std::string("HTTP client option refused: ") + curl.easy_strerror(rc));
}

long to_ms(double seconds) { return seconds <= 0 ? 0L : static_cast<long>(seconds * 1000.0 + 0.5); }

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<nlohmann::json> HttpResponse::json() const {
    // Another service's answer: read in time and memory in proportion to its size.
    return read_json(body);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest silence allowed once the connection is made: every movement of bytes (the
// request going out or the reply coming in) starts the silence anew.
struct Silence {
    CURL* h = nullptr;
    double limit = 0;
    SteadyClock::time_point last = SteadyClock::now();
    curl_off_t dl = 0, ul = 0;
    bool fired = false;
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* s = static_cast<Silence*>(user);
    const auto now = SteadyClock::now();
    curl_off_t pretransfer = 0;
    loaded_curl().easy_getinfo(s->h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 || dlnow != s->dl || ulnow != s->ul) {  // still connecting, or bytes moved
        s->dl = dlnow;
        s->ul = ulnow;
        s->last = now;
        return 0;
    }
    if (std::chrono::duration<double>(now - s->last).count() > s->limit) {
        s->fired = true;
        return 1;
    }
    return 0;
}

// The address as it may be shown: no user information, query or fragment.
std::string shown_url(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    auto scheme_end = out.find("://");
    if (scheme_end == std::string::npos) return out;
    const auto auth_start = scheme_end + 3;
    const auto auth_end = out.find('/', auth_start);
    const auto at = out.rfind('@', auth_end == std::string::npos ? std::string::npos : auth_end);
    if (at != std::string::npos && at >= auth_start) out.erase(auth_start, at + 1 - auth_start);
    return out;
}

HttpErrorKind kind_of(CURLcode rc, bool saw_head) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpErrorKind::connect;
        case CURLE_SEND_FAIL_REWIND:  // a request sent once met a closed kept connection
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return saw_head ? HttpErrorKind::other : HttpErrorKind::connect;
        default:
            return HttpErrorKind::other;
    }
}

HttpResponse perform(CURL* h, const HttpRequest& request, const HttpStream* stream = nullptr) {
    const CurlApi& curl = loaded_curl();
    std::string json_body;
    const std::string* body = nullptr;  // the caller's body is sent from where it lies
    bool has_body = false;
    Slist headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl.slist_append(headers.get(), line.c_str());
        if (!next) throw HttpClientError("The HTTP client ran out of memory.");
        headers.release();
        headers.reset(next);
    };
    bool caller_content_type = false;
    for (const auto& [k, v] : request.headers) {
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
            throw HttpClientError("A request header contains a line break or a colon in its name.");
        if (iequals_ascii(k, "content-type")) caller_content_type = true;
        // "Name;" is curl's way of sending a header with an empty value.
        add_header(v.empty() ? k + ";" : k + ": " + v);
    }
    if (request.json) {
        json_body = request.json->dump();
        body = &json_body;
        has_body = true;
        if (!caller_content_type) add_header("Content-Type: application/json");
    } else if (request.body) {
        body = &*request.body;
        has_body = true;
    } else {
        body = &json_body;  // empty
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    add_header("Expect:");

    Collected got;
    got.h = h;
    got.stream = stream;
    Silence silence;
    silence.h = h;
    silence.limit = request.read_timeout;
    set(h, CURLOPT_URL, request.url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) set(h, CURLOPT_CAINFO, request.ca_file.c_str());
    set(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout));
    set(h, CURLOPT_TIMEOUT_MS, to_ms(request.timeout));
    if (request.read_timeout > 0) {
        set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&silence));
        set(h, CURLOPT_NOPROGRESS, 0L);
    }
    set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    if (request.follow_redirects) set(h, CURLOPT_MAXREDIRS, request.max_redirects);
    set(h, CURLOPT_WRITEFUNCTION, on_body);
    set(h, CURLOPT_WRITEDATA, static_cast<void*>(&got));
    set(h, CURLOPT_HEADERFUNCTION, on_header);
    set(h, CURLOPT_HEADERDATA, static_cast<void*>(&got));
    if (!request.cookies.empty()) set(h, CURLOPT_COOKIE, request.cookies.c_str());

    const std::string method = request.method.empty() ? "GET" : request.method;
    OnceBody once;
    if (method == "HEAD") {
        set(h, CURLOPT_NOBODY, 1L);
    } else {
        const bool sends_body = has_body || method == "POST" || method == "PUT" || method == "PATCH";
        if (sends_body && request.send_once && method == "POST") {
            once.text = body;
            set(h, CURLOPT_POST, 1L);
            set(h, CURLOPT_READFUNCTION, on_read_once);
            set(h, CURLOPT_READDATA, static_cast<void*>(&once));
            set(h, CURLOPT_SEEKFUNCTION, on_seek_once);
            set(h, CURLOPT_SEEKDATA, static_cast<void*>(&once));
            set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else if (sends_body) {
            set(h, CURLOPT_POSTFIELDS, body->c_str());
            set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
        // POSTFIELDS alone means POST; any other method (a GET with a body too) is named.
        if (method != "POST" && (method != "GET" || sends_body)) set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    set(h, CURLOPT_HTTPHEADER, headers.get());

    char error[CURL_ERROR_SIZE] = {0};
    set(h, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl.easy_perform(h);
    // The handle may be kept for another call: it must not point at this call's buffers.
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (got.failure) std::rethrow_exception(got.failure);
    if (rc == CURLE_WRITE_ERROR && got.stopped) rc = CURLE_OK;  // the receiver had enough
    if (rc != CURLE_OK) {
        const bool silent = rc == CURLE_ABORTED_BY_CALLBACK && silence.fired;
        std::string why = silent ? "no data for " + std::to_string(request.read_timeout) + " seconds"
                                 : (error[0] ? error : curl.easy_strerror(rc));
        // The address may carry a token in its query or user information: neither is shown.
        throw HttpClientError(method + " " + shown_url(request.url) + " failed: " + why,
                              silent ? HttpErrorKind::timeout : kind_of(rc, got.saw_head));
    }

    if (stream && !got.stopped && !give_head(got) && got.failure) std::rethrow_exception(got.failure);
    HttpResponse out;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.headers = std::move(got.headers);
    out.body = std::move(got.body);
    out.stopped = got.stopped;
    return out;
}

}  // namespace

HttpResponse http_stream(const HttpRequest& request, const HttpStream& stream) {
    Easy easy(curl_api().easy_init());
    if (!easy) throw HttpClientError("The HTTP client could not start a call.");
    return perform(easy.get(), request, &stream);
}

HttpResponse http_call(const HttpRequest& request) {
    Easy easy(curl_api().easy_init());
    if (!easy) throw HttpClientError("The HTTP client could not start a call.");
    return perform(easy.get(), request);
}

namespace {

// Whether the kept connection of an idle handle has something to read (bytes no request asked
// for, such as an answer sent twice, or its close): curl would read such bytes as the answer to
// the next request sent on it, so the handle and its connection are not reused.
bool unasked_bytes_wait(CURL* h) {
    // HTTP/2 sends frames of its own at any time, and each answer carries its request's stream.
    long version = 0;
    if (loaded_curl().easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version >= CURL_HTTP_VERSION_2_0)
        return false;
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (loaded_curl().easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return false;
    pollfd p{};
    p.fd = sock;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) != 0;
}

}  // namespace

struct HttpSession::Pool {
    std::mutex mu;
    std::vector<CURL*> idle;
    std::uint64_t generation = 0;  // raised by close(): handles of an older one are not kept

    ~Pool() {
        for (CURL* h : idle) loaded_curl().easy_cleanup(h);
    }
};

HttpSession::HttpSession() : pool_(std::make_shared<Pool>()) {}
HttpSession::~HttpSession() = default;

HttpResponse HttpSession::call(const HttpRequest& request) {
    Easy easy;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(pool_->mu);
        generation = pool_->generation;
        if (!pool_->idle.empty()) {
            easy.reset(pool_->idle.back());
            pool_->idle.pop_back();
        }
    }
    if (easy && unasked_bytes_wait(easy.get())) easy.reset();
    if (easy) {
        loaded_curl().easy_reset(easy.get());  // options only: open connections stay for reuse
    } else {
        easy.reset(curl_api().easy_init());
        if (!easy) throw HttpClientError("The HTTP client could not start a call.");
    }
    auto give_back = [&] {
        std::lock_guard lock(pool_->mu);
        if (generation == pool_->generation) pool_->idle.push_back(easy.release());
    };
    try {
        HttpResponse out = perform(easy.get(), request);
        give_back();
        return out;
    } catch (const HttpClientError&) {
        throw;  // a failed handle is not kept: its connection may be broken
    }
}

void HttpSession::close() {
    std::vector<CURL*> gone;
    {
        std::lock_guard lock(pool_->mu);
        ++pool_->generation;
        gone.swap(pool_->idle);
    }
    for (CURL* h : gone) loaded_curl().easy_cleanup(h);
}

std::size_t HttpSession::idle_handles() const {
    std::lock_guard lock(pool_->mu);
    return pool_->idle.size();
}

}  // namespace canvass::core
