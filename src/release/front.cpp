/*
 * Builds a small web application whose before-request hook answers everything itself, so it
 * registers no routes. The hook first decides whether the request comes from the station computer,
 * by Host header and peer address together, and passes such a request to the main application. For
 * others it picks the certificate, the setup page or a redirect, the last two using the host the
 * caller named. The main application is held by reference and must outlive the front.
 */
#include "release/front.h"

#include <stdexcept>

#include "core/files.h"
#include "core/text.h"
#include "core/url.h"

namespace canvass::release {

// The markers are found by plain text search, so other percent signs need no doubling. The
// download link must stay equal to the path that front answers with the certificate.
const char* const SETUP_HTML = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Set up this phone</title>
<style>
body{font:16px/1.5 system-ui,sans-serif;max-width:640px;margin:0 auto;padding:18px;color:#1b1b1f}
h1{font-size:22px}h2{font-size:17px;margin-top:26px}
a.btn{display:inline-block;background:#1f3fe0;color:#fff;font-weight:600;text-decoration:none;padding:12px 18px;border-radius:10px;margin:6px 0}
code{background:#eef;padding:1px 6px;border-radius:5px}
.fp{font:13px/1.4 monospace;word-break:break-all;background:#f4f4f6;padding:8px;border-radius:8px}
</style></head><body>
<h1>Set up this phone (one time)</h1>
<p>Tallyvox needs a secure connection to work offline, show your location and install on your home screen. This station makes its own secure connection.
Your phone must trust it once. This does <b>not</b> give anyone access to your phone, and it only covers this Wi-Fi network.</p>
<p><a class="btn" href="/station-ca.crt">1. Download the station certificate</a></p>
<h2>Android</h2>
<ol>
<li>Open Settings, search for <b>CA certificate</b> (under Security &amp; privacy, Encryption &amp; credentials, Install a certificate).</li>
<li>Choose <b>CA certificate</b>, accept the warning, pick the file you downloaded.</li>
<li>Then open <a href="%(https)s">%(https)s</a> in Chrome.</li>
</ol>
<h2>iPhone / iPad (use Safari)</h2>
<ol>
<li>Tap Download above, then <b>Allow</b>.</li>
<li>Settings, <b>Profile Downloaded</b>, Install.</li>
<li>Settings, General, About, <b>Certificate Trust Settings</b>: switch <b>on</b> for this certificate.</li>
<li>Open <a href="%(https)s">%(https)s</a> in Safari.</li>
</ol>
<h2>Check it is the right certificate</h2>
<p>The fingerprint shown on the station computer (<code>station status</code>) must match:</p>
<div class="fp">%(fp)s</div>
<p>If the page says "not private" after this, the station computer's address changed. Ask the officer to restart the app and open this page again.</p>
</body></html>
)html";

namespace {

// The search goes on behind the inserted value, so a value that contains the marker is not
// replaced again. `marker` must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& marker, const std::string& value) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

bool loopback_peer(std::string peer) {
    if (peer.starts_with("::ffff:")) peer.erase(0, 7);  // an IPv4 peer on a dual-stack socket
    return core::is_loopback_host(peer);
}

// Compares exactly, so it relies on front_host having removed port and brackets: "[::1]:8080"
// arrives as "::1".
bool names_this_computer(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The path and query the client asked for, as it sent them. A target in absolute form
// ("http://192.168.1.20:8080/walklists?x=1", as HTTP/1.1 allows) gives its part after the
// authority; one that is no path at all ("*") gives "/".
std::string sent_target(const web::Request& r) {
    if (r.target.empty()) return r.path.starts_with('/') ? r.path : "/";
    if (r.target.starts_with('/')) return r.target;
    // A fragment is cut off, and a rest without a path gets a slash: "?x=1" becomes "/?x=1".
    if (auto parts = core::split_url(r.target); parts && parts->has_authority && !parts->scheme.empty()) {
        const std::string rest = parts->rest.substr(0, parts->rest.find('#'));
        return rest.starts_with('/') ? rest : "/" + rest;
    }
    return "/";
}

}  // namespace

std::string front_host(const std::string& host_header) {
    if (host_header.empty()) return {};
    // The leading "//" makes the text read as an authority, not as a path or scheme.
    if (auto parts = core::split_url("//" + host_header)) return parts->host;
    // Not an authority (an unbalanced bracket): the text before its last ":", brackets trimmed.
    std::string host = host_header.substr(0, host_header.rfind(':'));
    // "[::1:8080" was cut to "[::1" above and becomes "::1" here.
    const auto b = host.find_first_not_of("[]");
    return b == std::string::npos ? std::string() : host.substr(b, host.find_last_not_of("[]") - b + 1);
}

std::string https_address(const std::string& host, int https_port) {
    const bool v6 = host.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(https_port) + "/";
}

std::unique_ptr<web::App> front(web::App& app, int https_port, const std::filesystem::path& ca_der_path,
                                const std::string& fp) {
    auto der = core::read_file(ca_der_path);
    if (!der) throw std::runtime_error("Could not read " + ca_der_path.string() + ".");
    web::AppSettings settings;
    settings.max_body_bytes = app.settings().max_body_bytes;
    auto out = std::make_unique<web::App>("phone-front", settings);
    // Both tests are needed. The Host header is whatever the caller wrote, so a phone sending
    // "localhost" is held back by its peer address.
    auto is_local = [](const web::Request& r) {
        return names_this_computer(front_host(r.header("Host").value_or(""))) && loopback_peer(r.peer_addr);
    };
    // The certificate is moved into the hook, so a ca.der.crt rewritten later is served only by a
    // newly built front.
    out->before_request([&app, is_local, https_port, fp, cert = std::move(*der)](web::Request& r) -> std::optional<web::Response> {
        if (is_local(r)) return app.handle(r);
        if (r.path == "/station-ca.crt") {
            web::Response resp;
            resp.headers.add("Content-Type", "application/x-x509-ca-cert");
            resp.headers.add("Content-Disposition", "attachment; filename=\"tallyvox-station.crt\"");
            resp.headers.add("Content-Length", std::to_string(cert.size()));
            resp.body = cert;
            return resp;
        }
        const std::string https = https_address(front_host(r.header("Host").value_or("")), https_port);
        if (r.path == "/phone-setup" || r.path == "/setup") {
            // The fingerprint first: it holds no marker, while a Host header may.
            std::string page = replace_all(SETUP_HTML, "%(fp)s", core::html_escape(fp));
            // The host comes from the request, so it is escaped before it enters the links.
            page = replace_all(std::move(page), "%(https)s", core::html_escape(https));
            web::Response resp;
            resp.headers.add("Content-Type", "text/html; charset=utf-8");
            resp.headers.add("Content-Length", std::to_string(page.size()));
            resp.body = std::move(page);
            return resp;
        }
        web::Response resp;
        resp.status = 301;
        resp.headers.add("Location", https.substr(0, https.size() - 1) + sent_target(r));
        resp.headers.add("Content-Length", "0");
        return resp;
    });
    // A request the transport refused before any hook (a body over the budget) is the
    // application's to answer when it comes from the computer itself.
    out->errorhandler<web::HttpError>([&app, is_local](web::Request& r, const web::HttpError&) -> std::optional<web::Response> {
        if (is_local(r)) return app.handle(r);
        return std::nullopt;
    });
    return out;
}

}  // namespace canvass::release
