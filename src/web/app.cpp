#include "web/app.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <stdexcept>

#include "core/log.h"
#include "web/cors.h"
#include "web/files.h"
#include "web/proxy.h"
#include "web/router.h"

namespace canvass::web {

namespace {

constexpr const char* kServerError =
    "Something went wrong on the server. Try again, and tell an administrator if it keeps happening.";
constexpr const char* kNotFound = NOT_FOUND_MESSAGE;
constexpr const char* kMethodNotAllowed =
    "This address does not take that request method. Use one of the methods listed in the Allow header.";

std::string join_prefix(const std::string& prefix, const std::string& pattern) {
    if (prefix.empty()) return pattern;
    if (pattern.empty()) return prefix;
    std::string_view p = prefix;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string_view r = pattern;
    while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    return std::string(p) + "/" + std::string(r);
}

std::string describe(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

// The request target with a "/" added at the end of its path.
std::string slashed_target(const Request& request) {
    std::string target = request.target.empty() ? request.path : request.target;
    std::size_t end = target.find_first_of("?#");
    if (end == std::string::npos) end = target.size();
    target.insert(end, "/");
    return target;
}

void append_cookie_attributes(std::string& out, const SessionSettings& s) {
    if (!s.path.empty()) out.append("; Path=").append(s.path);
    if (s.secure) out += "; Secure";
    if (s.http_only) out += "; HttpOnly";
    if (!s.same_site.empty()) out.append("; SameSite=").append(s.same_site);
}

}  // namespace

// ---- RouteGroup ----

RouteGroup::RouteGroup(std::string name, std::string url_prefix) : name_(std::move(name)), prefix_(std::move(url_prefix)) {}

RouteGroup& RouteGroup::route(const std::string& pattern, std::vector<std::string> methods, Handler handler,
                              std::string endpoint) {
    rules_.push_back(Rule{pattern, std::move(methods), std::move(handler), std::move(endpoint)});
    return *this;
}

RouteGroup& RouteGroup::before_app_request(BeforeHook h) {
    app_before_.push_back(std::move(h));
    return *this;
}
RouteGroup& RouteGroup::after_app_request(AfterHook h) {
    app_after_.push_back(std::move(h));
    return *this;
}
RouteGroup& RouteGroup::before_request(BeforeHook h) {
    before_.push_back(std::move(h));
    return *this;
}
RouteGroup& RouteGroup::after_request(AfterHook h) {
    after_.push_back(std::move(h));
    return *this;
}

// ---- App ----

struct App::Impl {
    struct Route {
        Handler handler;
        std::string endpoint;
        int group;  // index into groups, -1 for a rule of the application itself
    };
    struct Group {
        std::string name;
        std::vector<BeforeHook> before;
        std::vector<AfterHook> after;
        std::vector<ErrorHandlerEntry> errors;
        bool takes_http_errors = false;  // one of `errors` catches an HttpError
    };

    std::string name;
    Router router;
    std::vector<Route> routes;
    std::vector<Group> groups;
    std::vector<BeforeHook> before;
    std::vector<AfterHook> after;
    std::vector<ErrorHandlerEntry> errors;
    bool takes_http_errors = false;  // one of `errors` catches an HttpError
    std::vector<std::shared_ptr<void>> owned;
    KeptFiles kept_files;  // lent to each request it handles

    // Whether a handler of the list would catch an HttpError (its type is HttpError or a base).
    static bool catch_http_errors(const std::vector<ErrorHandlerEntry>& list) {
        const std::exception_ptr probe = std::make_exception_ptr(static_cast<HttpError*>(nullptr));
        return std::any_of(list.begin(), list.end(), [&](const ErrorHandlerEntry& e) { return e.catches_probe(probe); });
    }

    // The session signer, keyed once and rebuilt only when the secret key setting changes.
    std::mutex signer_mu;
    std::string signer_key;
    std::shared_ptr<const core::HmacSha256Key> signer;

