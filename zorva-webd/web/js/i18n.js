// I18N: the catalogues of /locales, text lookup with placeholders, and the
// translation of the static markup (data-i18n attributes).
"use strict";

// English texts for keys the catalogues do not hold yet.
const UI_FALLBACK_EN = {
  "web.file_queued": "queued",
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

  // Whether some table holds a text for `key`.
  has(key) {
    return lookupText(key, this.active, this.english, UI_FALLBACK_EN) !== key;
  },

  // A value of `params` may be a text of the catalogue itself,
  // `{ i18n: [key, params] }`, put into words with the outer one.
  t(key, params) {
    return formatText(lookupText(key, this.active, this.english, UI_FALLBACK_EN), this.valuesOf(params));
  },

  valuesOf(params) {
    if (!params || typeof params !== "object") return params;
    const out = {};
    for (const [name, v] of Object.entries(params))
      out[name] = v && typeof v === "object" && Array.isArray(v.i18n) ? this.t(v.i18n[0], v.i18n[1]) : v;
    return out;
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
    // Sizes, rates and times in this language's units and decimal mark.
    if (typeof useNumberWords === "function") useNumberWords((k) => this.t(k));
    this.apply(document);
    for (const fn of this.listeners) {
      try { fn(); } catch (e) { console.warn("i18n:", e.message); }
    }
  },

  listeners: [],

  // Calls `fn` after every change of language.
  onChange(fn) { this.listeners.push(fn); },

  // Gives `el` the text of `key` with `params`, and keeps both on the element
  // so that a change of language translates it again. Parameters are plain
  // text (file names, errors): the text goes in as textContent only.
  set(el, key, params) {
    el.setAttribute("data-i18n", key);
    if (params) el.setAttribute("data-i18n-args", JSON.stringify(params));
    else el.removeAttribute("data-i18n-args");
    el.textContent = this.t(key, params);
    return el;
  },

  // The parameters kept on an element, or undefined.
  argsOf(el) {
    const raw = el.getAttribute("data-i18n-args");
    if (!raw) return undefined;
    try { return JSON.parse(raw); } catch (e) { return undefined; }
  },

  apply(root) {
    document.documentElement.lang = this.code;
    const attrs = [
      ["data-i18n", (el, s) => { el.textContent = s; }, true],
      // Catalogue texts only: markup that a catalogue carries on purpose.
      ["data-i18n-html", (el, s) => { el.innerHTML = s; }],
      ["data-i18n-placeholder", (el, s) => { el.placeholder = s; }],
      ["data-i18n-title", (el, s) => { el.title = s; }],
      ["data-i18n-aria-label", (el, s) => { el.setAttribute("aria-label", s); }],
    ];
    for (const [attr, set, withArgs] of attrs) {
      for (const el of root.querySelectorAll("[" + attr + "]"))
        set(el, this.t(el.getAttribute(attr), withArgs ? this.argsOf(el) : undefined));
    }
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { formatText, lookupText, chooseLanguage, UI_FALLBACK_EN };
}
