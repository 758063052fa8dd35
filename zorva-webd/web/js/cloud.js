// CLOUD: the signed-in account's cloud storage: its plan and usage, the
// folder browser with uploads (asking before it replaces), downloads into the
// chosen folder (asking how to save beside an existing file), and the cloud
// transfers it runs; share links of its files (SHARES).
"use strict";

// The cloud's words for a transfer row beyond those of the storages.
function cloudTransferText(row) {
  const msg = !row.active && !row.error && !row.cancelled ? row.doneMsg || "" : "";
  let m;
  // A finished transfer's text ends with its mean rate, said in the page's
  // language and units when the daemon gives it as a number.
  if ((m = /^(.*) · ([^·]+\/s)$/.exec(msg))) {
    const [key, params] = cloudTransferText(Object.assign({}, row, { doneMsg: m[1], doneBps: null }));
    const units = typeof TRANSFER_VIEW !== "undefined" ? TRANSFER_VIEW.units().speed : "mbps";
    const speed = row.doneBps > 0 ? formatRate(row.doneBps, units) : m[2];
    return ["cloud.done_speed2", { msg: key ? I18N.t(key, params) : params, speed }];
  }
  if ((m = /^Saved (\d+) file\(s\) from (.*)\/ → (.*)$/.exec(msg))) return ["s3.saved_folder", { n: Number(m[1]), name: m[2], dir: m[3] }];
  if ((m = /^Saved (.*\.zip) \((.*)\) → (.*)$/.exec(msg))) return ["s3.saved", { name: m[1] + " (" + m[2] + ")", dir: m[3] }];
  return storageTransferText(row);
}

// The cloud path of `name` in folder `dir` ("" is the root).
function cloudJoin(dir, name) {
  const base = String(dir || "").replace(/^\/+|\/+$/g, "");
  return base ? base + "/" + name : name;
}

// The parent folder of a cloud path.
function cloudParent(dir) {
  const parts = String(dir || "").split("/").filter(Boolean);
  parts.pop();
  return parts.join("/");
}

// A limit of 0 is no limit.
function capText(limit, units) {
  return Number(limit) > 0 ? [null, formatSize(limit, units)] : ["cloud.unlimited"];
}