    // Null when no key is set: no cookie can be trusted or signed then. Each thread keeps the
    // signer it last got for a key, so that the look on every request takes no lock.
    std::shared_ptr<const core::HmacSha256Key> signer_for(const std::string& key) {
        if (key.empty()) return nullptr;
        struct Last {
            std::string key;
            std::shared_ptr<const core::HmacSha256Key> signer;
        };
        thread_local Last last;
        if (last.signer && last.key == key) return last.signer;
        std::shared_ptr<const core::HmacSha256Key> current;
        {
            std::lock_guard lock(signer_mu);
            if (!signer || signer_key != key) {
                signer = std::make_shared<const core::HmacSha256Key>(key);
                signer_key = key;
            }
            current = signer;
        }
        last.key = key;
        last.signer = current;
        return current;
    }

    // A few values by text, kept by one thread: the oldest goes first once `kKeep` are kept. Each
    // entry holds the signer it was made with and counts only for that one (held, so never taken
    // for another key's), so a changed secret key finds nothing old.
    template <class V>
    struct Recent {
        static constexpr std::size_t kKeep = 64;
        struct Entry {
            std::shared_ptr<const core::HmacSha256Key> signer;
            V value;
        };
        std::unordered_map<std::string, Entry> by_text;
        std::deque<std::string> order;  // oldest first

        const V* find(const std::shared_ptr<const core::HmacSha256Key>& signer, const std::string& text) const {
            auto it = by_text.find(text);
            return it != by_text.end() && it->second.signer == signer ? &it->second.value : nullptr;
        }
        void put(const std::shared_ptr<const core::HmacSha256Key>& signer, const std::string& text, V value) {
            if (auto it = by_text.find(text); it != by_text.end()) {
                it->second = Entry{signer, std::move(value)};
                return;
            }
            if (order.size() >= kKeep) {
                by_text.erase(order.front());
                order.pop_front();
            }
            by_text.emplace(text, Entry{signer, std::move(value)});
            order.push_back(text);
        }
    };
    static constexpr std::size_t kLongestKept = 4096;

    // What a session cookie opens to, remembered by each thread for the last cookies it opened: a
    // phone sends the same cookie with every request, and checking its signature and reading it
    // again costs more than the rest of a small request. The answer is always the one opening the
    // cookie again would give. The data is shared read-only with the request's session, which
    // copies it only to change it.
    // Beside the data, what its sliding expiry made of it last (see Session::Derived).
    struct Opened {
        std::shared_ptr<const Json> data;
        std::shared_ptr<Session::Derived> derived;
    };
    static Opened open_cookie(const std::shared_ptr<const core::HmacSha256Key>& signer, const std::string& value) {
        thread_local Recent<Opened> kept;
        if (value.size() > kLongestKept) return {std::make_shared<const Json>(open_session(*signer, value)), nullptr};
        if (const auto* found = kept.find(signer, value)) return *found;
        Opened opened{std::make_shared<const Json>(open_session(*signer, value)), std::make_shared<Session::Derived>()};
        kept.put(signer, value, opened);
        return opened;
    }

    // The cookie value for a changed session, remembered by each thread for the last session texts
    // it signed: the sliding expiry of a signed-in session changes it on every request, but to the
    // same data for all of one user's requests within a second, and base64 and the HMAC cost more
    // than the rest of a small request. The value is always the one signing again would give.
    static std::string sign_cookie(const std::shared_ptr<const core::HmacSha256Key>& signer, const Json& data) {
        thread_local Recent<std::string> kept;
        const std::string text = session_text(data);
        if (text.size() > kLongestKept) return sign_session_text(*signer, text);
        if (const auto* found = kept.find(signer, text)) return *found;
        std::string value = sign_session_text(*signer, text);
        kept.put(signer, text, value);
        return value;
    }

