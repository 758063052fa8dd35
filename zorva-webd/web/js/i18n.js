// I18N: the catalogues of /locales, text lookup with placeholders, and the
// translation of the static markup (data-i18n attributes).
"use strict";

// English texts for keys the catalogues do not hold yet.
const UI_FALLBACK_EN = {
  "nav.start": "Start",
  "nav.contacts": "Contacts",
  "page.send_title": "Send",
  "page.receive_title": "Receive",
  "request.title": "Requests",
  "cloud.title": "Cloud",
  "nav.storage": "Storages",
  "nav.activity": "Activity",
  "speedtest.title": "Speed test",
  "settings.title": "Settings",
  "web.lang_title": "Language",
  "web.err_unauthorized": "This page is not authorized any more; open the address zorvad printed.",
  "account.profile_locked": "Your profile is locked until the server hands back its key.",
  "tabs.lan": "LAN",
};

const LANG_KEY = "zorva-lang";

// Replaces every "{name}" whose name is in `params`; other braces stay.
function formatText(text, params) {
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
}

// The active catalogue, then English, then the built-in fallbacks, then the key.
function lookupText(key, active, english, fallback) {
  for (const table of [active, english, fallback]) {
    if (table && Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  }
  return key;
}

// "auto" (or nothing) follows the browser's primary language subtag when the
// manifest has it, else English; an explicit code is kept when it is offered.
function chooseLanguage(pref, browserLanguage, codes) {
  if (pref && pref !== "auto" && codes.includes(pref)) return pref;
  const primary = String(browserLanguage || "").toLowerCase().split("-")[0];
  return codes.includes(primary) ? primary : "en";
}

const I18N = {
  manifest: [],
  code: "en",
  active: {},
  english: {},

  t(key, params) {
    return formatText(lookupText(key, this.active, this.english, UI_FALLBACK_EN), params);
  },

  preference() {
    try {
      return localStorage.getItem(LANG_KEY) || "auto";
    } catch (e) {
      return "auto";
    }
  },

  async fetchJson(path, fallback) {
    try {
      const res = await fetch(path, { credentials: "same-origin" });
      return res.ok ? await res.json() : fallback;
    } catch (e) {
      return fallback;
    }
  },

  async load() {
    const manifest = await this.fetchJson("/locales/index.json", []);
    this.manifest = Array.isArray(manifest) ? manifest : [];
    this.english = await this.fetchJson("/locales/en.json", {});
    await this.use(this.preference());
  },

  // Loads the language `pref` stands for and translates the page.
  async use(pref) {
    const codes = this.manifest.map((m) => m.code);
    this.code = chooseLanguage(pref, navigator.language, codes);
    this.active = this.code === "en" ? this.english : await this.fetchJson("/locales/" + this.code + ".json", {});
    this.apply(document);
  },

  apply(root) {
    document.documentElement.lang = this.code;
    const attrs = [
      ["data-i18n", (el, s) => { el.textContent = s; }],
      // Catalogue texts only: markup that a catalogue carries on purpose.
      ["data-i18n-html", (el, s) => { el.innerHTML = s; }],
      ["data-i18n-placeholder", (el, s) => { el.placeholder = s; }],
      ["data-i18n-title", (el, s) => { el.title = s; }],
      ["data-i18n-aria-label", (el, s) => { el.setAttribute("aria-label", s); }],
    ];
    for (const [attr, set] of attrs) {
      for (const el of root.querySelectorAll("[" + attr + "]")) set(el, this.t(el.getAttribute(attr)));
    }
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { formatText, lookupText, chooseLanguage, UI_FALLBACK_EN };
}
