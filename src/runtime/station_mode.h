// The station-mode switch: the phone page's /api/* calls are answered from the polling-station
// databases when FIELD_API, trimmed and lower-cased, is "v2". Read from the environment at
// every call, so that each request decides afresh.
#pragma once

namespace canvass::runtime {

bool station_mode_enabled();

}  // namespace canvass::runtime
