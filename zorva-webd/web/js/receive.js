// RECEIVE: the code, the picked folder, the joined session, the host's file
// list with the download selection, pause and resume, and the peer speed test.
"use strict";

// The catalog row a file-ready or download event names: the file as it was
// offered (its relative path, else its name) is `fileName`, whatever name
// the receiver saved it under; else the row of that last segment. A row not
// yet saved comes first. A path of a file saved under a numbered name
// ("report (1).pdf", "notes (2)") names the row of the offered name when no
// row has the numbered name itself.
function rowForFile(files, fileName) {
  if (!fileName) return -1;
  const find = (hit) => {
    const i = files.findIndex((f) => hit(f) && f.state !== "saved");
    return i >= 0 ? i : files.findIndex(hit);
  };
  const i = find((f) => rowPath(f) === fileName);
  if (i >= 0) return i;
  const byBase = (base) => find((f) => f.name === base || (f.relPath || "").split("/").pop() === base);
  const base = String(fileName).split(/[\\/]/).pop();
  const j = byBase(base);
  const numbered = j < 0 && /^(.+) \(\d+\)(\.[^.]*)?$/.exec(base);
  return numbered ? byBase(numbered[1] + (numbered[2] || "")) : j;
}

// Why a file was saved under another name, as the daemon said it (the
// catalogue key and the name that stood in the way), in the page's words;
// null when it did not say.
function inTheWayParts(ev) {
  return ev.inTheWayKey ? [ev.inTheWayKey, { name: ev.inTheWay || "" }] : null;
}

// The notice of a file saved under another name than offered: the file,
// the name and why (`why`: its words), or null for a file under its own.
function savedAsNotice(row, why) {
  if (!row.savedAs || !why) return null;
  return ["client.saved_as_notice", { file: rowPath(row), name: row.savedAs, why }];
}

// The row a "downloading" event moves to downloading, or -1. A paused row
// stays paused, and a saved row stays saved: the daemon's progress tick can
// read a file's counters before its file-ready event and publish after it.
function downloadingRow(files, fileName) {
  const i = rowForFile(files, fileName);
  return i >= 0 && files[i].state !== "paused" && files[i].state !== "saved" ? i : -1;
}

// The rows while the link of the receive is lost: the one that came stops
// saying it downloads and waits for the host like the others asked for.
function waitForHost(files) {
  for (const f of files) if (f.state === "downloading") f.state = "waiting";
}

// How an ended receive went, from its rows: complete when every file asked
// for was saved (one at least), whoever ended the session; otherwise
// stopped (in the words of the host's end, `endKey`, when the host said
// why: it stopped sharing), or failed when the session ended with an error.
// The catalogue key of its line and the line's values (`size` in bytes).
function receiveSummary(files, failed, endKey) {
  const saved = files.filter((f) => f.state === "saved");
  const bytes = saved.reduce((sum, f) => sum + (f.savedBytes || f.size || 0), 0);
  const missing = files.some((f) => f.state === "notReceived");
  const key = failed ? "client.receive_failed"
    : saved.length > 0 && !missing ? "client.receive_complete" : endKey || "client.receive_stopped";
  return { key, n: saved.length, total: files.length, bytes };
}

// The headline of a running receive whose offered files are all saved:
// "saved" only when no file asked for is missing; with a file the host no
// longer offers, how many were not received.
function savedHeadline(files) {
  const missing = files.filter((f) => f.state === "notReceived").length;
  return missing > 0 ? ["client.saved_except_gone", { n: missing }] : null;
}

// A row's path: its relative path, else its name.
function rowPath(f) {
  return f.relPath || f.name;
}

// `rows` with `row` put where it stood in `order` (the paths of the rows as
// they were): after the nearest row before it there that `rows` still
// holds, else first.
function putInPlace(rows, row, order) {
  let at = 0;
  for (const p of order) {
    if (p === rowPath(row)) break;
    const i = rows.findIndex((f) => rowPath(f) === p);
    if (i >= 0) at = i + 1;
  }
  return rows.slice(0, at).concat([row], rows.slice(at));
}

