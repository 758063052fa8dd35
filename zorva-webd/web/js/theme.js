// THEME: "auto", "light" or "dark", kept in local storage and in the settings.
"use strict";

const THEME_KEY = "zorva-theme";

function resolveTheme(pref, prefersLight) {
  if (pref === "light" || pref === "dark") return pref;
  return prefersLight ? "light" : "dark";
}

// At start the saved `theme` wins, else `dark_mode`, else local storage.
function startTheme(settings, stored) {
  if (settings.theme === "auto" || settings.theme === "light" || settings.theme === "dark") return settings.theme;
  if (typeof settings.dark_mode === "boolean") return settings.dark_mode ? "dark" : "light";
  return stored || "auto";
}

const THEME = {
  pref: "auto",
  media: null,

  lightQuery() {
    return window.matchMedia ? window.matchMedia("(prefers-color-scheme: light)") : null;
  },

  paint() {
    const q = this.lightQuery();
    const resolved = resolveTheme(this.pref, !!(q && q.matches));
    document.documentElement.setAttribute("data-theme", resolved);
    const toggle = document.getElementById("theme-toggle");
    const key = resolved === "dark" ? "web.theme_to_light" : "web.theme_to_dark";
    toggle.setAttribute("data-i18n-title", key);
    toggle.setAttribute("data-i18n-aria-label", key);
    toggle.title = I18N.t(key);
    toggle.setAttribute("aria-label", toggle.title);
    return resolved;
  },

  start() {
    let stored = null;
    try { stored = localStorage.getItem(THEME_KEY); } catch (e) {}
    this.pref = startTheme(SETTINGS.values, stored);
    // The next load's first paint then already follows the saved choice.
    try { localStorage.setItem(THEME_KEY, this.pref); } catch (e) {}
    this.paint();
    const q = this.lightQuery();
    if (q) q.addEventListener("change", () => { if (this.pref === "auto") this.paint(); });
    document.getElementById("theme-toggle").addEventListener("click", () => {
      const current = document.documentElement.getAttribute("data-theme");
      this.choose(current === "dark" ? "light" : "dark");
    });
  },

  choose(pref) {
    this.pref = pref;
    try { localStorage.setItem(THEME_KEY, pref); } catch (e) {}
    const resolved = this.paint();
    const select = document.getElementById("set-theme");
    if (select) select.value = pref;
    SETTINGS.save({ theme: pref, dark_mode: resolved === "dark" });
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { resolveTheme, startTheme };
}
