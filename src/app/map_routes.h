// GET /api/map-config (which map sources the browser has) and GET /tiles/<name> (the map file,
// read piece by piece through range requests). Map settings are read at every request.
#pragma once
#include <filesystem>
#include "web/app.h"

namespace canvass::app {

web::Handler map_config(std::filesystem::path program_dir);
web::Handler map_tiles(std::filesystem::path program_dir);

}  // namespace canvass::app
