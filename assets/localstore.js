// Offline store of the shift on the phone.
"use strict";
window.localStore = window.localStore || {};
