// SHARES: the share links of cloud files (create, list, revoke).
// REQUESTS: the upload portals (create, switch, duplicate, delete) and the
// packages that senders delivered through them, with the poll that tells of
// new ones.
"use strict";

const SHARE_EXPIRY_SECS = { never: 0, "1h": 3600, "24h": 86400, "7d": 604800, "30d": 2592000 };
const RQ_SINCE_KEY = "zorva-rq-since:";
const GIB = 1073741824;

// The share body from the form: limits of 0 and blank texts mean none.
function shareBody(path, isDir, f) {
  const n = Math.floor(Number(String(f.maxDownloads || "").trim()));
  return {
    path, dir: !!isDir,
    password: f.password ? f.password : null,
    expiresSecs: SHARE_EXPIRY_SECS[f.expiry] || null,
    maxDownloads: Number.isFinite(n) && n > 0 ? n : null,
    name: String(f.name || "").trim() || null,
    message: String(f.message || "").trim() || null,
  };
}

// A share's state as [catalogue key, params].
function shareState(s, nowSec) {
  if (s.revoked) return ["cloud.revoked"];
  if (s.expiresAt && s.expiresAt <= nowSec) return ["cloud.share_expired"];
  if (s.maxDownloads) return ["cloud.share_downloads_max", { n: s.downloads || 0, max: s.maxDownloads }];
  return ["cloud.share_downloads", { n: s.downloads || 0 }];
}

// Gigabytes typed in a field as bytes: blank is the default (0), else a
// positive number; null for anything else.
function gigabytes(text) {
  const t = String(text || "").trim();
  if (!t) return 0;
  const n = Number(t.replace(",", "."));
  return Number.isFinite(n) && n > 0 ? Math.round(n * GIB) : null;
}

// One step of the packages poll: the next cursor and the packages to
// announce. The first poll (no cursor) only learns the cursor; a reply
// without a finite `now` leaves it as it was.
function packagesPoll(cursor, reply, announced) {
  const now = reply && Number(reply.now);
  if (!reply || reply.ok === false || !Number.isFinite(now)) return { cursor, fresh: [] };
  if (cursor === null) return { cursor: now, fresh: [] };
  const fresh = (reply.packages || []).filter((p) => p.status === "complete" && !announced.has(p.id));
  return { cursor: now, fresh };
}

const SHARES = {
  shares: [],
  showRevoked: false,
  el(id) { return document.getElementById(id); },

  wire() {
    this.el("sh-create").addEventListener("click", () => this.submit());
    this.el("sh-cancel").addEventListener("click", () => { this.el("share-modal").hidden = true; });
    this.el("sh-copy").addEventListener("click", () => this.copy(this.el("sh-url").value));
    this.el("sh-show-revoked").addEventListener("change", (e) => { this.showRevoked = e.target.checked; this.render(); });
    I18N.onChange(() => this.render());
  },

  async load() {
    try {
      const reply = await API.get("/api/cloud/shares");
      this.shares = reply.shares || [];
    } catch (e) {
      this.shares = [];
    }
    this.render();
  },

  create(path, name) {
    this.target = { path, isDir: !!(CLOUD.entries.find((e) => e.name === name) || {}).isDir };
    I18N.set(this.el("sh-title"), "cloud.share_title", { name });
    for (const id of ["sh-password", "sh-max", "sh-name", "sh-message"]) this.el(id).value = "";
    this.el("sh-expiry").value = "7d";
    this.el("sh-result").hidden = true;
    this.el("sh-error").hidden = true;
    this.el("sh-create").hidden = false;
    this.el("share-modal").hidden = false;
    this.el("sh-password").focus();
  },

  async submit() {
    const body = shareBody(this.target.path, this.target.isDir, {
      password: this.el("sh-password").value, expiry: this.el("sh-expiry").value, maxDownloads: this.el("sh-max").value,
      name: this.el("sh-name").value, message: this.el("sh-message").value,
    });
    let reply;
    try {
      reply = await API.post("/api/cloud/share", body);
    } catch (e) {
      showErrorText(this.el("sh-error"), e.message, e.i18n);
      return;
    }
    this.el("sh-url").value = reply.url;
    this.el("sh-result").hidden = false;
    this.el("sh-create").hidden = true;
    this.load();
  },

  async copy(text) {
    try {
      await navigator.clipboard.writeText(text);
      CONTACTS.notify("request.link_copied");
    } catch (e) {
      // Without a clipboard the link stays selectable on screen.
    }
  },

  async revoke(s) {
    const ok = await SHELL.confirm("cloud.share_revoke", "cloud.share_revoke", "cloud.share_revoke");
    if (!ok) return;
    try {
      await API.post("/api/cloud/share-revoke", { token: s.token });
      CLOUD.note("cloud.share_revoked");
    } catch (e) {
      CLOUD.note(null, e, true);
    }
    this.load();
  },

  render() {
    const now = Math.floor(Date.now() / 1000);
    const shown = this.shares.filter((s) => this.showRevoked || !s.revoked);
    I18N.set(this.el("sh-list-title"), "cloud.shared_links_count", { n: this.shares.filter((s) => !s.revoked).length });
    this.el("sh-none").hidden = shown.length > 0;
    this.el("sh-list").replaceChildren(...shown.map((s) => {
      const [key, params] = shareState(s, now);
      return h("tr", { "data-token": s.token, "data-revoked": s.revoked ? "true" : "false" },
        h("td", {}, h("span", { class: "file-name", text: s.displayName || s.name || s.path }),
          s.message ? h("div", { class: "muted small sh-message", text: s.message }) : null),
        h("td", { i18n: [s.hasPassword ? "cloud.access_password" : "cloud.access_anyone"] }),
        h("td", { i18n: [key, params] }),
        h("td", { text: s.expiresAt ? formatWhen(s.expiresAt * 1000) : I18N.t("cloud.expiry_never") }),
        h("td", { class: "st3-actions" },
          h("button", { type: "button", class: "btn small sh-copy", i18n: ["cloud.copy"], onclick: () => this.copy(s.url) }),
          s.revoked ? null : h("button", { type: "button", class: "btn small sh-revoke", i18n: ["cloud.share_revoke"], onclick: () => this.revoke(s) })));
    }));
  },
};