    // The cookie value for a session that came in as the cookie `incoming` and was changed: the
    // value made last time from the same cookie when the data came out the same again (the sliding
    // expiry of a signed-in session sets one field, to the same value for all of one user's
    // requests within a second), found without writing the data out again.
    static std::string resign_cookie(const std::shared_ptr<const core::HmacSha256Key>& signer,
                                     const std::string& incoming, const Json& data) {
        struct Made {
            Json data;
            std::string value;
        };
        thread_local Recent<Made> kept;
        if (incoming.size() > kLongestKept) return sign_cookie(signer, data);
        if (const auto* found = kept.find(signer, incoming); found && same_json(found->data, data)) return found->value;
        std::string value = sign_cookie(signer, data);
        kept.put(signer, incoming, Made{data, value});
        return value;
    }

    // Equal and written out alike: of the same kinds all through (1 and 1.0 compare equal but are
    // written differently), floating point numbers bit for bit.
    static bool same_json(const Json& a, const Json& b) {
        if (a.type() != b.type()) return false;
        switch (a.type()) {
            case Json::value_t::object: {
                if (a.size() != b.size()) return false;
                for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
                    if (i.key() != j.key() || !same_json(*i, *j)) return false;
                return true;
            }
            case Json::value_t::array: {
                if (a.size() != b.size()) return false;
                for (std::size_t i = 0; i < a.size(); ++i)
                    if (!same_json(a[i], b[i])) return false;
                return true;
            }
            case Json::value_t::number_float: {
                const double x = a.get<double>(), y = b.get<double>();
                return std::memcmp(&x, &y, sizeof x) == 0;
            }
            default: return a == b;
        }
    }

    void add_route(const std::string& pattern, const std::vector<std::string>& methods, Handler handler,
                   std::string endpoint, int group) {
        std::size_t index = router.add(pattern, methods);
        if (index != routes.size()) throw std::logic_error("router and route table out of step");
        routes.push_back(Route{std::move(handler), std::move(endpoint), group});
    }

    // Handlers of one list that catch the exception, most specific type first; among handlers
    // of the same type the one added last comes first.
    static std::vector<const ErrorHandlerEntry*> candidates(const std::vector<ErrorHandlerEntry>& list,
                                                            const std::exception_ptr& ep) {
        std::vector<const ErrorHandlerEntry*> out;
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (it->catches(ep)) out.push_back(&*it);
        // Insertion sort: a handler goes before the first one whose type is a base of its own.
        std::vector<const ErrorHandlerEntry*> ranked;
        for (const auto* entry : out) {
            auto pos = ranked.begin();
            while (pos != ranked.end() && !((*pos)->catches_probe(entry->type_probe) &&
                                            (*pos)->type != entry->type))
                ++pos;
            ranked.insert(pos, entry);
        }
        return ranked;
    }

    static std::optional<Response> try_handlers(const std::vector<ErrorHandlerEntry>& list, Request& request,
                                                const std::exception_ptr& ep) {
        for (const auto* entry : candidates(list, ep))
            if (auto answer = entry->handler(request, ep)) return answer;
        return std::nullopt;
    }

    Response answer_exception(Request& request, std::exception_ptr ep, int group) {
        try {
            if (group >= 0)
                if (auto r = try_handlers(groups[static_cast<std::size_t>(group)].errors, request, ep)) return *r;
            if (auto r = try_handlers(errors, request, ep)) return *r;
        } catch (...) {
            core::error_line("Exception in an error handler on " + logged_path(request) + " [" + request.method +
                             "]: " + describe(std::current_exception()) + " (while answering: " + describe(ep) +
                             ")");
            return Response::error(500, kServerError);
        }
        try {
            std::rethrow_exception(ep);
        } catch (const HttpError& e) {
            return e.response();
        } catch (...) {
            core::error_line("Exception on " + logged_path(request) + " [" + request.method + "]: " + describe(ep));
        }
        return Response::error(500, kServerError);
    }

