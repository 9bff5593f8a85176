// Request and Response of the web facility, independent of the transport.
#pragma once
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace canvass::web {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Case-insensitive, multi-valued header list that keeps insertion order. Names and values are
// kept one after another in one block of text, so that a list of a dozen lines costs one
// allocation instead of one for each longer name and value (an answer's headers are made and
// dropped on every request).
class Headers {
public:
    // One line; its views stay valid while the list is unchanged.
    struct Line {
        std::string_view name, value;
    };

    std::optional<std::string> get(std::string_view name) const;   // first value
    // The first value read in place (nullopt when absent), valid while the list is unchanged.
    std::optional<std::string_view> find(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string_view name, std::string_view value);       // replaces every value
    void add(std::string_view name, std::string_view value);       // adds a line
    void remove(std::string_view name);

    // The lines in order.
    class Lines {
    public:
        class iterator {
        public:
            using value_type = Line;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            Line operator*() const { return owner_->line(at_); }
            iterator& operator++() {
                ++at_;
                return *this;
            }
            iterator operator++(int) {
                iterator was = *this;
                ++at_;
                return was;
            }
            bool operator==(const iterator& other) const { return at_ == other.at_; }

        private:
            friend class Lines;
            iterator(const Headers* owner, std::size_t at) : owner_(owner), at_(at) {}
            const Headers* owner_ = nullptr;
            std::size_t at_ = 0;
        };
        iterator begin() const { return {owner_, 0}; }
        iterator end() const { return {owner_, owner_->entries_.size()}; }
        std::size_t size() const { return owner_->entries_.size(); }
        bool empty() const { return owner_->entries_.empty(); }

    private:
        friend class Headers;
        explicit Lines(const Headers* owner) : owner_(owner) {}
        const Headers* owner_;
    };
    Lines items() const { return Lines(this); }

private:
    struct Entry {
        std::uint32_t name_at, name_size, value_at, value_size;
    };
    // The block of text: grown by hand, so that a line goes in by two copies and nothing else.
    class Text {
    public:
        Text() = default;
        Text(const Text& other);
        Text& operator=(const Text& other);
        Text(Text&& other) noexcept
            : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
        Text& operator=(Text&& other) noexcept;
        std::string_view view(std::uint32_t at, std::uint32_t n) const { return {bytes_.get() + at, n}; }
        std::uint32_t size() const { return size_; }
        // True when the bytes lie in this block (which the next append may move).
        bool holds(const char* p) const { return p && bytes_ && p >= bytes_.get() && p < bytes_.get() + size_; }
        // Room for n more bytes at the end, which the caller fills; throws std::length_error past
        // 4 GiB.
        char* append(std::size_t n);

    private:
        std::unique_ptr<char[]> bytes_;
        std::uint32_t size_ = 0, capacity_ = 0;
    };
    std::string_view name_of(const Entry& e) const { return text_.view(e.name_at, e.name_size); }
    std::string_view value_of(const Entry& e) const { return text_.view(e.value_at, e.value_size); }
    Line line(std::size_t i) const { return {name_of(entries_[i]), value_of(entries_[i])}; }
    // Appends the bytes to the text and says where they went.
    std::uint32_t keep(std::string_view bytes);
    Text text_;                    // names and values; a replaced or removed line's stay unused
    std::vector<Entry> entries_;
};

class Session;
class KeptFiles;

struct Request {
    std::string method;          // upper case
    std::string path;            // decoded path, no query
    // The path as log lines write it, when a route hides a secret that its path carries (empty:
    // the path itself).
    std::string log_path;
    std::string target;          // raw request target
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    Headers headers;
    std::map<std::string, std::string> cookies;
    std::string peer_addr;       // socket peer
    // After trusted proxy hops (equal to the socket's values when none are trusted).
    std::string remote_addr;
    std::string scheme = "http";
    std::string host;            // Host header value (after proxy hops)
    // The server's own address and port the request came in on: without a Host header (HTTP/1.0)
    // they stand in for it, as "<address>:<port>" ("[...]" around an IPv6 address).
    std::string local_addr;
    int local_port = 0;
    // Route parameters of the matched rule, as text (an <int:> value is its digits).
    std::map<std::string, std::string> view_args;
    std::string endpoint;        // name of the matched rule; empty when none matched
    // Per-request slots for what hooks pass on (the current install, the audit actor, ...).
    std::map<std::string, std::any> slots;
    Session* session = nullptr;  // set by the App while the request is handled
    KeptFiles* kept_files = nullptr;  // likewise: the App's small files kept in memory (web/files.h)
    // Set by the transport when it refused the request before the App saw it (a compressed
    // body, a body that does not fit the server's budget of body bytes): the App answers this
    // error through its hooks, so such answers carry the same headers as every other.
    struct Refusal {
        int status;
        std::string message;
        Headers headers = {};  // added to the answer (Retry-After, ...)
    };
    std::optional<Refusal> refused;

    // The body as sent. A body over the application's cap is not kept (the transport stops
    // reading it at the cap): reading it then throws HttpError 413, so that such a request is
    // refused for its size only where a hook or view reads its body, and is routed and answered
    // like any other until then.
    const std::string& body() const;
    void set_body(std::string body) {
        body_ = std::move(body);
        body_too_large_ = false;
    }
    // Marks the body as over the cap and lets go of what was kept of it.
    void set_body_too_large();
    bool body_too_large() const { return body_too_large_; }

    std::optional<std::string> arg(const std::string& name) const;        // first value
    std::vector<std::string> args(const std::string& name) const;         // all values
    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    std::int64_t int_arg(const std::string& view_arg) const;  // an <int:> route parameter
    // Content type without parameters, lower-cased ("" when absent).
    std::string mimetype() const;
    bool is_json() const;  // application/json or application/*+json
    // 415 when not JSON, 400 when it does not parse (both as HttpError).
    Json json_strict() const;
    // Anything unusable gives nullopt.
    std::optional<Json> json_silent() const;
    // As json_silent, with the members in the order sent (for readers whose rules follow it).
    std::optional<OrderedJson> json_silent_ordered() const;
    // Only the named top-level members of the body, read in one pass that builds nothing else
    // (core::read_members): nullopt where json_silent gives nothing. A text member without
    // escapes is a view of the body, valid while the body is unchanged.
    std::optional<core::JsonMembers> json_members(std::span<const std::string_view> names) const;
    // The same, refused as json_strict refuses: 415 when not JSON, 400 when it does not parse.
    core::JsonMembers json_members_strict(std::span<const std::string_view> names) const;
    bool is_secure() const { return scheme == "https"; }

private:
    std::string body_;
    bool body_too_large_ = false;
};

// A file descriptor closed with its last owner.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
private:
    int fd_;
};

