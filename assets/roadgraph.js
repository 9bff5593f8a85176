// Offline road graph for walking routes.
"use strict";
window.roadGraph = window.roadGraph || {};
