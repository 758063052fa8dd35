// SETTINGS: the shared settings record as the daemon serves it. Nothing is
// written before the first load succeeded, and nothing while the profile is
// locked (423): the page then shows defaults, the locked notice and the
// offer to start the profile over.
"use strict";

// The value a settings control stands for, in the key's JSON type.
function controlValue(el) {
  if (el.type === "checkbox") return el.checked;
  if (el.type === "number") {
    const n = Number(el.value);
    return el.value === "" || !Number.isFinite(n) ? null : n;
  }
  return el.value;
}

// The default a control declares: data-default, read in the control's type.
function controlDefault(el) {
  const d = el.getAttribute("data-default");
  if (el.type === "checkbox") return d === "true";
  if (el.type === "number") return d === null ? null : Number(d);
  return d === null ? "" : d;
}

const SETTINGS = {
  values: {},
  loaded: false,
  locked: false,

  async load() {
    try {
      const v = await API.get("/api/settings");
      this.values = v && typeof v === "object" ? v : {};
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

  // Seeds every control with a data-setting key and saves its changes.
  bind(root) {
    for (const el of root.querySelectorAll("[data-setting]")) {
      const key = el.getAttribute("data-setting");
      const value = this.get(key, controlDefault(el));
      if (el.type === "checkbox") el.checked = !!value;
      else el.value = value === null ? "" : String(value);
      el.addEventListener("change", () => {
        const v = controlValue(el);
        if (v !== null) this.save({ [key]: v });
      });
    }
  },

  wireReset() {
    document.getElementById("profile-reset").addEventListener("click", async () => {
      const ok = await SHELL.confirm("account.reset_profile_title", "account.reset_profile_body", "account.reset_profile_confirm");
      if (!ok) return;
      try {
        await API.post("/api/profile/reset", {});
        location.reload();
      } catch (e) {
        SHELL.error(e.message);
      }
    });
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { controlValue, controlDefault };
}