// A body streamed from disk with pread; never read whole into memory.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // The descriptor the file was checked through, read by the transport; when absent the
    // transport opens `path` itself.
    std::shared_ptr<const OpenFile> open;
    // The whole file, when it is small and read already: the transport sends [offset, offset +
    // length) of these bytes and opens nothing.
    std::shared_ptr<const std::string> bytes{};
};

// The one writer of JSON answers: members of every object in ascending key order at every level
// (nlohmann::json keeps them so; an ordered_json converts into it), every character outside
// ASCII as a \u escape (surrogate pairs above U+FFFF), invalid UTF-8 as U+FFFD. Every answer
// path (views, errors, the transport's own refusals) writes its JSON through this.
std::string json_answer_text(const Json& value);
// Pieces of that form, for an answer written straight from stored rows instead of building its
// value first: a value appended to `out`, a text appended as a JSON string (the form a member's
// name takes too).
void append_json_answer(std::string& out, const Json& value);
void append_json_answer_string(std::string& out, std::string_view text);

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;  // set for pass-through (streamed) bodies
    // How long the transport waits before it writes this answer. The wait holds no request
    // worker: the server keeps a timer on the connection (a refused secret answers late without
    // letting a burst of wrong guesses stall the service). TestClient waits it out as well.
    std::chrono::milliseconds hold{0};

    // The value in json_answer_text's form, with a final newline. An ordered_json handed in
    // converts to Json, so its members come out sorted like any other.
    static Response json(int status, const Json& value);
    static Response json(const Json& value) { return json(200, value); }
    // An answer whose JSON text was written in json_answer_text's form already (without the
    // final newline, which this adds): the same bytes as json() of that value.
    static Response json_text(int status, std::string text);
    static Response text(int status, std::string body, const std::string& content_type = "text/plain; charset=utf-8");
    static Response empty(int status);
    // {"error": message, ...extra}
    static Response error(int status, const std::string& message);
    static Response error(int status, const std::string& message, const Json& extra);

    bool is_streamed() const { return file.has_value(); }
    std::string mimetype() const;  // content type without parameters, lower-cased
    std::uint64_t content_length() const { return file ? file->length : body.size(); }
};

// The path for a log line: log_path when a route set one, else path.
inline const std::string& logged_path(const Request& request) {
    return request.log_path.empty() ? request.path : request.log_path;
}

// HTTP's optional white space (spaces and tabs) taken off both ends of a header value or item.
std::string_view trim_ows(std::string_view s);
// Percent-decoding; a malformed escape stays as written (as Werkzeug leaves it).
std::string url_decode(std::string_view text, bool plus_as_space = false);
// Query arguments in order; "+" is a space; invalid UTF-8 is replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// Fills target, path and query from a raw request target ("/a%20b?x=1").
void set_target(Request& request, std::string target);
// "a=1; b=2" into a map; the first value of a repeated name wins, quotes are removed.
std::map<std::string, std::string> parse_cookie_header(std::string_view header);

}  // namespace canvass::web