const CLOUD = {
  dir: "",
  entries: [],
  status: null,
  table: null,

  el(id) { return document.getElementById(id); },

  wire() {
    this.wait = new ServerWait(this.el("cl-wait"), () => this.load());
    this.table = new TransferTable("/api/cloud", "cl", cloudTransferText, () => {
      this.list();
      this.loadStatus();
    });
    SHELL.onShow("cloud", () => this.load());
    I18N.onChange(() => { if (SHELL.current === "cloud") this.render(); });
    this.el("cl-signin").addEventListener("click", () => ACCOUNT.signIn());
    this.el("cl-up").addEventListener("click", () => this.open(cloudParent(this.dir)));
    this.el("cl-refresh").addEventListener("click", () => this.list());
    this.el("cl-mkdir").addEventListener("click", () => this.mkdir());
    this.el("cl-upload-files").addEventListener("click", () => this.upload(false));
    this.el("cl-upload-folder").addEventListener("click", () => this.upload(true));
    this.el("cl-dest-choose").addEventListener("click", () => this.chooseDest());
    const dest = SETTINGS.get("cloud_dest_dir", "");
    if (dest) this.el("cl-dest").value = dest;
  },

  signedIn() { return !!(ACCOUNT.who && ACCOUNT.who.signedIn); },

  note(key, params, isError) {
    const line = this.el("cl-note");
    line.className = isError ? "error-text" : "ok-text";
    if (key) I18N.set(line, key, params);
    else if (params instanceof Error) showErrorText(line, params.message, params.i18n);
    else showErrorText(line, params);
    line.hidden = false;
  },

  async load() {
    if (!ACCOUNT.seen) await ACCOUNT.refresh();
    this.el("cl-gate").hidden = this.signedIn();
    this.el("cl-main").hidden = !this.signedIn();
    if (!this.signedIn()) return;
    // Whom the listing waits for (the daemon's answer is at hand at once).
    this.server = (await daemonDefaults()).cloudServer || "";
    this.loadStatus();
    await this.list();
    this.pollProgress();
    if (typeof SHARES === "object") SHARES.load();
  },

  async loadStatus() {
    try {
      this.status = await API.get("/api/cloud/status");
    } catch (e) {
      this.status = null;
    }
    this.renderStatus();
  },

  renderStatus() {
    const st = this.status;
    const box = this.el("cl-status");
    box.hidden = !st;
    if (!st) return;
    const units = TRANSFER_VIEW.units().storage;
    const text = ([key, v]) => (key ? I18N.t(key) : v);
    const limits = st.limits || {};
    const usage = st.usage || {};
    const traffic = st.traffic || {};
    I18N.set(this.el("cl-plan"), "cloud.plan_line", { plan: planName(st.plan) });
    I18N.set(this.el("cl-storage"), "cloud.storage_line", { used: formatSize(usage.bytes || 0, units), cap: text(capText(limits.storageBytes, units)) });
    I18N.set(this.el("cl-traffic"), "cloud.traffic_line", {
      month: traffic.month || "", up: formatSize(traffic.ingress || 0, units), up_cap: text(capText(limits.ingressBytes, units)),
      down: formatSize(traffic.egress || 0, units), down_cap: text(capText(limits.egressBytes, units)),
    });
  },

  open(dir) {
    this.dir = dir;
    this.list();
  },

  // The folder's listing; while it runs the page says whom it waits for,
  // and a failure stays with Retry until a listing answers.
  async list() {
    const dir = this.dir;
    this.wait.start(this.server || "");
    try {
      const reply = await API.post("/api/cloud/list", { path: dir });
      if (dir !== this.dir) return;
      this.entries = (reply.entries || []).slice().sort((a, b) => (b.isDir - a.isDir) || a.name.localeCompare(b.name));
      this.listFailed = false;
      this.wait.done();
    } catch (e) {
      if (dir !== this.dir) return;
      this.entries = [];
      this.listFailed = true;
      this.wait.fail(e.message, e.i18n);
    }
    this.render();
  },

  render() {
    this.renderStatus();
    const crumbs = [h("button", { type: "button", class: "link", i18n: ["cloud.root"], onclick: () => this.open("") })];
    let at = "";
    for (const part of this.dir.split("/").filter(Boolean)) {
      at = cloudJoin(at, part);
      const target = at;
      crumbs.push(h("span", { class: "muted", text: " / " }), h("button", { type: "button", class: "link", text: part, onclick: () => this.open(target) }));
    }
    this.el("cl-path").replaceChildren(...crumbs);
    this.el("cl-up").disabled = !this.dir;
    // A folder whose listing failed is not shown as empty.
    this.el("cl-empty").hidden = this.entries.length > 0 || !!this.listFailed;
    this.el("cl-objects").replaceChildren(...this.entries.map((e) => this.row(e)));
    this.table.render();
  },

  row(e) {
    const units = TRANSFER_VIEW.units();
    const path = cloudJoin(this.dir, e.name);
    const btn = (key, cls, fn) => h("button", { type: "button", class: "btn small " + cls, i18n: [key], onclick: fn });
    const actions = e.isDir
      ? [btn("s3.open", "cl-open", () => this.open(path)),
        btn("s3.download_folder", "cl-download", () => this.download(e, false)),
        btn("cloud.download_zip", "cl-zip", () => this.download(e, true))]
      : [btn("s3.download", "cl-download", () => this.download(e, false))];
    actions.push(btn("cloud.share", "cl-share", () => SHARES.create(path, e.name)),
      btn("web.rename", "cl-rename", () => this.rename(e)),
      btn("common.delete", "cl-delete", () => this.rm(e)));
    return h("tr", { "data-name": e.name, "data-dir": e.isDir ? "true" : "false" },
      h("td", {}, h("span", { text: (e.isDir ? "\u25B8 " : "") + e.name })),
      h("td", { text: e.isDir ? "" : formatSize(e.size, units.storage) }),
      h("td", { text: e.modified ? formatWhen(e.modified * 1000) : "" }),
      h("td", { class: "st3-actions" }, ...actions));
  },

  async mkdir() {
    const name = await SHELL.ask("s3.new_folder_label", undefined, "");
    if (!name || !name.trim()) return;
    try {
      await API.post("/api/cloud/mkdir", { path: cloudJoin(this.dir, name.trim()) });
      this.note("s3.folder_created", { name: name.trim() });
    } catch (e) {
      this.note(null, e, true);
    }
    await this.list();
  },

  // A name that is taken is asked about before the file there is replaced.
  async rename(e) {
    const name = await SHELL.ask("s3.rename_to", { name: e.name }, e.name);
    if (!name || !name.trim() || name.trim() === e.name) return;
    if (!singleName(name)) return this.note("s3.err_object_name_characters", undefined, true);
    if (e.isDir) return this.renameFolder(e, name.trim());
    const body = { from: cloudJoin(this.dir, e.name), to: cloudJoin(this.dir, name.trim()) };
    try {
      const reply = await API.post("/api/cloud/rename", body);
      if (reply.needsConfirm) {
        const ok = await SHELL.confirm("s3.remote_conflict_title", "web.cloud_replace_body", "s3.replace", { name: reply.name });
        if (!ok) return;
        await API.post("/api/cloud/rename", Object.assign(body, { overwrite: true }));
      }
      this.note("s3.renamed", { name: name.trim() });
    } catch (err) {
      this.note("web.s3_rename_failed", { error: err.message }, true);
    }
    await this.list();
  },

  // A folder has no object of its own: the server moves everything below
  // it. A folder already at the name (the server's 409) is merged into only
  // once the user agreed.
  async renameFolder(e, name) {
    const body = { from: cloudJoin(this.dir, e.name), to: cloudJoin(this.dir, name), dir: true };
    try {
      try {
        await API.post("/api/cloud/move", body);
      } catch (err) {
        if (!/^409:/.test(err.message)) throw err;
        const ok = await SHELL.confirm("s3.remote_conflict_title", "web.cloud_merge_body", "web.cloud_merge", { name });
        if (!ok) return;
        await API.post("/api/cloud/move", Object.assign(body, { overwrite: true }));
      }
      this.note("s3.renamed", { name });
    } catch (err) {
      this.note("web.s3_rename_failed", { error: err.message }, true);
    }
    await this.list();
  },

  async rm(e) {
    const ok = await SHELL.confirm("cloud.delete_title", e.isDir ? "cloud.delete_folder_body" : "cloud.delete_file_body", "common.delete", { name: e.name });
    if (!ok) return;
    try {
      await API.post("/api/cloud/rm", { path: cloudJoin(this.dir, e.name), dir: e.isDir });
      this.note("s3.deleted", { name: e.name });
    } catch (err) {
      this.note("web.s3_delete_failed", { error: err.message }, true);
    }
    await this.list();
  },

  // The daemon's dialog chooses; an upload onto existing names waits for
  // the user's word.
  async upload(folder) {
    let reply;
    try {
      reply = await API.post("/api/cloud/upload", { path: this.dir, folder });
      if (reply.cancelled) return;
      if (reply.needsConfirm) {
        const units = TRANSFER_VIEW.units().storage;
        const items = (reply.conflicts || []).map((c) => I18N.t("cloud.overwrite_item",
          { name: c.name, size: formatSize(c.size, units), date: c.modified ? formatWhen(c.modified * 1000) : "—" }));
        const ok = await SHELL.confirm("cloud.overwrite_title", "cloud.overwrite_body", "cloud.overwrite_confirm", undefined, false, items);
        if (!ok) return;
        reply = await API.post("/api/cloud/upload-confirm", { token: reply.confirmToken });
      }
    } catch (e) {
      this.note("web.s3_upload_failed", { error: errorValue(e) }, true);
      return;
    }
    this.pollProgress(reply.ids);
  },

  async chooseDest() {
    const folder = await pickFolder();
    if (!folder) return;
    this.el("cl-dest").value = folder;
    SETTINGS.save({ cloud_dest_dir: folder });
  },

  // A download onto an existing file asks to replace it or keep both, and
  // then repeats the request with that `mode`.
  async download(e, zip) {
    const body = { path: cloudJoin(this.dir, e.name), name: e.name, dir: !!e.isDir, destDir: this.el("cl-dest").value.trim(), zip: !!zip };
    let reply;
    try {
      reply = await API.post("/api/cloud/download", body);
      if (reply.needsConfirm) {
        const mode = await SHELL.choose("cloud.download_conflict_title", "cloud.download_conflict_body", { name: reply.name },
          [["replace", "cloud.download_replace", "danger"], ["keepboth", "cloud.download_keep_both", "primary"]]);
        if (!mode) return;
        reply = await API.post("/api/cloud/download", Object.assign(body, { mode }));
      }
    } catch (err) {
      this.note("web.s3_download_failed", { error: err.message }, true);
      return;
    }
    this.pollProgress(reply.id);
  },

  // `started`: the transfers just begun, which may end before the first read.
  pollProgress(started) { this.table.poll(started); },
};

if (typeof module === "object" && module.exports) {
  module.exports = { cloudTransferText, cloudJoin, cloudParent, capText };
}
