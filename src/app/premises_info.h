// GET /api/premises/info: whether this is a premises station, the name of its polling station,
// the canvassers' address and the update state, from link.json and update.json of the data
// folder. Both files and the settings are read afresh at every request.
#pragma once
#include <filesystem>
#include "web/app.h"

namespace canvass::app {

web::Handler premises_info(std::filesystem::path program_dir);

}  // namespace canvass::app
