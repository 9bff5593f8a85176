// Client library for the station database.
"use strict";
window.libsql = window.libsql || {};
