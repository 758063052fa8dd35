// SETTINGS: the shared settings record as the daemon serves it. Nothing is
// written before the first load succeeded, and nothing while the profile is
// locked (423): the page then shows defaults and the locked notice with
// Retry, and the offer to start the profile over only when the server said
// the profile's key is gone or gave one that does not open it. Once the daemon holds the key (its own retry or
// this Retry), the page loads again.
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
  looking: false,
  retrying: false,
  keyServer: null,
  resetServer: null,
  lockedPollMs: 1000,
  lookAgain: false,

  async load() {
    try {
      const v = await API.get("/api/settings");
      this.values = v && typeof v === "object" ? v : {};
      this.loaded = true;
    } catch (e) {
      if (e.status === 423) {
        this.locked = true;
        this.showLocked(!!(e.body && e.body.keyGone), e.body);
        this.followLocked();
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

  // Posts only the changed keys. A refused change leaves the values as they
  // were, and its reason goes to the line `[data-refused-for=<key>]` of
  // `root` where the page has one (cleared by the next change taken).
  save(patch, root) {
    if (!this.loaded || this.locked) return;
    const before = {};
    for (const k of Object.keys(patch)) before[k] = this.values[k];
    Object.assign(this.values, patch);
    const lines = Object.keys(patch)
      .map((k) => root && root.querySelector('[data-refused-for="' + k + '"]'))
      .filter(Boolean);
    API.post("/api/settings", patch).then(() => {
      for (const line of lines) line.hidden = true;
    }, (e) => {
      for (const [k, v] of Object.entries(before)) {
        if (this.values[k] === patch[k]) this.values[k] = v;
      }
      if (!lines.length) {
        console.warn("settings:", e.message);
        return;
      }
      for (const line of lines) {
        line.hidden = false;
        if (e.i18n) I18N.set(line, e.i18n[0], e.i18n[1]);
        else line.textContent = e.message;
      }
    });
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
        if (v !== null) this.save({ [key]: v }, root);
      });
    }
  },

  // The locked notice: its text, the start-over for a key that is gone or
  // does not open the profile (the notice then names the server), and from
  // `key` (the daemon's word on the key requests) whom a request waits for
  // or what the last one ended with.
  showLocked(keyGone, key) {
    if (key && key.keyServer) this.keyServer = key.keyServer;
    const doesNotOpen = !!(key && key.keyDoesNotOpen);
    const text = document.getElementById("profile-locked-text");
    document.getElementById("profile-locked").hidden = false;
    this.resetServer = doesNotOpen ? serverLabel(this.keyServer) : null;
    if (doesNotOpen) I18N.set(text, "account.profile_key_does_not_open", { server: this.resetServer });
    else I18N.set(text, keyGone ? "account.profile_key_gone" : "account.profile_locked");
    document.getElementById("profile-reset").hidden = !keyGone && !doesNotOpen;
    if (!key) return;
    this.showKeyWait(key.asking || null, key.error || null, errorParts(key, (k) => I18N.has(k)));
  },

  // `parts`, the error's catalogue form when it has one (a network failure):
  // said in the page's language, again after a change of it.
  showKeyWait(asking, error, parts) {
    const line = document.getElementById("profile-locked-wait");
    line.hidden = !asking;
    if (asking) I18N.set(line, "common.waiting_for", { server: serverLabel(asking) });
    const fail = document.getElementById("profile-locked-error");
    fail.hidden = !!asking || !error;
    if (!error) fail.replaceChildren();
    else fail.replaceChildren("\u2715 ", parts ? I18N.set(h("span"), parts[0], parts[1]) : error);
  },

  // While locked, the daemon's own key requests are followed: the notice
  // says whom they wait for, and the page reloads once the key came.
  async followLocked() {
    while (this.locked) {
      await new Promise((r) => setTimeout(r, this.lockedPollMs));
      if (document.hidden || this.retrying) continue;
      try {
        await API.get("/api/settings");
        location.reload();
        return;
      } catch (e) {
        if (e.status === 423 && !this.retrying) this.showLocked(!!(e.body && e.body.keyGone), e.body);
      }
    }
  },

  // One look at a time; an event that came during a look asks for one more.
  async reloadIfUnlocked() {
    if (this.looking) {
      this.lookAgain = true;
      return;
    }
    this.looking = true;
    do {
      this.lookAgain = false;
      try {
        await API.get("/api/settings");
        location.reload();
        return;
      } catch (e) {
        if (e.status !== 423) console.warn("settings:", e.message);
      }
    } while (this.lookAgain);
    this.looking = false;
  },

  wireReset() {
    const retry = document.getElementById("profile-retry");
    retry.addEventListener("click", async () => {
      retry.disabled = true;
      this.retrying = true;
      if (this.keyServer) this.showKeyWait(this.keyServer, null);
      try {
        const r = await API.post("/api/profile/unlock", {});
        if (r && r.locked === false) {
          location.reload();
          return;
        }
        this.showLocked(!!(r && r.keyGone), r || {});
      } catch (e) {
        this.showKeyWait(null, null);
        SHELL.error(e.message, e.i18n);
      }
      this.retrying = false;
      retry.disabled = false;
    });
    // The daemon's own retry brought the key: the page reads the profile anew.
    // The "profile" event also comes for the tag fetches a locked profile
    // makes, so the page reloads only once the settings answer unlocked.
    EVENTS.on((ev) => {
      if (this.locked && ev && ev.kind === "Tag" && ev.event === "profile") this.reloadIfUnlocked();
    });
    document.getElementById("profile-reset").addEventListener("click", async () => {
      const ok = this.resetServer
        ? await SHELL.confirm("account.reset_profile_title", "account.reset_profile_body_does_not_open",
          "account.reset_profile_confirm", { server: this.resetServer })
        : await SHELL.confirm("account.reset_profile_title", "account.reset_profile_body", "account.reset_profile_confirm");
      if (!ok) return;
      try {
        await API.post("/api/profile/reset", {});
        location.reload();
      } catch (e) {
        SHELL.error(e.message, e.i18n);
      }
    });
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { controlValue, controlDefault };
}
