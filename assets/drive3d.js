// Perspective view for driving between turfs.
"use strict";
window.drive3d = window.drive3d || {};
