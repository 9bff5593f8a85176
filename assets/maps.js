// Map set-up from /api/map-config.
"use strict";
window.maps = window.maps || {};