const REQUESTS = {
  portals: [],
  packages: [],
  now: 0,
  tab: "portals",
  pollMs: 30000,
  pollTimer: null,
  announced: new Set(),
  fresh: 0,
  el(id) { return document.getElementById(id); },

  wire() {
    this.wait = new ServerWait(this.el("rq-wait"), () => this.load());
    SHELL.onShow("requests", () => this.load());
    I18N.onChange(() => this.render());
    this.el("rq-tab-portals").addEventListener("click", () => this.showTab("portals"));
    this.el("rq-tab-packages").addEventListener("click", () => this.showTab("packages"));
    this.el("rq-new").addEventListener("click", () => this.openForm());
    this.el("rq-refresh").addEventListener("click", () => this.load());
    this.el("rq-form-cancel").addEventListener("click", () => { this.el("rq-form").hidden = true; });
    this.el("rq-form-save").addEventListener("click", () => this.create());
    this.el("rq-signin").addEventListener("click", () => ACCOUNT.signIn());
    this.schedulePoll(0);
  },

  signedIn() { return !!(ACCOUNT.who && ACCOUNT.who.signedIn); },

  // The poll cursor of this account in the browser's storage.
  sinceKey() { return RQ_SINCE_KEY + ((ACCOUNT.who && ACCOUNT.who.subject) || "anon"); },
  cursor() {
    try {
      const v = localStorage.getItem(this.sinceKey());
      return v === null ? null : Number(v);
    } catch (e) {
      return null;
    }
  },

  schedulePoll(ms) {
    clearTimeout(this.pollTimer);
    this.pollTimer = setTimeout(() => this.poll(), ms);
  },

  // Asks for what changed since the cursor and tells of newly delivered
  // packages.
  async poll() {
    if (!ACCOUNT.seen) await ACCOUNT.refresh();
    if (this.signedIn()) {
      const before = this.cursor();
      let reply = null;
      try {
        reply = await API.get("/api/cloud/portals/packages?since=" + (before === null ? 0 : before));
      } catch (e) {
        reply = null;
      }
      const step = packagesPoll(before, reply, this.announced);
      if (step.cursor !== before) {
        try { localStorage.setItem(this.sinceKey(), String(step.cursor)); } catch (e) {}
      }
      const units = TRANSFER_VIEW.units().storage;
      for (const p of step.fresh) {
        this.announced.add(p.id);
        this.fresh += 1;
        CONTACTS.notify("request.notif_title", { sender: p.sender || p.senderName || I18N.t("request.pkg_anonymous") }, null,
          ["request.notif_body", { n: p.files || 0, size: formatSize(p.bytes || 0, units) }]);
      }
      if (step.fresh.length && SHELL.current === "requests") this.loadPackages();
      this.renderTabs();
    }
    this.schedulePoll(this.pollMs);
  },

  showTab(tab) {
    this.tab = tab;
    if (tab === "packages") this.fresh = 0;
    this.render();
  },

  async load() {
    if (!ACCOUNT.seen) await ACCOUNT.refresh();
    this.el("rq-gate").hidden = this.signedIn();
    this.el("rq-main").hidden = !this.signedIn();
    if (!this.signedIn()) return;
    await Promise.all([this.loadPortals(), this.loadPackages()]);
  },

  // The portal list; while it runs the page says whom it waits for, and a
  // failure stays with Retry until a listing answers.
  async loadPortals() {
    this.wait.start((await daemonDefaults()).cloudServer || "");
    try {
      const reply = await API.get("/api/cloud/portals");
      this.portals = reply.portals || [];
      this.now = reply.now || 0;
      this.wait.done();
    } catch (e) {
      this.wait.fail(e.message, e.i18n);
    }
    this.render();
  },

  async loadPackages() {
    try {
      const reply = await API.get("/api/cloud/portals/packages?since=0");
      this.packages = reply.packages || [];
      for (const p of this.packages) if (p.status === "complete") this.announced.add(p.id);
    } catch (e) {
      this.note(null, e, true);
    }
    this.render();
  },

  note(key, params, isError) {
    const line = this.el("rq-note");
    line.className = isError ? "error-text" : "ok-text";
    if (key) I18N.set(line, key, params);
    else if (params instanceof Error) showErrorText(line, params.message, params.i18n);
    else showErrorText(line, params);
    line.hidden = false;
  },

  openForm() {
    for (const id of ["rq-name", "rq-dest", "rq-message", "rq-password", "rq-max", "rq-daily", "rq-recipients"]) this.el(id).value = "";
    this.el("rq-require-email").checked = false;
    this.el("rq-expiry").value = "never";
    this.el("rq-form-error").hidden = true;
    this.el("rq-form").hidden = false;
    this.el("rq-name").focus();
  },

  formError(key, params) {
    const line = this.el("rq-form-error");
    I18N.set(line, key, params);
    line.hidden = false;
  },

  async create() {
    const name = this.el("rq-name").value.trim();
    if (!name) return this.formError("request.name_required");
    const maxPackageBytes = gigabytes(this.el("rq-max").value);
    const maxDailyBytes = gigabytes(this.el("rq-daily").value);
    if (maxPackageBytes === null || maxDailyBytes === null) return this.formError("request.number_error");
    const expiry = { never: 0, "7d": 604800, "30d": 2592000, "90d": 7776000 }[this.el("rq-expiry").value] || 0;
    const body = {
      name, destPath: this.el("rq-dest").value.trim() || null, message: this.el("rq-message").value.trim() || null,
      requireEmail: this.el("rq-require-email").checked, password: this.el("rq-password").value || null,
      maxPackageBytes: maxPackageBytes || null, maxDailyBytes: maxDailyBytes || null,
      notifyEmails: this.el("rq-recipients").value.trim() || null, expiresSecs: expiry || null,
    };
    let reply;
    try {
      reply = await API.post("/api/cloud/portals/create", body);
    } catch (e) {
      showErrorText(this.el("rq-form-error"), e.message, e.i18n);
      return;
    }
    this.el("rq-form").hidden = true;
    this.note("request.created", { url: reply.url });
    await this.loadPortals();
  },

  async act(path, body, okKey) {
    try {
      await API.post(path, body);
      if (okKey) this.note(okKey);
    } catch (e) {
      this.note(null, e, true);
    }
    await this.loadPortals();
  },

  async remove(p) {
    const ok = await SHELL.confirm("request.delete_title", "request.delete_body", "common.delete", { name: p.name });
    if (!ok) return;
    await this.act("/api/cloud/portals/delete", { token: p.token }, "request.deleted_msg");
  },

  async removePackage(p) {
    const ok = await SHELL.confirm("request.pkg_delete_title", "request.pkg_delete_body", "common.delete", { name: p.packageName || p.id });
    if (!ok) return;
    try {
      await API.post("/api/cloud/portals/package-delete", { id: p.id, path: p.path || "" });
      this.note("request.pkg_deleted");
    } catch (e) {
      this.note(null, e, true);
    }
    await this.loadPackages();
  },

  renderTabs() {
    const tab = this.el("rq-tab-packages");
    if (this.fresh > 0) I18N.set(tab, "request.tab_packages_new", { n: this.fresh });
    else I18N.set(tab, "request.tab_packages");
  },

  render() {
    this.renderTabs();
    this.el("rq-tab-portals").setAttribute("aria-selected", String(this.tab === "portals"));
    this.el("rq-tab-packages").setAttribute("aria-selected", String(this.tab === "packages"));
    this.el("rq-portals").hidden = this.tab !== "portals";
    this.el("rq-packages").hidden = this.tab !== "packages";
    this.el("rq-empty").hidden = this.portals.length > 0;
    const btn = (key, cls, fn) => h("button", { type: "button", class: "btn small " + cls, i18n: [key], onclick: fn });
    this.el("rq-portal-list").replaceChildren(...this.portals.filter((p) => !p.revoked).map((p) => {
      const state = !p.enabled ? "request.disabled" : p.open ? null : "request.expired";
      return h("tr", { "data-token": p.token, "data-open": p.open ? "true" : "false" },
        h("td", {}, h("strong", { class: "file-name", text: p.name }), state ? h("span", { class: "muted small", i18n: [state] }) : null,
          p.message ? h("div", { class: "muted small", text: p.message }) : null),
        h("td", { text: p.createdAt ? formatWhen(p.createdAt * 1000) : "" }),
        h("td", { text: p.expiresAt ? formatWhen(p.expiresAt * 1000) : I18N.t("cloud.expiry_never") }),
        h("td", { class: "file-name", text: p.destPath || "" }),
        h("td", { text: String(p.packages || 0) }),
        h("td", { class: "st3-actions" },
          btn("request.copy_link", "rq-copy", () => SHARES.copy(p.url)),
          h("a", { class: "btn small rq-open", href: p.url, target: "_blank", rel: "noopener noreferrer", i18n: ["request.open_page"] }),
          btn(p.enabled ? "request.disable" : "request.enable", "rq-enable", () =>
            this.act("/api/cloud/portals/enable", { token: p.token, enabled: !p.enabled }, p.enabled ? "request.disabled_msg" : "request.enabled_msg")),
          btn("request.duplicate", "rq-duplicate", () => this.act("/api/cloud/portals/duplicate", { token: p.token })),
          btn("common.delete", "rq-delete", () => this.remove(p))));
    }));
    const units = TRANSFER_VIEW.units().storage;
    this.el("rq-pkg-none").hidden = this.packages.length > 0;
    this.el("rq-pkg-list").replaceChildren(...this.packages.map((p) => {
      const status = { uploading: "request.pkg_status_uploading", complete: "request.pkg_status_complete" }[p.status] || "request.pkg_status_abandoned";
      return h("tr", { "data-id": p.id },
        h("td", {}, h("span", p.sender || p.senderName ? { text: p.sender || p.senderName } : { i18n: ["request.pkg_anonymous"] }),
          p.senderEmail ? h("div", { class: "muted small", text: p.senderEmail }) : null),
        h("td", {}, h("span", p.packageName ? { text: p.packageName } : { i18n: ["request.untitled"] }),
          h("div", { class: "muted small", i18n: ["request.pkg_via", { portal: p.portalName || "" }] }),
          p.message ? h("div", { class: "muted small", text: p.message }) : null),
        h("td", { i18n: [status] }),
        h("td", { text: formatWhen((p.completedAt || p.createdAt) * 1000) }),
        h("td", { text: String(p.files || 0) }),
        h("td", { text: formatSize(p.bytes || 0, units) }),
        h("td", { class: "st3-actions" },
          p.path ? btn("request.pkg_open", "rq-pkg-open", () => { SHELL.go("cloud"); CLOUD.open(p.path); }) : null,
          btn("common.delete", "rq-pkg-delete", () => this.removePackage(p))));
    }));
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { shareBody, shareState, gigabytes, packagesPoll };
}
