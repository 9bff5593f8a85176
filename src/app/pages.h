// Handlers that send the phone application's files (pages, scripts, icons, manifest, vendor
// folders) out of the program folder, each with the cache headers that go with it.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include "web/app.h"

namespace canvass::app {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One fixed file of `folder`; `headers` are set (replacing) on a successful answer only.
web::Handler send_fixed(std::filesystem::path folder, std::string name, HeaderList headers = {});
// The file named by the route parameter `arg` inside `folder`. A name that climbs out of the
// folder answers 404.
web::Handler send_from(std::filesystem::path folder, std::string arg, HeaderList headers = {});
// /icon-<size>.png: only 180, 192 and 512 are looked up; any other number, however long, is an
// empty 404; a size that is not a number is the router's own 404.
web::Handler send_icon(std::filesystem::path folder);

}  // namespace canvass::app