    static void run_after(std::vector<AfterHook>& hooks, Request& request, Response& response) {
        for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
            try {
                (*it)(request, response);
            } catch (...) {
                // Hooks change the answer in place, so one that throws may have left it half
                // changed: it is never sent as it stands, but replaced by the error answer,
                // which the remaining hooks then see.
                core::error_line("Exception in an after-request hook on " + logged_path(request) + " [" + request.method +
                                 "]: " + describe(std::current_exception()));
                response = Response::error(500, kServerError);
            }
        }
    }
};

App::App(std::string name, AppSettings settings) : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
}

App::~App() {
    // Workers and caches go in the reverse order of their arrival: later ones may use earlier ones.
    while (!impl_->owned.empty()) impl_->owned.pop_back();
}

void App::register_group(const RouteGroup& group) {
    for (const auto& g : impl_->groups)
        if (g.name == group.name())
            throw std::invalid_argument("a route group named " + group.name() + " is registered already");
    int index = static_cast<int>(impl_->groups.size());
    impl_->groups.push_back(Impl::Group{group.name_, group.before_, group.after_, group.error_handlers_,
                                        Impl::catch_http_errors(group.error_handlers_)});
    for (const auto& rule : group.rules_) {
        std::string pattern = join_prefix(group.prefix_, rule.pattern);
        std::string endpoint = group.name_ + "." + (rule.endpoint.empty() ? rule.pattern : rule.endpoint);
        impl_->add_route(pattern, rule.methods, rule.handler, std::move(endpoint), index);
    }
    for (const auto& h : group.app_before_) impl_->before.push_back(h);
    for (const auto& h : group.app_after_) impl_->after.push_back(h);
}

void App::route(const std::string& pattern, std::vector<std::string> methods, Handler handler, std::string endpoint) {
    if (endpoint.empty()) endpoint = pattern;
    impl_->add_route(pattern, methods, std::move(handler), std::move(endpoint), -1);
}

void App::before_request(BeforeHook hook) { impl_->before.push_back(std::move(hook)); }
void App::after_request(AfterHook hook) { impl_->after.push_back(std::move(hook)); }
void App::add_error_handler(ErrorHandlerEntry entry) {
    impl_->errors.push_back(std::move(entry));
    impl_->takes_http_errors = Impl::catch_http_errors(impl_->errors);
}
void App::enable_cors(std::vector<std::string> origins) { settings_.cors_origins = std::move(origins); }
void App::own(std::shared_ptr<void> resource) { impl_->owned.push_back(std::move(resource)); }

