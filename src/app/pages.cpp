#include "app/pages.h"

#include "web/files.h"

namespace canvass::app {
namespace {

// A route's own headers go on the file's answer (200, 206, 304), never on its 404 or 416.
web::Response with_headers(web::Response r, const HeaderList& headers) {
    if (r.status < 400) {
        for (const auto& [name, value] : headers) r.headers.set(name, value);
    }
    return r;
}

}  // namespace

web::Handler send_fixed(std::filesystem::path folder, std::string name, HeaderList headers) {
    return [folder = std::move(folder), name = std::move(name), headers = std::move(headers)](web::Request& req) {
        return with_headers(web::send_file(req, folder, name), headers);
    };
}

web::Handler send_from(std::filesystem::path folder, std::string arg, HeaderList headers) {
    return [folder = std::move(folder), arg = std::move(arg), headers = std::move(headers)](web::Request& req) {
        return with_headers(web::send_file(req, folder, req.view_args.at(arg)), headers);
    };
}

web::Handler send_icon(std::filesystem::path folder) {
    return [folder = std::move(folder)](web::Request& req) {
        std::int64_t n = -1;
        try {
            n = req.int_arg("size");
        } catch (...) {
        }
        if (n != 180 && n != 192 && n != 512) return web::Response::empty(404);
        return web::send_file(req, folder, "icon-" + std::to_string(n) + ".png");
    };
}

}  // namespace canvass::app
