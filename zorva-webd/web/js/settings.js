// SETTINGS: the shared settings record as the daemon serves it. Nothing is
// written before the first load succeeded, and nothing while the profile is
// locked (423).
"use strict";

const SETTINGS = {
  values: {},
  loaded: false,
  locked: false,

  async load() {
    try {
      this.values = (await API.get("/api/settings")) || {};
      this.loaded = true;
    } catch (e) {
      if (e.status === 423) {
        this.locked = true;
        document.getElementById("profile-locked").hidden = false;
      } else {
        console.warn("settings:", e.message);
      }
    }
  },

  // A value, or `fallback` when it is missing or null.
  get(key, fallback) {
    const v = this.values[key];
    return v === undefined || v === null ? fallback : v;
  },

  // Posts only the changed keys; the outcome is not waited for.
  save(patch) {
    if (!this.loaded || this.locked) return;
    Object.assign(this.values, patch);
    API.post("/api/settings", patch).catch((e) => console.warn("settings:", e.message));
  },
};