Response App::handle(Request& request) {
    Impl& im = *impl_;
    Session session;
    Response response;
    try {
        if (request.cookies.empty())
            for (const auto& line : request.headers.get_all("Cookie"))
                for (auto& [k, v] : parse_cookie_header(line)) request.cookies.emplace(k, std::move(v));
        apply_proxy_fix(request, settings_.trust_proxy_hops);
        // A body over the cap (the transport keeps none such; an in-process caller may hand one
        // in) answers 413 where a hook or view reads it, not before.
        if (!request.body_too_large() && request.body().size() > settings_.max_body_bytes) request.set_body_too_large();

        const SessionSettings& cookie = settings_.session;
        const auto signer = im.signer_for(settings_.secret_key);
        std::optional<std::string> incoming;  // the session cookie it was opened from
        Impl::Opened opened;
        if (auto it = request.cookies.find(cookie.cookie_name); signer && it != request.cookies.end()) {
            opened = Impl::open_cookie(signer, it->second);
            session = Session(opened.data, opened.derived);
            incoming = it->second;
        }
        request.session = &session;
        request.kept_files = &im.kept_files;

        // Routing happens now so that hooks see the endpoint; a 404 or 405 is raised only where
        // the view would have been called.
        RouteMatch match = im.router.match(request.path, request.method, request.view_args);
        const Impl::Route* route = nullptr;
        if (match.kind == RouteMatch::Kind::found || match.kind == RouteMatch::Kind::options) {
            route = &im.routes[match.rule];
            request.endpoint = route->endpoint;
        }
        int group = route ? route->group : -1;

        // An error of the routing itself goes to the error handlers like any other; when none of
        // them would catch it (handlers of other kinds do not), its answer is made at once
        // (raising it costs more than the whole request).
        const bool handled =
            im.takes_http_errors || (group >= 0 && im.groups[static_cast<std::size_t>(group)].takes_http_errors);
        auto raise = [&](HttpError e) {
            if (handled) throw e;
            response = e.response();
        };
        try {
            std::optional<Response> early;
            if (request.refused) {
                HttpError refusal(request.refused->status, request.refused->message);
                refusal.headers = request.refused->headers;
                raise(std::move(refusal));
            } else {
                for (auto& hook : im.before)
                    if ((early = hook(request))) break;
                if (!early && group >= 0)
                    for (auto& hook : im.groups[static_cast<std::size_t>(group)].before)
                        if ((early = hook(request))) break;
            }
            if (early) {
                response = std::move(*early);
            } else if (!request.refused) {
                switch (match.kind) {
                    case RouteMatch::Kind::found:
                        response = route->handler(request);
                        break;
                    case RouteMatch::Kind::options:
                        response = Response::empty(200);
                        response.headers.set("Allow", match.allow);
                        break;
                    case RouteMatch::Kind::redirect:
                        response = Response::empty(308);
                        response.headers.set("Location", slashed_target(request));
                        break;
                    case RouteMatch::Kind::method_not_allowed: {
                        HttpError e(405, kMethodNotAllowed);
                        e.headers.set("Allow", match.allow);
                        raise(std::move(e));
                        break;
                    }
                    case RouteMatch::Kind::not_found:
                        // The most usual refusal: with nothing to catch it, its answer is made without
                        // making the error first.
                        if (handled) throw HttpError(404, kNotFound);
                        response = Response::error(404, kNotFound);
                        break;
                }
            }
        } catch (...) {
            response = im.answer_exception(request, std::current_exception(), group);
        }

        if (group >= 0) Impl::run_after(im.groups[static_cast<std::size_t>(group)].after, request, response);
        Impl::run_after(im.after, request, response);
        if (!settings_.cors_origins.empty()) add_cors_headers(request, response, settings_.cors_origins);

        // The cookie goes last so that what every hook put into the session reaches the client.
        if (session.modified()) {
            if (session.empty()) {
                std::string line = cookie.cookie_name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
                append_cookie_attributes(line, cookie);
                response.headers.add("Set-Cookie", std::move(line));
            } else if (!signer) {
                core::warning("the session was changed but no secret key is set, so no session cookie was sent");
            } else {
                // The data the sliding expiry made of this cookie's last time is signed once.
                Session::Derived* derived = opened.derived && session.shares(opened.derived->data) ? opened.derived.get() : nullptr;
                if (derived && derived->cookie.empty()) derived->cookie = Impl::resign_cookie(signer, *incoming, session.data());
                const std::string value = derived ? derived->cookie
                                          : incoming ? Impl::resign_cookie(signer, *incoming, session.data())
                                                     : Impl::sign_cookie(signer, session.data());
                std::string line;
                line.reserve(cookie.cookie_name.size() + value.size() + 64);
                line.append(cookie.cookie_name).append("=").append(value);
                if (cookie.max_age) line.append("; Max-Age=").append(std::to_string(*cookie.max_age));
                append_cookie_attributes(line, cookie);
                response.headers.add("Set-Cookie", std::move(line));
            }
        }
    } catch (...) {
        core::error_line("Exception while handling " + logged_path(request) + " [" + request.method +
                         "]: " + describe(std::current_exception()));
        response = Response::error(500, kServerError);
    }
    request.session = nullptr;
    request.kept_files = nullptr;
    return response;
}

}  // namespace canvass::web
