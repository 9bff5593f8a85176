// Identity of this copy of the application, sent as X-Install-Id.
"use strict";
window.installId = window.installId || null;
