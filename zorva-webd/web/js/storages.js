// STORAGES: the saved storage integrations, the form that creates, tests and
// saves one (with the Google Drive sign-in), the one connection the daemon
// holds, its object browser, and the storage transfers it runs.
"use strict";

// The form caption of the bucket, access-key and secret fields of a provider
// family (the catalogue's words for what the provider reply names).
const STORAGE_FAMILY_LABELS = {
  bucket: ["web.s3_bucket", "web.s3_access", "web.s3_secret"],
  blob: ["s3.container", "s3.account_name", "s3.account_key"],
  cloud: ["web.s3_bucket", "web.s3_access", "s3.service_account_json"],
  folder: ["s3.folder_path", "web.s3_access", "web.s3_secret"],
  drive: ["web.s3_bucket", "web.s3_access", "web.s3_secret"],
};

function familyLabels(family) {
  return STORAGE_FAMILY_LABELS[family] || STORAGE_FAMILY_LABELS.bucket;
}

// The glyph of a provider family's tile.
function familyGlyph(family) {
  return { bucket: "\u25A3", blob: "\u25A4", cloud: "\u2601", folder: "\u25AD", drive: "\u25B2" }[family] || "\u25A3";
}

// The catalogue line of a storage transfer row: its running label or its
// end message in the page's words, else the daemon's text as it is. A job
// that ended in a network failure names it in the page's words (`errorKey`,
// `errorValues`, see `errorParts`); `has` tells whether a key has a text.
function storageTransferText(row, has = (k) => I18N.has(k)) {
  if (row.cancelled) return ["s3.canceled"];
  if (row.error) {
    const parts = errorParts(row, has);
    return [row.uploading ? "web.s3_upload_failed" : "web.s3_download_failed", { error: parts ? { i18n: parts } : row.error }];
  }
  // `done` counts bytes: a finished empty file has 0 of them.
  const msg = !row.active ? row.doneMsg || "" : "";
  let m;
  if (msg) {
    if ((m = /^Uploaded (\d+) file\(s\) from (.*)\/$/.exec(msg))) return ["s3.uploaded_folder", { n: Number(m[1]), name: m[2] }];
    if ((m = /^Saved (\d+) object\(s\) from (.*)\/ → (.*)$/.exec(msg))) return ["s3.saved_folder", { n: Number(m[1]), name: m[2], dir: m[3] }];
    if ((m = /^Uploaded (.*)$/.exec(msg))) return ["s3.uploaded", { name: m[1] }];
    if ((m = /^Saved (.*) → (.*)$/.exec(msg))) return ["s3.saved", { name: m[1], dir: m[2] }];
    return [null, msg];
  }
  const label = row.label || "";
  if ((m = /^Uploading (.*)\/$/.exec(label))) return ["s3.uploading_folder", { name: m[1] }];
  if ((m = /^Uploading (.*)$/.exec(label))) return ["s3.uploading", { name: m[1] }];
  if ((m = /^Downloading (.*)\/$/.exec(label))) return ["s3.downloading_folder", { name: m[1] }];
  if ((m = /^Downloading (.*)$/.exec(label))) return ["s3.downloading", { name: m[1] }];
  return [null, label];
}

// The line of a download whose files took numbered names because a file
// appeared at their own names while they downloaded (the daemon's
// `keptBeside`): its catalogue key and values, or null.
function keptBesideText(row) {
  const k = row.keptBeside;
  if (row.active || !k || !(k.count > 0)) return null;
  if (k.count === 1) return ["common.kept_beside", { taken: k.taken, saved: k.saved }];
  return ["common.kept_beside_n", { count: k.count, taken: k.taken, saved: k.saved }];
}

// The line of a storage or cloud transfer whose bytes have stood still
// (the daemon says how long, `stalledMs`, and whom it waits for,
// `waitingFor`): its catalogue key and values, or null while it moves.
function transferWait(row) {
  if (!row.active || !(row.stalledMs > 0)) return null;
  const key = row.waitKind === "partsHeld" ? "status.stalled_parts_held" : "status.stalled_for";
  return [key, { who: row.waitingFor || "", time: formatDuration(row.stalledMs) }];
}

// The parallelism the page sends: the field's whole number in 1..32, else 8.
function storageParallel(text) {
  const n = Number(String(text).trim());
  return Number.isInteger(n) && n >= 1 && n <= 32 ? n : 8;
}

// A folder path below the profile's prefix joined with one name.
function joinPrefix(prefix, name) {
  const base = String(prefix || "").replace(/\/+$/, "");
  return base ? base + "/" + name : name;
}

// Whether a typed name is one name that a rename can give an object or a
// folder: not empty, not "." or "..", no "/" or "\" (which would make
// folders of it, or name the folder itself).
function singleName(name) {
  const n = String(name || "").trim();
  return n !== "" && n !== "." && n !== ".." && !/[/\\]/.test(n);
}

