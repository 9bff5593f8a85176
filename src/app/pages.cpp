#include "app/pages.h"

#include <algorithm>

#include "core/files.h"
#include "core/numbers.h"
#include "web/errors.h"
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
    // The name is fixed, so it is joined to the folder once; a name that would leave the folder
    // stays a 404 at every request.
    auto path = core::safe_join(folder, name);
    return [folder = std::move(folder), name = std::move(name), path = std::move(path),
            headers = std::move(headers)](web::Request& req) {
        return with_headers(path ? web::send_file_at(req, *path) : web::send_file(req, folder, name), headers);
    };
}

web::Handler send_from(std::filesystem::path folder, std::string arg, HeaderList headers) {
    return [folder = std::move(folder), arg = std::move(arg), headers = std::move(headers)](web::Request& req) {
        return with_headers(web::send_file(req, folder, req.view_args.at(arg)), headers);
    };
}

web::Handler send_icon(std::filesystem::path folder) {
    return [folder = std::move(folder)](web::Request& req) {
        const std::string& size = req.view_args.at("size");
        if (size.empty() || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw web::HttpError(404, web::NOT_FOUND_MESSAGE);  // what the router answers for no number
        const auto n = core::parse_uint_strict(size);  // nothing beyond 64 bits: not one of the sizes
        if (!n || (*n != 180 && *n != 192 && *n != 512)) return web::Response::empty(404);
        return web::send_file(req, folder, "icon-" + std::to_string(*n) + ".png");
    };
}

}  // namespace canvass::app