// The rows of a new list from the host (each new link sends it again):
// what the rows still offered said stays, a saved file's bytes and average
// among it, and a file gone at the host keeps its place among the offered
// rows unless it is offered again.
function catalogRows(before, offered) {
  const same = (a, b) => a.name === b.name && (a.relPath || "") === (b.relPath || "");
  let rows = offered.map((f) => {
    const old = before.find((o) => !o.gone && same(o, f));
    if (!old) return Object.assign({}, f, { state: "idle", changed: false });
    return Object.assign({}, f, { state: old.state, changed: !!old.changed, savedBytes: old.savedBytes, savedRate: old.savedRate,
      savedAs: old.savedAs, inTheWay: old.inTheWay, arrivesAs: old.arrivesAs });
  });
  const order = before.map(rowPath);
  for (const o of before) if (o.gone && !offered.some((f) => same(o, f))) rows = putInPlace(rows, o, order);
  return rows;
}

// A file wanted that the host no longer offers (`path`: its relative path,
// else its name): its row stays in its place as not received and why, and
// counts among the files the host offered. A row not listed any more (the
// host's newer list came first) comes back as it was offered (`was`: its
// name and size, when known) where it stood in `order` (the rows' paths
// before that list).
function goneRows(files, path, was, order) {
  const at = files.findIndex((f) => rowPath(f) === path && (f.gone || f.state !== "saved"));
  const base = (at >= 0 ? files[at] : was) || {};
  const row = Object.assign({}, base, {
    name: base.name || path.split("/").pop(),
    relPath: base.relPath || (path.includes("/") ? path : ""),
    state: "notReceived", gone: true, changed: false,
    reason: { key: "client.source_gone", values: { name: path } },
  });
  if (at >= 0) return files.map((f, i) => (i === at ? row : f));
  return putInPlace(files, row, order || []);
}

// The host's indices of the rows at `positions`: the rows of gone files
// among the offered ones are none of its list.
function listIndices(files, positions) {
  return positions.map((p) => files.slice(0, p).filter((f) => !f.gone).length);
}

// The rows "Download all" asks for: every one offered and not yet saved.
function downloadAllIndices(files) {
  return files.map((f, i) => i).filter((i) => files[i].state !== "saved" && !files[i].gone);
}

