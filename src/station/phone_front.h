// The seam for the HTTPS front that serves phones on the station's Wi-Fi. A front, once
// started, runs its own HTTPS server beside the plain port and gives the application that the
// plain port is to serve: it must pass on only requests that name the computer itself
// (localhost, 127.0.0.1, ::1) from a loopback peer, and send every other device to the
// phone-setup page, the authority certificate or HTTPS (station/https_front.h builds it).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "web/app.h"

namespace canvass::station {

struct PhoneFrontConfig {
    web::App* app = nullptr;
    std::string data_dir;
    std::string host;   // the plain port's listen address
    int port = 0;       // the plain port
    int https_port = 0;
    std::function<void(const std::string&)> say;
    int threads = 8;
};

class PhoneFront {
public:
    virtual ~PhoneFront() = default;  // stops its servers and joins them
    // Starts the HTTPS server and its certificate watcher; returns the front for the plain port.
    // Throws with a sentence when it cannot (port taken, certificates, no HTTPS server).
    virtual web::App& start(const PhoneFrontConfig& config) = 0;
    virtual std::vector<std::string> urls() const = 0;
    virtual std::vector<std::string> ips() const = 0;
};

}  // namespace canvass::station
