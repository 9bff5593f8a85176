// The application object: route groups, the Flask-like router, before/after hooks, error
// handlers, the signed session and the settings the security layer sets (cookie flags,
// body limit, trusted proxy hops, CORS origins).
#pragma once
#include <exception>
#include <functional>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>
#include "web/errors.h"
#include "web/http.h"
#include "web/session.h"

namespace canvass::web {

using Handler = std::function<Response(Request&)>;
using BeforeHook = std::function<std::optional<Response>(Request&)>;
// Changes the response so far in place (it may replace it whole). A hook that throws is logged
// and the next one runs on what the response then is. Only a callable that returns nothing is
// taken, so that a hook written to return its answer cannot be dropped unnoticed.
class AfterHook {
public:
    AfterHook() = default;
    template <class F>
        requires std::is_void_v<std::invoke_result_t<F&, Request&, Response&>>
    AfterHook(F f) : fn_(std::move(f)) {}  // NOLINT: converting on purpose
    void operator()(Request& request, Response& response) const { fn_(request, response); }

private:
    std::function<void(Request&, Response&)> fn_;
};
// Answers an exception of a registered type; nullopt passes it on.
using ErrorHandler = std::function<std::optional<Response>(Request&, std::exception_ptr)>;

// One registered error handler with what ranks it against the others: whether its type catches
// an exception, and a thrown null E* that a handler for a base of E also catches (so a handler
// for a derived type can be told apart from one for its base).
struct ErrorHandlerEntry {
    std::type_index type;
    ErrorHandler handler;
    bool (*catches)(const std::exception_ptr&);
    std::exception_ptr type_probe;
    bool (*catches_probe)(const std::exception_ptr&);
};

template <class E>
bool exception_is(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

template <class E>
bool probe_is(const std::exception_ptr& probe) {
    try {
        std::rethrow_exception(probe);
    } catch (const E*) {
        return true;
    } catch (...) {
        return false;
    }
}

struct Rule {
    std::string pattern;                  // "/api/walklists/<int:wid>"
    std::vector<std::string> methods;     // upper case; HEAD and OPTIONS are implied as the router says
    Handler handler;
    std::string endpoint;                 // name, for logs and hooks
};

// A named set of rules under an optional URL prefix, with its own hooks and error handlers
// (hooks of a group run only for requests routed to one of its rules).
class RouteGroup {
public:
    explicit RouteGroup(std::string name, std::string url_prefix = "");
    RouteGroup& route(const std::string& pattern, std::vector<std::string> methods, Handler handler,
                      std::string endpoint = "");
    RouteGroup& get(const std::string& pattern, Handler h) { return route(pattern, {"GET"}, std::move(h)); }
    RouteGroup& post(const std::string& pattern, Handler h) { return route(pattern, {"POST"}, std::move(h)); }
    // App-wide hooks that this group installs when it is registered.
    RouteGroup& before_app_request(BeforeHook h);
    RouteGroup& after_app_request(AfterHook h);
    RouteGroup& before_request(BeforeHook h);   // only for this group's rules
    RouteGroup& after_request(AfterHook h);
    template <class E>
    RouteGroup& errorhandler(std::function<std::optional<Response>(Request&, const E&)> fn);

    const std::string& name() const { return name_; }
    const std::string& url_prefix() const { return prefix_; }

private:
    friend class App;
    std::string name_, prefix_;
    std::vector<Rule> rules_;
    std::vector<BeforeHook> app_before_, before_;
    std::vector<AfterHook> app_after_, after_;
    std::vector<ErrorHandlerEntry> error_handlers_;
};

struct SessionSettings {
    std::string cookie_name = "session";
    bool secure = false;
    bool http_only = true;
    std::string same_site = "Lax";        // "" leaves the attribute out
    std::string path = "/";
    std::optional<long> max_age;          // seconds; nullopt makes a browser-session cookie
};

struct AppSettings {
    std::string secret_key;               // signs the session cookie
    SessionSettings session{};
    std::uint64_t max_body_bytes = 16u * 1024 * 1024;  // larger bodies get 413 where they are read
    int trust_proxy_hops = 0;             // X-Forwarded-For/-Proto/-Host hops to trust
    std::vector<std::string> cors_origins{}; // credentials allowed for exactly these origins
};

class App {
public:
    explicit App(std::string name = "app", AppSettings settings = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    AppSettings& settings() { return settings_; }
    const AppSettings& settings() const { return settings_; }

    void register_group(const RouteGroup& group);
    void route(const std::string& pattern, std::vector<std::string> methods, Handler handler,
               std::string endpoint = "");
    void before_request(BeforeHook hook);
    void after_request(AfterHook hook);
    template <class E>
    void errorhandler(std::function<std::optional<Response>(Request&, const E&)> fn);

    // The whole pipeline: proxy fix, session load, routing (404/405 raised only where the view
    // would run), before hooks (app-wide, then the matched group's), view, error handlers
    // (group's, then app's; most specific type first), after hooks (group's, then app-wide, each
    // in reverse order, on every answer), CORS headers, session cookie. A body over
    // max_body_bytes is answered 413 by the first hook or view that reads it. Never throws.
    Response handle(Request& request);

    // Cross-origin headers with credentials for exactly these origins (nothing when empty). They
    // are added after every other after-request hook has run, on every answer.
    void enable_cors(std::vector<std::string> origins);

    // Resources owned by the application and destroyed (in reverse order) with it: workers,
    // caches. Destroying the App stops and joins them.
    void own(std::shared_ptr<void> resource);

private:
    struct Impl;
    void add_error_handler(ErrorHandlerEntry entry);
    AppSettings settings_;
    std::unique_ptr<Impl> impl_;
};

// Wraps a typed handler into an ErrorHandler that catches E (and types derived from it).
template <class E>
ErrorHandler make_error_handler(std::function<std::optional<Response>(Request&, const E&)> fn) {
    return [fn = std::move(fn)](Request& req, std::exception_ptr ep) -> std::optional<Response> {
        try {
            std::rethrow_exception(ep);
        } catch (const E& e) {
            return fn(req, e);
        } catch (...) {
            return std::nullopt;
        }
    };
}

template <class E>
ErrorHandlerEntry make_error_handler_entry(std::function<std::optional<Response>(Request&, const E&)> fn) {
    return ErrorHandlerEntry{std::type_index(typeid(E)), make_error_handler<E>(std::move(fn)), &exception_is<E>,
                             std::make_exception_ptr(static_cast<E*>(nullptr)), &probe_is<E>};
}

template <class E>
RouteGroup& RouteGroup::errorhandler(std::function<std::optional<Response>(Request&, const E&)> fn) {
    error_handlers_.push_back(make_error_handler_entry<E>(std::move(fn)));
    return *this;
}

template <class E>
void App::errorhandler(std::function<std::optional<Response>(Request&, const E&)> fn) {
    add_error_handler(make_error_handler_entry<E>(std::move(fn)));
}

}  // namespace canvass::web
