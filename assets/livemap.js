// Live positions of canvassers on the map.
"use strict";
window.liveMap = window.liveMap || {};
