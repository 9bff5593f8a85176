// Translations of the interface texts.
"use strict";
window.i18n = window.i18n || { t: (key) => key };
