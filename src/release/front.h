// The phone front of the plain port: the station computer itself reaches the application
// unchanged; every other caller (a phone on the Wi-Fi) gets the authority certificate, the
// phone-setup page or a permanent redirect to the same host on the HTTPS port.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "web/app.h"

namespace canvass::release {

// The setup page, with "%(https)s" four times and "%(fp)s" once.
extern const char* const SETUP_HTML;

// The host a Host header names, read as an authority: lower case, without user information,
// port or brackets ("[::1]:8080" is "::1"); "" without a header.
std::string front_host(const std::string& host_header);
// "https://<host>:<port>/", an IPv6 address in brackets.
std::string https_address(const std::string& host, int https_port);

// The front as an application of its own. A request whose Host names localhost, 127.0.0.1 or
// ::1 and that comes from a loopback peer is handed to `app.handle` unchanged (its session,
// hooks and body limit apply); any other gets one of the three answers. Reads the certificate
// at `ca_der_path` now; throws std::runtime_error when it cannot.
std::unique_ptr<web::App> front(web::App& app, int https_port, const std::filesystem::path& ca_der_path,
                                const std::string& fp);

}  // namespace canvass::release