// The body of /api/s3/save and /api/s3/test from the form's values: texts
// trimmed except the secret; the options only where the provider has them.
function storageFormBody(v, provider) {
  const p = provider || {};
  return {
    id: v.id || "",
    name: String(v.name || "").trim(),
    provider: String(v.provider || "").trim(),
    endpoint: String(v.endpoint || "").trim(),
    region: String(v.region || "").trim(),
    bucket: String(v.bucket || "").trim(),
    accessKey: p.needsAccessKey ? String(v.accessKey || "").trim() : "",
    secret: p.needsCredentials && !p.oauth ? String(v.secret || "") : "",
    pathStyle: !!v.pathStyle,
    allowHttp: !!v.allowHttp,
    checksum: p.supportsChecksum ? !!v.checksum : false,
    prefix: String(v.prefix || "").trim(),
  };
}

// A provider's endpoint template with the trimmed region filled in, or as
// it is (its "{region}" showing where the region goes) while none is typed.
function endpointForRegion(template, region) {
  const r = String(region || "").trim();
  return r ? String(template || "").split("{region}").join(r) : String(template || "");
}

// Why the endpoint the daemon would save cannot be reached as it stands, as
// a catalogue key, or null: an empty endpoint is the provider's template,
// whose "{region}" needs a region, and no part of its host may be empty.
function storageEndpointFault(body, provider) {
  if (provider.family !== "bucket" && provider.family !== "blob") return null;
  let endpoint = body.endpoint || provider.endpoint || "";
  if (endpoint.includes("{region}")) {
    if (!body.region) return "s3.err_endpoint_region";
    endpoint = endpointForRegion(endpoint, body.region);
  }
  const m = /^https?:\/\/([^/?#]*)/i.exec(endpoint);
  if (!m) return null;
  let host = m[1].replace(/^.*@/, "");
  if (!host || host.startsWith("[")) return null;
  host = host.replace(/:[^:]*$/, "").replace(/\.$/, "");
  return host.split(".").some((label) => !label) ? "s3.err_endpoint_incomplete" : null;
}

// What the form still lacks, as a catalogue key, or null.
function storageFormFault(body, provider) {
  if (!body.provider || !provider) return "s3.err_provider";
  if (!body.name) return "s3.err_name";
  if (!provider.oauth && !body.bucket) return "s3.err_bucket";
  if (provider.needsEndpoint && !body.endpoint) return "s3.err_endpoint";
  const gap = storageEndpointFault(body, provider);
  if (gap) return gap;
  // The daemon would read a relative folder against its own working folder.
  if (provider.family === "folder" && !body.bucket.startsWith("/")) return "s3.err_folder_relative";
  return null;
}

// The background transfers of the storage or the cloud API below `base`
// (its progress, cancel and cancel-all routes, and retry for a failed row
// that offers it), drawn into the elements
// `<prefix>-transfers`, `-transfers-title`, `-cancel-all` and
// `-transfer-list`; `text` words a row, `ended(row)` runs for each transfer
// seen to end. The table is read again while a transfer runs.
class TransferTable {
  constructor(base, prefix, text, ended) {
    this.base = base;
    this.prefix = prefix;
    this.text = text;
    this.ended = ended;
    this.rows = [];
    this.timer = null;
    this.pollMs = 700;
    this.el("cancel-all").addEventListener("click", () => this.cancel(null));
  }

  el(part) { return document.getElementById(this.prefix + "-" + part); }

  // Reads the table again. `started` is the id (or the ids) of transfers the
  // page has just begun: one that ends before any read saw it running still
  // counts as seen to end.
  async poll(started) {
    clearTimeout(this.timer);
    for (const id of [].concat(started || [])) (this.started || (this.started = new Set())).add(id);
    let reply;
    try {
      reply = await API.get(this.base + "/progress");
    } catch (e) {
      return;
    }
    const wasActive = new Set(this.rows.filter((t) => t.active).map((t) => t.id));
    this.rows = reply.transfers || [];
    this.render();
    const begun = this.started || new Set();
    for (const t of this.rows) {
      if (t.active) {
        begun.delete(t.id);
      } else if (wasActive.has(t.id) || begun.delete(t.id)) {
        this.ended(t);
      }
    }
    if (this.rows.some((t) => t.active) && !document.hidden) this.timer = setTimeout(() => this.poll(), this.pollMs);
  }

  // Stops one transfer, or all of them for a null `id`.
  async cancel(id) {
    try {
      if (id === null) await API.post(this.base + "/cancel-all", {});
      else await API.post(this.base + "/cancel", { id });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    this.poll();
  }

  // Runs a failed transfer again in its row (it goes on from what it kept).
  async retry(id) {
    try {
      await API.post(this.base + "/retry", { id });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    this.poll(id);
  }

  render() {
    const rows = this.rows;
    this.el("transfers").hidden = rows.length === 0;
    I18N.set(this.el("transfers-title"), "s3.transfers_n", { n: rows.filter((t) => t.active).length });
    this.el("cancel-all").hidden = !rows.some((t) => t.active);
    const units = TRANSFER_VIEW.units();
    this.el("transfer-list").replaceChildren(...rows.map((t) => {
      const [key, params] = this.text(t);
      const line = key ? h("span", { class: "grow file-name", i18n: [key, params] }) : h("span", { class: "grow file-name", text: params });
      if (t.error && !t.cancelled) line.classList.add("error-text");
      const control = t.active ? h("button", { type: "button", class: "btn small", i18n: ["web.s3_cancel"], onclick: () => this.cancel(t.id) })
        : t.retry ? h("button", { type: "button", class: "btn small transfer-retry", i18n: ["common.retry"], onclick: () => this.retry(t.id) }) : null;
      const parts = [h("div", { class: "row" }, line, control)];
      const kept = keptBesideText(t);
      if (kept) parts.push(h("p", { class: "warn-text small transfer-kept", i18n: kept }));
      if (t.active && t.total > 0)
        parts.push(h("div", { class: "bar" }, h("div", { class: "bar-fill", style: "width:" + percent(t.done, t.total) + "%" })));
      // Bytes that stand still: whom the transfer waits for, in place of a
      // rate that dies away.
      const wait = transferWait(t);
      if (wait) parts.push(h("p", { class: "warn-text small transfer-wait", i18n: wait }));
      else if (t.active && t.total > 0)
        parts.push(h("p", { class: "muted small", i18n: ["s3.rate_line", { speed: formatRate(t.bytesPerSec, units.speed), done: formatSize(t.done, units.storage), total: formatSize(t.total, units.storage) }] }));
      return h("li", { class: "st3-transfer", "data-id": t.id, "data-active": t.active ? "true" : "false" }, ...parts);
    }));
  }
}

const STORAGES = {
  providers: [],
  table: null,
  profiles: [],
  state: { connectedId: null, connecting: false, connectingId: null, error: null, missing: false },
  editing: null,     // the profile being edited, {} for a new one, null when the form is closed
  templateEndpoint: null,  // the endpoint text the form filled in from a template
  prefix: "",        // the folder the object browser shows
  entries: [],
  stateTimer: null,
  driveTimer: null,
  statePollMs: 1000,
  drivePollMs: 1500,

  el(id) { return document.getElementById(id); },

  wire() {
    // Retry connects again, or lists again once connected.
    this.wait = new ServerWait(this.el("st3-wait"), () => {
      if (this.state.connectedId) this.list();
      else if (this.lastConnectId) this.connect(this.lastConnectId);
    });
    this.table = new TransferTable("/api/s3", "st3", storageTransferText, (row) => {
      if (row.uploading && this.state.connectedId) this.list();
    });
    SHELL.onShow("storages", () => this.load());
    I18N.onChange(() => { if (SHELL.current === "storages") this.renderAll(); });
    this.el("st3-new").addEventListener("click", () => this.openForm({}));
    this.el("st3-form-cancel").addEventListener("click", () => this.closeForm());
    this.el("st3-form-save").addEventListener("click", () => this.save());
    this.el("st3-form-test").addEventListener("click", () => this.test());
    this.el("st3-provider").addEventListener("change", () => this.providerChanged());
    this.el("st3-region").addEventListener("input", () => this.followRegion());
    this.el("st3-gdrive").addEventListener("click", () => this.driveSignIn());
    this.el("st3-gdrive-retry").addEventListener("click", () => this.driveSignIn());
    this.el("st3-up").addEventListener("click", () => this.open(this.prefix.replace(/\/?[^/]*\/?$/, "")));
    this.el("st3-refresh").addEventListener("click", () => this.list());
    this.el("st3-upload-file").addEventListener("click", () => this.upload(false));
    this.el("st3-upload-folder").addEventListener("click", () => this.upload(true));
    this.el("st3-mkdir").addEventListener("click", () => this.mkdir());
    this.el("st3-speedtest").addEventListener("click", () => this.speedtest());
    this.el("st3-autotune").addEventListener("click", () => this.autotune());
    this.el("st3-save-to-choose").addEventListener("click", () => this.chooseSaveTo());
    this.el("st3-browser-disconnect").addEventListener("click", () => this.disconnect());
    this.el("st3-create-bucket").addEventListener("click", () => this.createBucket());
  },

  // A short-lived line of the page: a catalogue key with its parameters, or
  // (key null) a daemon's text as it is.
  note(key, params, isError) {
    const line = this.el("st3-note");
    line.className = isError ? "error-text" : "ok-text";
    if (key) I18N.set(line, key, params);
    else if (params instanceof Error) showErrorText(line, params.message, params.i18n);
    else showErrorText(line, params);
    line.hidden = false;
  },

  failed(key, e) { this.note(key, { error: errorValue(e) }, true); },

  async load() {
    try {
      const reply = await API.get("/api/s3/providers");
      this.providers = reply.providers || [];
    } catch (e) {
      this.note("web.s3_providers_load_failed", undefined, true);
    }
    await this.loadProfiles();
    await this.pollState();
    this.pollProgress();
  },

  async loadProfiles() {
    try {
      const reply = await API.get("/api/s3/profiles");
      this.profiles = reply.profiles || [];
    } catch (e) {
      this.profiles = [];
      SHELL.error(e.message, e.i18n);
    }
    this.renderProfiles();
  },

  profile(id) { return this.profiles.find((p) => p.id === id); },
  provider(id) { return this.providers.find((p) => p.id === id); },

  // Reads the connection state, and again while a connect is pending.
  async pollState() {
    clearTimeout(this.stateTimer);
    const before = this.state.connectedId;
    try {
      this.state = await API.get("/api/s3/state");
    } catch (e) {
      return;
    }
    this.renderProfiles();
    this.renderBrowser();
    if (this.state.connectedId && this.state.connectedId !== before) {
      this.prefix = "";
      this.list();
    }
    if (this.state.connecting && SHELL.current === "storages")
      this.stateTimer = setTimeout(() => this.pollState(), this.statePollMs);
  },

  renderAll() {
    this.renderProfiles();
    this.renderBrowser();
    this.renderTransfers();
    if (this.editing) this.adaptForm();
  },

  renderProfiles() {
    const list = this.el("st3-list");
    this.el("st3-empty").hidden = this.profiles.length > 0;
    list.replaceChildren(...this.profiles.map((p) => {
      const connected = this.state.connectedId === p.id;
      const connecting = this.state.connecting && this.state.connectingId === p.id;
      const status = connected ? h("span", { class: "ok-text small", i18n: ["s3.connected"] })
        : connecting ? h("span", { class: "muted small", i18n: ["s3.connecting"] }) : null;
      return h("li", { class: "st3-row", "data-id": p.id },
        h("span", { class: "st3-glyph", style: "background:" + (/^#[0-9a-fA-F]{3,8}$/.test(p.brand) ? p.brand : "#6b7280"), "aria-hidden": "true", text: familyGlyph(p.family) }),
        h("div", { class: "grow stack-tight" },
          h("strong", { class: "file-name", text: p.name }),
          h("span", { class: "muted small file-name", text: p.providerName + (p.bucket ? " · " + p.bucket : "") })),
        status,
        connected
          ? h("button", { type: "button", class: "btn small st3-disconnect", i18n: ["common.disconnect"], onclick: () => this.disconnect() })
          : h("button", { type: "button", class: "btn small primary st3-connect", i18n: ["common.connect"], disabled: connecting, onclick: () => this.connect(p.id) }),
        h("button", { type: "button", class: "btn small st3-edit", i18n: ["common.edit"], onclick: () => this.openForm(p) }),
        h("button", { type: "button", class: "btn small st3-remove", i18n: ["common.delete"], onclick: () => this.remove(p) }));
    }));
    const err = this.state.error;
    const errLine = this.el("st3-conn-error");
    // A connect of this page that failed shows its error with Retry instead.
    errLine.hidden = !err || !this.wait.failure.hidden;
    if (err) I18N.set(errLine, "web.s3_connect_failed", { error: err });
    const failedProfile = this.profile(this.state.connectingId) || this.profile(this.lastConnectId);
    this.el("st3-bucket-missing").hidden = !(err && this.state.missing && failedProfile);
    if (err && this.state.missing && failedProfile) {
      I18N.set(this.el("st3-bucket-missing-text"), "s3.bucket_missing", { bucket: failedProfile.bucket });
      I18N.set(this.el("st3-create-bucket"), "s3.create_bucket", { bucket: failedProfile.bucket });
    }
  },

  // While the connect (and the listing it makes) waits, the page says for
  // which service; a failure stays with Retry until a connect answers.
  async connect(id) {
    this.lastConnectId = id;
    this.el("st3-note").hidden = true;
    const server = this.serverOf(this.profile(id));
    if (server) this.wait.start(server);
    const pending = API.post("/api/s3/connect", { id });
    // The state shows the connect as pending while the request waits.
    setTimeout(() => this.pollState(), 50);
    try {
      await pending;
      this.wait.done();
      this.note("s3.connected_status", { name: (this.profile(id) || {}).name || id });
    } catch (e) {
      if (e.body && e.body.cancelled) this.wait.done();
      else this.wait.fail(I18N.t("web.s3_connect_failed", { error: errorValue(e) }), ["web.s3_connect_failed", { error: errorValue(e) }]);
    }
    await this.pollState();
  },

  async disconnect() {
    try {
      await API.post("/api/s3/disconnect", {});
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    this.entries = [];
    await this.pollState();
  },

  async createBucket() {
    const p = this.profile(this.lastConnectId) || this.profile(this.state.connectingId);
    if (!p) return;
    try {
      await API.post("/api/s3/create-bucket", { id: p.id });
      this.note("s3.bucket_created");
    } catch (e) {
      this.failed("web.s3_create_failed", e);
      return;
    }
    await this.connect(p.id);
  },

  async remove(p) {
    const ok = await SHELL.confirm("common.delete", "web.s3_confirm_remove", "common.delete", { name: p.name });
    if (!ok) return;
    try {
      await API.post("/api/s3/delete", { id: p.id });
      this.note("s3.removed", { name: p.name });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    if (this.editing && this.editing.id === p.id) this.closeForm();
    await this.loadProfiles();
    await this.pollState();
  },

  // ---- the integration form

  openForm(p) {
    this.editing = p;
    const select = this.el("st3-provider");
    select.replaceChildren(...this.providers.map((pr) => h("option", { value: pr.id, text: pr.name })));
    const set = (id, v) => { this.el(id).value = v || ""; };
    set("st3-name", p.name);
    select.value = p.provider || (this.providers[0] && this.providers[0].id) || "";
    set("st3-endpoint", p.endpoint);
    set("st3-region", p.region);
    set("st3-bucket", p.bucket);
    set("st3-prefix", p.prefix);
    set("st3-access", p.accessKey);
    set("st3-secret", "");
    set("st3-secret-multi", "");
    this.el("st3-pathstyle").checked = !!p.pathStyle;
    this.el("st3-allowhttp").checked = !!p.allowHttp;
    this.el("st3-checksum").checked = !!p.checksum;
    this.el("st3-form-result").hidden = true;
    this.el("st3-gdrive-status").hidden = true;
    this.el("st3-gdrive-retry").hidden = true;
    I18N.set(this.el("st3-form-title"), p.id ? "s3.edit_integration" : "s3.new_integration");
    this.el("st3-form").hidden = false;
    // A saved endpoint that is its provider's template for the saved region
    // follows a change of the region, as a new one does.
    const pr = this.provider(select.value) || {};
    this.templateEndpoint = p.id && pr.endpoint && p.endpoint === endpointForRegion(pr.endpoint, p.region) ? p.endpoint : null;
    this.adaptForm(!p.id);
    this.el("st3-name").focus();
  },

  // An endpoint the page filled in from a template follows the provider
  // and the region; one the user typed stays as it is.
  providerChanged() {
    const pr = this.provider(this.el("st3-provider").value) || {};
    const endpoint = this.el("st3-endpoint");
    if (!endpoint.value.trim() || endpoint.value === this.templateEndpoint) {
      endpoint.value = endpointForRegion(pr.endpoint, this.el("st3-region").value);
      this.templateEndpoint = endpoint.value;
    }
    this.adaptForm();
  },

  followRegion() {
    const pr = this.provider(this.el("st3-provider").value) || {};
    const endpoint = this.el("st3-endpoint");
    if (this.templateEndpoint === null || endpoint.value !== this.templateEndpoint) return;
    endpoint.value = endpointForRegion(pr.endpoint, this.el("st3-region").value);
    this.templateEndpoint = endpoint.value;
  },

  // A typed secret does not stay in the page once the form is closed.
  closeForm() {
    this.editing = null;
    clearTimeout(this.driveTimer);
    this.el("st3-secret").value = "";
    this.el("st3-secret-multi").value = "";
    this.el("st3-form").hidden = true;
  },

  // Shows the fields and captions the chosen provider has.
  adaptForm(fillDefaults) {
    const pr = this.provider(this.el("st3-provider").value) || {};
    const [bucketKey, accessKey, secretKey] = familyLabels(pr.family);
    I18N.set(this.el("st3-bucket-label"), bucketKey);
    I18N.set(this.el("st3-access-label"), accessKey);
    I18N.set(this.el("st3-secret-label"), secretKey);
    this.el("st3-endpoint-box").hidden = !pr.needsEndpoint && pr.family !== "bucket";
    this.el("st3-region-box").hidden = !pr.needsRegion;
    this.el("st3-bucket-box").hidden = !!pr.oauth;
    this.el("st3-access-box").hidden = !pr.needsAccessKey;
    this.el("st3-secret-box").hidden = !pr.needsCredentials || !!pr.oauth;
    this.el("st3-secret").hidden = !!pr.secretMultiline;
    this.el("st3-secret-multi").hidden = !pr.secretMultiline;
    this.el("st3-gdrive-box").hidden = !pr.oauth;
    this.el("st3-checksum-box").hidden = !pr.supportsChecksum;
    this.el("st3-pathstyle-box").hidden = pr.family !== "bucket";
    this.el("st3-allowhttp-box").hidden = pr.family !== "bucket" && pr.family !== "blob";
    const endpoint = this.el("st3-endpoint");
    endpoint.setAttribute("data-i18n-placeholder", pr.needsEndpoint ? "web.s3_endpoint_ph_required" : "web.s3_endpoint_ph_derived");
    endpoint.placeholder = I18N.t(endpoint.getAttribute("data-i18n-placeholder"));
    const bucket = this.el("st3-bucket");
    bucket.setAttribute("data-i18n-placeholder", pr.family === "folder" ? "web.s3_bucket_ph_local" : "web.s3_bucket_ph");
    bucket.placeholder = I18N.t(bucket.getAttribute("data-i18n-placeholder"));
    const keep = this.editing && this.editing.id;
    for (const id of ["st3-secret", "st3-secret-multi"]) {
      const f = this.el(id);
      f.setAttribute("data-i18n-placeholder", keep ? "web.s3_secret_keep" : "web.s3_secret");
      f.placeholder = I18N.t(f.getAttribute("data-i18n-placeholder"));
    }
    if (fillDefaults === true) {
      if (!endpoint.value && pr.endpoint) {
        endpoint.value = endpointForRegion(pr.endpoint, this.el("st3-region").value);
        this.templateEndpoint = endpoint.value;
      }
      this.el("st3-pathstyle").checked = !!pr.pathStyle;
    }
  },

  formBody() {
    const pr = this.provider(this.el("st3-provider").value);
    const v = (id) => this.el(id).value;
    return storageFormBody({
      id: this.editing && this.editing.id,
      name: v("st3-name"), provider: v("st3-provider"), endpoint: v("st3-endpoint"), region: v("st3-region"),
      bucket: v("st3-bucket"), prefix: v("st3-prefix"), accessKey: v("st3-access"),
      secret: pr && pr.secretMultiline ? v("st3-secret-multi") : v("st3-secret"),
      pathStyle: this.el("st3-pathstyle").checked, allowHttp: this.el("st3-allowhttp").checked,
      checksum: this.el("st3-checksum").checked,
    }, pr);
  },

  formResult(key, params, cls) {
    const line = this.el("st3-form-result");
    line.className = cls;
    I18N.set(line, key, params);
    line.hidden = false;
  },

  async test() {
    const body = this.formBody();
    this.formResult("web.s3_testing", undefined, "muted");
    try {
      await API.post("/api/s3/test", body);
      this.formResult("web.s3_reachable", undefined, "ok-text");
    } catch (e) {
      const line = this.el("st3-form-result");
      line.className = "error-text";
      line.replaceChildren(h("span", { i18n: ["web.s3_test_failed"] }), " ",
        e.i18n ? h("span", { i18n: e.i18n })
          : e.body && e.body.error ? h("span", { text: e.body.error }) : h("span", { i18n: ["web.s3_failed"] }));
      line.removeAttribute("data-i18n");
      line.hidden = false;
    }
  },

  async save() {
    const body = this.formBody();
    const pr = this.provider(body.provider);
    const fault = storageFormFault(body, pr);
    if (fault) {
      this.formResult(fault, undefined, "error-text");
      return;
    }
    try {
      await API.post("/api/s3/save", body);
    } catch (e) {
      this.formResult("web.s3_save_failed", { error: errorValue(e) }, "error-text");
      return;
    }
    this.closeForm();
    this.note("s3.integration_saved");
    await this.loadProfiles();
    await this.pollState();
  },

  // The Drive consent runs in a tab of its own; the daemon catches the
  // redirect, and the page follows the sign-in by polling.
  async driveSignIn() {
    const line = this.el("st3-gdrive-status");
    const retry = this.el("st3-gdrive-retry");
    // A failure says so with Retry, which starts the sign-in again.
    // `parts`, the message's catalogue form, is put into words again at a
    // change of language.
    const failed = (message, parts) => {
      line.className = "error-text";
      line.removeAttribute("data-i18n");
      line.removeAttribute("data-i18n-args");
      line.replaceChildren("\u2715 ", parts ? I18N.set(h("span"), parts[0], parts[1]) : message);
      line.hidden = false;
      retry.hidden = false;
    };
    retry.hidden = true;
    let reply;
    try {
      reply = await API.post("/api/s3/gdrive-start", {});
    } catch (e) {
      failed(e.message, e.i18n);
      return;
    }
    window.open(reply.authUrl, "_blank", "noopener,noreferrer");
    line.className = "muted";
    I18N.set(line, "s3.gdrive_waiting");
    line.hidden = false;
    const poll = async () => {
      let st;
      try {
        st = await API.get("/api/s3/gdrive-status");
      } catch (e) {
        this.driveTimer = setTimeout(poll, this.drivePollMs);
        return;
      }
      if (st.running) {
        // Back from the browser, the daemon asks Google: the line names whom.
        if (st.asking) I18N.set(line, "common.waiting_for", { server: serverLabel(st.asking) });
        else I18N.set(line, "s3.gdrive_waiting");
        this.driveTimer = setTimeout(poll, this.drivePollMs);
      } else if (st.error) {
        // A network failure in the page's language, the reply's words after it.
        const parts = errorParts(st, (k) => I18N.has(k));
        failed(parts ? I18N.t(parts[0], parts[1]) : st.error, parts || undefined);
      } else if (st.ready) {
        line.className = "ok-text";
        I18N.set(line, "s3.gdrive_connected_as", { email: st.email || "" });
      }
    };
    clearTimeout(this.driveTimer);
    this.driveTimer = setTimeout(poll, this.drivePollMs);
  },

  // ---- the object browser

  renderBrowser() {
    const id = this.state.connectedId;
    const box = this.el("st3-browser");
    box.hidden = !id;
    if (!id) return;
    const p = this.profile(id);
    I18N.set(this.el("st3-browser-title"), "s3.connected_status", { name: p ? p.name : id });
    this.el("st3-path").textContent = "/" + this.prefix;
    this.el("st3-up").disabled = !this.prefix;
    const rows = this.entries.map((e) => this.entryRow(e));
    // A folder whose listing failed is not shown as empty.
    this.el("st3-objects-empty").hidden = rows.length > 0 || !!this.listFailed;
    this.el("st3-objects").replaceChildren(...rows);
  },

  entryRow(e) {
    const units = TRANSFER_VIEW.units();
    const actions = e.isDir
      ? [h("button", { type: "button", class: "btn small st3-open", i18n: ["s3.open"], onclick: () => this.open(joinPrefix(this.prefix, e.name)) }),
        h("button", { type: "button", class: "btn small st3-download", i18n: ["s3.download_folder"], "data-i18n-title": "s3.download_folder_tip", title: I18N.t("s3.download_folder_tip"), onclick: () => this.download(e) })]
      : [h("button", { type: "button", class: "btn small st3-download", i18n: ["s3.download"], onclick: () => this.download(e) }),
        h("button", { type: "button", class: "btn small st3-rename", i18n: ["s3.rename"], onclick: () => this.rename(e) })];
    actions.push(h("button", { type: "button", class: "btn small st3-delete", i18n: ["common.delete"], onclick: () => this.rm(e) }));
    return h("tr", { "data-name": e.name, "data-dir": e.isDir ? "true" : "false" },
      h("td", {}, h("span", { class: "st3-entry", text: (e.isDir ? "\u25B8 " : "") + e.name })),
      h("td", { text: e.isDir ? "" : formatSize(e.size, units.storage) }),
      h("td", { text: e.modified ? formatWhen(e.modified * 1000) : "" }),
      h("td", { class: "st3-actions" }, ...actions));
  },

  open(prefix) {
    this.prefix = prefix;
    this.list();
  },

  // The storage service a profile's requests go to, as the waiting line
  // names it; none for a local folder.
  serverOf(p) {
    if (!p || p.family === "folder") return "";
    return p.endpoint || p.providerName || "";
  },

  // The folder's listing; while it runs the page says whom it waits for,
  // and a failure offers Retry until a listing answers.
  async list() {
    const prefix = this.prefix;
    const server = this.serverOf(this.profile(this.state.connectedId));
    if (server) this.wait.start(server);
    try {
      const reply = await API.post("/api/s3/list", { prefix });
      if (prefix !== this.prefix) return;
      this.entries = reply.entries || [];
      this.listFailed = false;
      this.wait.done();
    } catch (e) {
      if (prefix !== this.prefix) return;
      this.entries = [];
      this.listFailed = true;
      if (e.body && e.body.missing) this.state.missing = true;
      this.wait.fail(I18N.t("web.s3_list_failed", { error: errorValue(e) }), ["web.s3_list_failed", { error: errorValue(e) }]);
    }
    this.renderBrowser();
  },

  async mkdir() {
    const name = await SHELL.ask("s3.new_folder_label", undefined, "");
    if (!name || !name.trim()) return;
    try {
      await API.post("/api/s3/mkdir", { sub: joinPrefix(this.prefix, name.trim()) });
      this.note("s3.folder_created", { name: name.trim() });
    } catch (e) {
      this.failed("web.s3_upload_failed", e);
    }
    await this.list();
  },

  // A name that is taken is asked about before the object there is replaced.
  async rename(e) {
    const name = await SHELL.ask("s3.rename_to", { name: e.name }, e.name);
    if (!name || !name.trim() || name.trim() === e.name) return;
    if (!singleName(name)) return this.note("s3.err_object_name_characters", undefined, true);
    const to = e.key.replace(/[^/]*$/, "") + name.trim();
    try {
      const reply = await API.post("/api/s3/rename", { from: e.key, to });
      if (reply.needsConfirm) {
        const ok = await SHELL.confirm("s3.remote_conflict_title", "web.cloud_replace_body", "s3.replace", { name: reply.name });
        if (!ok) return;
        await API.post("/api/s3/rename", { from: e.key, to, overwrite: true });
      }
      this.note("s3.renamed", { name: name.trim() });
    } catch (err) {
      this.failed("web.s3_rename_failed", err);
    }
    await this.list();
  },

  async rm(e) {
    const ok = await SHELL.confirm("common.delete", e.isDir ? "web.s3_confirm_delete_folder" : "web.s3_confirm_delete", "common.delete", { name: e.name });
    if (!ok) return;
    try {
      const body = e.isDir ? { recursive: true, sub: joinPrefix(this.prefix, e.name) } : { key: e.key };
      const reply = await API.post("/api/s3/rm", body);
      if (e.isDir) this.note("s3.deleted_n", { n: reply.deleted || 0 });
      else this.note("s3.deleted", { name: e.name });
    } catch (err) {
      this.failed("web.s3_delete_failed", err);
    }
    await this.list();
  },

  parallel() { return storageParallel(this.el("st3-parallel").value); },

  async upload(folder) {
    let started;
    try {
      const reply = await API.post("/api/s3/upload", { sub: this.prefix, parallelism: this.parallel(), interfaces: [], folder });
      if (reply.cancelled) return;
      started = reply.id;
    } catch (e) {
      this.failed("web.s3_upload_failed", e);
      return;
    }
    this.pollProgress(started);
  },

  async chooseSaveTo() {
    const folder = await pickFolder();
    if (folder) this.el("st3-save-to").value = folder;
  },

  async download(e) {
    const destDir = this.el("st3-save-to").value.trim();
    const base = { name: e.name, destDir, parallelism: this.parallel(), interfaces: [] };
    const body = e.isDir ? Object.assign(base, { recursive: true, sub: joinPrefix(this.prefix, e.name) }) : Object.assign(base, { key: e.key });
    try {
      await API.post("/api/s3/download", body);
    } catch (err) {
      this.failed("web.s3_download_failed", err);
      return;
    }
    this.pollProgress();
  },

  async speedtest() {
    const out = this.el("st3-measure");
    I18N.set(out, "s3.testing");
    out.className = "muted";
    out.hidden = false;
    try {
      const r = await API.post("/api/s3/speedtest", {});
      // In bits and in bytes per second.
      const both = (bps) => formatRate(bps, "mbps") + " (" + formatRate(bps, "mbs") + ")";
      I18N.set(out, "s3.speedtest_result", { up: both(r.upBps), down: both(r.downBps) });
      out.className = "ok-text";
    } catch (e) {
      I18N.set(out, "web.s3_speedtest_failed", { error: errorValue(e) });
      out.className = "error-text";
    }
  },

  async autotune() {
    const ok = await SHELL.confirm("s3.auto", "web.s3_autotune_confirm", "s3.auto");
    if (!ok) return;
    const out = this.el("st3-measure");
    I18N.set(out, "s3.tuning");
    out.className = "muted";
    out.hidden = false;
    try {
      const r = await API.post("/api/s3/autotune", {});
      this.el("st3-parallel").value = String(r.recommended);
      const units = TRANSFER_VIEW.units();
      const curve = (r.samples || []).map((s) => s.parallel + ": " + formatRate(s.bps, units.speed)).join(", ");
      I18N.set(out, "s3.autotune_result", { n: r.recommended, curve });
      out.className = "ok-text";
    } catch (e) {
      I18N.set(out, "web.s3_autotune_failed", { error: errorValue(e) });
      out.className = "error-text";
    }
  },

  // ---- the storage transfers

  pollProgress(started) { this.table.poll(started); },
  renderTransfers() { this.table.render(); },
};

if (typeof module === "object" && module.exports) {
  module.exports = { familyLabels, storageTransferText, transferWait, storageParallel, joinPrefix, singleName, storageFormBody, storageFormFault,
    endpointForRegion, TransferTable, keptBesideText };
}