const RECEIVE = {
  transferId: null,
  files: [],
  lastEvent: null,
  sas: "",
  // Set when the session has ended: { failed, ev } (the last event).
  ended: null,
  // The session this page asked to end (its end is then the user's).
  leaving: null,
  // Files still wanted after a lost link that the host offers changed (they
  // come as they are now) or no longer: { name, gone }, said under the status.
  changes: [],
  // The highest `seq` of the session's state events so far.
  seq: 0,
  // Set after a lost link came back, until bytes flow again: the page says
  // the receive goes on (the new link's list is no question to the user).
  resumed: false,
  // Set while the receive's bytes stand still (the last tick's `stalledMs`):
  // the row that downloads says that it waits for the host.
  waits: false,
  // While a join is asked for: the events that came before its answer named
  // the transfer (a fast link is up before the reply arrives), kept to be
  // read once it does.
  early: null,
  // Every file some list of this session offered, by its relative path (else
  // its name): a file gone at the host is named with its size after its row
  // left the list.
  listed: {},
  // The rows of files saved under another name than offered, in the order
  // they were saved: each is said under the status, with why.
  renamed: [],

  el(id) { return document.getElementById(id); },

  wire() {
    this.el("recv-choose").addEventListener("click", () => chooseReceiveFolder());
    this.el("recv-paste").addEventListener("click", async () => {
      try {
        this.el("recv-code").value = (await navigator.clipboard.readText()).trim();
      } catch (e) {
        this.el("recv-code").focus();
      }
    });
    this.el("recv-connect").addEventListener("click", () => this.connect());
    this.el("recv-disconnect").addEventListener("click", () => this.disconnect());
    this.el("recv-download-all").addEventListener("click", () => this.download(downloadAllIndices(this.files)));
    this.el("recv-speedtest").addEventListener("click", () => this.speedtest());
    const saved = SETTINGS.get("out_dir", "");
    if (saved) this.el("recv-folder").value = saved;
    EVENTS.on((ev) => this.onEvent(ev));
    I18N.onChange(() => { this.renderStatus(); this.renderFiles(); });
  },

  async connect() {
    const code = this.el("recv-code").value.trim();
    const outDir = this.el("recv-folder").value.trim();
    if (!code || !outDir) return SHELL.errorKey("web.err_code_dest_required");
    if (code.length < MIN_CODE_CHARS) return SHELL.errorKey("web.err_code_min", { n: MIN_CODE_CHARS });
    let reply;
    this.early = [];
    try {
      reply = await API.post("/api/join", Object.assign(routeOptions(SETTINGS.values), { code, outDir }));
    } catch (e) {
      this.early = null;
      SHELL.error(e.message, e.i18n);
      return;
    }
    this.follow(reply.transferId, null);
  },

  // From now on the page shows the session `id` (with the tag `peer` of a
  // tag offer's sender, or null), and reads what came of it before.
  follow(id, peer) {
    const early = (this.early || []).filter((ev) => ev.transferId === id);
    this.early = null;
    this.transferId = id;
    this.peer = peer;
    this.files = [];
    this.lastEvent = null;
    this.ended = null;
    this.changes = [];
    this.renamed = [];
    this.listed = {};
    this.rowsBefore = [];
    this.sas = "";
    this.seq = 0;
    this.resumed = false;
    this.waits = false;
    this.setJoined(true);
    this.renderFiles();
    for (const ev of early) this.onEvent(ev);
  },

  // Follows the receiving session the daemon started for an accepted tag
  // offer, from the peer `from`.
  adoptOffer(transferId, from) {
    this.follow(transferId, from);
    if (this.lastEvent) return;
    const box = this.el("recv-status");
    box.replaceChildren(h("p", { class: "status", i18n: ["web.status_connecting"] }),
      h("p", { class: "muted small", i18n: ["sas.with_peer", { tag: "@" + from }] }));
    box.hidden = false;
  },

  async disconnect() {
    const id = this.transferId;
    if (!id) return;
    // The session's end may be heard before the answer: it is this side's.
    this.leaving = id;
    await disconnectSession(id);
    this.left();
  },

  // The user ended the session. Its last events are no longer followed
  // (they may still be on their way), so the card says it ended, and no row
  // still shows a download in progress or queued.
  left() {
    this.transferId = null;
    this.setJoined(false);
    this.lastEvent = { role: "receiver", state: "disconnected" };
    this.ended = { failed: false, ev: this.lastEvent };
    this.settleRows({ key: "client.stopped_file" });
    this.renderStatus();
  },

  // When the session ends, a row asked for that was not saved says it did
  // not arrive, and why (`reason`: a catalogue `key`, or the error's `text`);
  // the rows never asked for stay as they were.
  settleRows(reason) {
    for (const f of this.files) {
      if (f.state === "queued" || f.state === "downloading" || f.state === "waiting" || f.state === "paused") {
        f.state = "notReceived";
        f.reason = reason;
      }
    }
    this.renderFiles();
  },

  setJoined(on) {
    this.el("recv-connect").hidden = on;
    this.el("recv-disconnect").hidden = !on;
    this.el("recv-code").readOnly = on;
    this.el("recv-choose").disabled = on;
    // An ended session's list is a record: nothing left to fetch from it.
    this.el("recv-download-all").disabled = !on;
    if (!on) {
      this.el("recv-speedtest").hidden = true;
    }
  },

  async download(indices) {
    if (!this.transferId || indices.length === 0) return;
    try {
      await API.post("/api/download", { transferId: this.transferId, indices: listIndices(this.files, indices) });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
      return;
    }
    for (const i of indices) if (this.files[i] && this.files[i].state !== "saved") this.files[i].state = "queued";
    this.renderFiles();
  },

  async pause(index) {
    try {
      await API.post("/api/pause", { transferId: this.transferId });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
      return;
    }
    this.files[index].state = "paused";
    this.renderFiles();
  },

  async speedtest() {
    try {
      await API.post("/api/speedtest", { transferId: this.transferId });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
  },

  onEvent(ev) {
    if (ev.kind === "Progress" && this.early && !this.transferId) {
      if (this.early.length < 256) this.early.push(ev);
      return;
    }
    if (ev.kind !== "Progress" || !this.transferId || ev.transferId !== this.transferId) return;
    if (staleState(ev, this.seq)) return;
    this.seq = stateSeq(ev, this.seq);
    if (ev.state === "notices") {
      TRANSFER_VIEW.notices(this.el("recv-status"), ev.notices);
      return;
    }
    if (ev.state === "fileChanged" || ev.state === "fileGone") {
      const gone = ev.state === "fileGone";
      this.changes.push({ name: ev.fileName, gone });
      if (gone) {
        this.files = goneRows(this.files, ev.fileName, this.listed[ev.fileName], this.rowsBefore);
      } else {
        const row = this.files.find((f) => (f.relPath || f.name) === ev.fileName);
        if (row) row.changed = true;
      }
      this.renderFiles();
      this.renderStatus();
      return;
    }
    if (ev.sas) this.sas = ev.sas;
    // Said while a lost link comes back: the new list and link go on by
    // themselves until bytes flow.
    let keepState = false;
    if (ev.state === "connecting" || ev.state === "connected") this.waits = false;
    if (ev.state === "connecting" && ev.reconnecting) {
      waitForHost(this.files);
      this.resumed = false;
      this.renderFiles();
    } else if (ev.state === "connected") {
      this.resumed = !!ev.reasonKey;
    }
    if (ev.state === "catalog") {
      // The last list wins; states of the rows that are still offered stay.
      for (const f of ev.files || []) this.listed[f.relPath || f.name] = { name: f.name, relPath: f.relPath, size: f.size };
      this.rowsBefore = this.files.map(rowPath);
      this.files = catalogRows(this.files, ev.files || []);
      keepState = this.resumed && !!this.lastEvent && this.files.some((f) => f.state === "waiting" || f.state === "queued");
      this.renderFiles();
    } else if (ev.state === "downloading") {
      this.resumed = false;
      const i = downloadingRow(this.files, ev.fileName);
      const waits = stalled(ev);
      if (i >= 0) {
        for (const f of this.files) if (f.state === "downloading" || f.state === "waiting") f.state = "queued";
        this.files[i].state = "downloading";
        this.files[i].arrivesAs = ev.savedAs || "";
        this.waits = waits;
        this.renderFiles();
      } else if (waits !== this.waits) {
        this.waits = waits;
        this.renderFiles();
      }
    } else if (ev.state === "fileReady") {
      const i = rowForFile(this.files, ev.fileName);
      if (i >= 0) {
        const row = this.files[i];
        row.state = "saved";
        row.savedBytes = ev.totalBytes;
        row.savedRate = ev.bytesPerSec;
        row.savedAs = ev.savedAs || "";
        row.inTheWay = inTheWayParts(ev);
        if (row.savedAs && row.inTheWay && !this.renamed.some((r) => rowPath(r) === rowPath(row)))
          this.renamed.push({ name: row.name, relPath: row.relPath, savedAs: row.savedAs, inTheWay: row.inTheWay });
        this.renderFiles();
      }
    } else if (ev.state === "disconnected" || ev.state === "error") {
      const ours = this.leaving === this.transferId;
      this.transferId = null;
      this.setJoined(false);
      this.ended = { failed: ev.state === "error", ev };
      if (ev.state === "error") this.settleRows({ text: ev.error || "" });
      else this.settleRows({ key: ours ? "client.stopped_file" : "client.host_ended" });
    }
    this.el("recv-speedtest").hidden = !this.transferId;
    // A file-ready event is a row's news, not the session's state.
    if (ev.state !== "fileReady" && !keepState) this.lastEvent = ev;
    this.renderStatus();
  },

  renderStatus() {
    const ev = this.lastEvent;
    if (!ev) return;
    // An ended receive whose list had come: how it went, the files and bytes
    // saved (after the failure's own line).
    if (this.ended && this.files.length > 0) {
      const box = this.el("recv-status");
      const ev = this.ended.ev;
      const hostStopped = ev.state === "disconnected" && ev.reasonKey === "client.host_stopped";
      const r = receiveSummary(this.files, this.ended.failed, hostStopped ? "client.receive_host_stopped" : null);
      if (this.ended.failed) TRANSFER_VIEW.render(box, this.ended.ev, "");
      else box.replaceChildren();
      const tone = r.key === "client.receive_complete" ? "ok-text" : this.ended.failed ? "error-text" : "warn-text";
      const size = formatSize(r.bytes, TRANSFER_VIEW.units().storage);
      box.append(h("p", { class: "status receive-summary " + tone, i18n: [r.key, { n: r.n, total: r.total, size }] }));
      this.renderChanges(box);
      box.hidden = false;
      return;
    }
    // Every offered file is here (a file gone at the host is named below):
    // the session's end as the user sees it, whatever the last tick still
    // said.
    const done = this.transferId && this.files.some((f) => f.state === "saved") &&
      this.files.every((f) => f.state === "saved" || f.gone);
    const partly = done ? savedHeadline(this.files) : null;
    const shown = done ? { role: "receiver", state: "saved", path: ev.path, relayLimited: ev.relayLimited, headline: partly } : ev;
    const box = this.el("recv-status");
    TRANSFER_VIEW.render(box, shown, this.sas);
    if (this.peer && this.transferId) box.append(h("p", { class: "muted small", i18n: ["sas.with_peer", { tag: "@" + this.peer }] }));
    this.renderChanges(box);
  },

  renderChanges(box) {
    for (const c of this.changes)
      box.append(h("p", { class: "warn-text small source-change", i18n: [c.gone ? "client.source_gone" : "client.source_changed", { name: c.name }] }));
    for (const row of this.renamed) {
      const notice = savedAsNotice(row, I18N.t(row.inTheWay[0], row.inTheWay[1]));
      if (notice) box.append(h("p", { class: "small saved-as-notice", i18n: notice }));
    }
  },

  renderFiles() {
    const box = this.el("recv-catalog");
    box.hidden = this.files.length === 0;
    const units = TRANSFER_VIEW.units();
    this.el("recv-files").replaceChildren(...this.files.map((f, i) => {
      const actions = [];
      if (f.state === "saved") {
        // No average for a file none of whose bytes came over the link.
        actions.push(h("span", { class: "ok-text", i18n: f.savedRate > 0
          ? ["web.saved_stats", { size: formatSize(f.savedBytes || f.size, units.storage), rate: formatSize(f.savedRate, units.storage) }]
          : ["web.saved"] }));
        // The name to look for on disk, when it is not the one offered.
        if (f.savedAs) {
          actions.push(h("span", { class: "muted saved-as", i18n: ["client.saved_as", { name: f.savedAs }],
            title: f.inTheWay ? I18N.t(f.inTheWay[0], f.inTheWay[1]) : null }));
        }
      } else if (f.state === "downloading") {
        // Nothing comes: the row waits for the host, and may still be paused.
        const waits = this.waits && !!this.transferId;
        actions.push(waits ? h("span", { class: "warn-text", i18n: ["reconnect.file_waiting"] })
          : h("span", { class: "muted", i18n: ["web.downloading"] }));
        if (f.arrivesAs) actions.push(h("span", { class: "muted saved-as", i18n: ["client.arrives_as", { name: f.arrivesAs }] }));
        actions.push(h("button", { type: "button", class: "btn small", i18n: ["web.btn_pause"], onclick: () => this.pause(i) }));
      } else if (f.state === "paused") {
        actions.push(h("span", { class: "muted", i18n: ["client.paused"] }));
        actions.push(h("button", { type: "button", class: "btn small", i18n: ["web.btn_resume"], onclick: () => this.download([i]) }));
      } else if (f.state === "queued") {
        actions.push(h("span", { class: "muted", i18n: ["web.file_queued"] }));
      } else if (f.state === "waiting") {
        actions.push(h("span", { class: "warn-text", i18n: ["reconnect.file_waiting"] }));
      } else if (f.state === "notReceived") {
        const why = f.reason ? (f.reason.key ? I18N.t(f.reason.key, f.reason.values) : f.reason.text) : "";
        actions.push(h("span", { class: "error-text", i18n: ["client.not_received"], title: why }));
      } else {
        if (f.hashing) actions.push(h("span", { class: "muted", i18n: ["web.hashing"] }));
        actions.push(h("button", { type: "button", class: "btn small", i18n: ["web.btn_download"], disabled: !this.transferId, onclick: () => this.download([i]) }));
      }
      if (f.changed) actions.unshift(h("span", { class: "warn-text small", i18n: ["client.changed_at_host"] }));
      return h("li", { class: "file-row", "data-state": f.state, "data-waits": f.state === "downloading" && this.waits ? "true" : null },
        h("span", { class: "file-name grow", text: f.relPath || f.name }),
        h("span", { class: "muted", text: formatSize(f.size, units.storage) }),
        ...actions);
    }));
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { rowForFile, downloadingRow, receiveSummary, savedHeadline, catalogRows, goneRows, listIndices, downloadAllIndices,
    waitForHost, inTheWayParts, savedAsNotice };
}
