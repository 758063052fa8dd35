// SEND: the basket of picked files and folders, the transfer code, and the
// host session that offers them. While hosting, additions go into the
// running session and removals take the matching entries out of it.
"use strict";

// The route options of a host or join request, from the settings.
function routeOptions(s) {
  const opts = {
    signalUrl: s.signal || "",
    relay: !!s.relay,
    noFallback: !!s.no_fallback,
    forceTurn: !!s.force_turn,
    transport: s.transport || "auto",
    cipher: s.cipher || "auto",
    multiconnect: !!s.multiconnect,
  };
  if (opts.multiconnect && Array.isArray(s.selected_ifaces)) opts.interfaces = s.selected_ifaces.slice();
  return opts;
}

// The hosted entries that belong to a basket item: the file itself, or every
// file below a folder of that name.
function entriesOf(item, files) {
  return files.filter((f) => {
    const rel = f.relPath || f.name;
    return item.isDir ? rel.startsWith(item.name + "/") : rel === item.name;
  });
}

// The basket items of one dropped file's upload reply. The reply names the
// staged copy but not its size, which the page knows from the file itself.
function droppedItems(reply, file) {
  return ((reply && reply.items) || []).map((it) => (it.size === undefined ? Object.assign({}, it, { size: file.size }) : it));
}

// The last cell of a one-to-many receiver's row: "done" once it took every
// file, "stopped" once its receiver stopped before that, "disconnected" once
// its link went down before that without a word (it went silent), else its
// rate, "—" until the daemon knows one.
function receiverRate(r, units) {
  if (r.done) return { class: "ok-text", i18n: ["status.receiver_done"] };
  if (r.stopped) return { class: "warn-text", i18n: ["status.receiver_row_stopped"] };
  // Its link went down before it took every file, with no word of why.
  if (r.connected === false) return { class: "warn-text", i18n: ["status.disconnected_msg"] };
  return { class: "muted", text: formatRate(r.bytesPerSec, units.speed) };
}

const SEND = {
  basket: [],
  transferId: null,
  lastEvent: null,
  sas: "",
  filesTimer: null,
  // The session's notices (items left out, say): shown under its status
  // for as long as it runs.
  notices: [],
  // While a start waits for its reply, the events of sessions whose id the
  // page does not know yet: the daemon tells notices as it walks the paths,
  // and a route refused at once, before it answers.
  starting: false,
  early: new Map(),

  el(id) { return document.getElementById(id); },

  wire() {
    this.el("send-add-files").addEventListener("click", () => this.pick("files"));
    this.el("send-add-folder").addEventListener("click", () => this.pick("folders"));
    this.el("send-clear").addEventListener("click", () => this.clear());
    this.el("send-regen").addEventListener("click", () => this.newCode());
    this.el("send-copy").addEventListener("click", () => {
      const code = this.el("send-code").value;
      if (navigator.clipboard) navigator.clipboard.writeText(code).catch(() => {});
    });
    const style = this.el("send-code-style");
    style.value = SETTINGS.get("gen_words", false) ? "words" : "random";
    style.addEventListener("change", () => {
      SETTINGS.save({ gen_words: style.value === "words" });
      const other = document.getElementById("set-gen-words");
      if (other) other.checked = style.value === "words";
      if (!this.transferId) this.newCode();
    });
    document.getElementById("set-gen-words").addEventListener("change", (e) => {
      style.value = e.target.checked ? "words" : "random";
      if (!this.transferId) this.newCode();
    });
    this.el("send-target-code").addEventListener("click", () => this.setTarget("code"));
    this.el("send-target-tag").addEventListener("click", () => this.setTarget("tag"));
    this.el("send-offer-cancel").addEventListener("click", () => CONTACTS.cancelOffer());
    this.el("send-start").addEventListener("click", () => this.start());
    this.el("send-stop").addEventListener("click", () => this.stop());
    this.wireDrop();
    EVENTS.on((ev) => this.onEvent(ev));
    I18N.onChange(() => this.renderStatus());
    this.renderBasket();
    return this.newCode();
  },

  async newCode() {
    this.el("send-code").value = await CODES.generate(SETTINGS.get("gen_words", false));
  },

  // Files dropped on the Send card: the browser gives their bytes, never
  // their paths, so each is staged in the daemon first and then offered like
  // a picked file.
  wireDrop() {
    const zone = this.el("page-send");
    zone.addEventListener("dragover", (e) => {
      e.preventDefault();
      zone.classList.add("dropping");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("dropping"));
    zone.addEventListener("drop", async (e) => {
      e.preventDefault();
      zone.classList.remove("dropping");
      const items = [];
      for (const file of e.dataTransfer ? e.dataTransfer.files : []) {
        try {
          const reply = await API.upload("/api/host/upload?name=" + encodeURIComponent(file.name), file);
          items.push(...droppedItems(reply, file));
        } catch (err) {
          SHELL.error(err.message);
        }
      }
      this.addItems(items);
    });
  },

  async pick(kind) {
    let reply;
    try {
      reply = await API.post("/api/pick", { kind });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
      return;
    }
    return this.addItems((reply && reply.items) || []);
  },

  async addItems(items) {
    const fresh = items.filter((it) => !this.basket.some((b) => b.path === it.path));
    if (fresh.length === 0) return;
    if (this.transferId) {
      try {
        const added = await API.post("/api/host/add", { transferId: this.transferId, paths: fresh.map((i) => i.path) });
        TRANSFER_VIEW.notices(this.el("send-status"), added && noticeList(added.skipped, added.skippedKeys));
      } catch (e) {
        SHELL.error(e.message, e.i18n);
        return;
      }
      this.refreshFiles();
    }
    this.basket.push(...fresh);
    this.renderBasket();
  },

  async remove(item) {
    if (this.transferId) {
      try {
        const listed = await API.post("/api/host/files", { transferId: this.transferId });
        for (const f of entriesOf(item, (listed && listed.files) || []))
          await API.post("/api/host/remove", { transferId: this.transferId, id: f.id });
      } catch (e) {
        SHELL.error(e.message, e.i18n);
        return;
      }
      this.refreshFiles();
    }
    this.basket = this.basket.filter((b) => b !== item);
    this.renderBasket();
  },

  async clear() {
    if (this.transferId) {
      try {
        await API.post("/api/host/clear", { transferId: this.transferId });
      } catch (e) {
        SHELL.error(e.message, e.i18n);
        return;
      }
      this.refreshFiles();
    }
    this.basket = [];
    this.renderBasket();
  },

  renderBasket() {
    const units = TRANSFER_VIEW.units();
    const list = this.el("send-basket");
    list.replaceChildren(...this.basket.map((item) => h("li", { class: "basket-item" },
      h("span", { class: "file-name grow", text: item.name, title: item.path }),
      item.isDir ? h("span", { class: "muted", i18n: ["web.basket_folder"] }) : h("span", { class: "muted", text: formatSize(item.size, units.storage) }),
      h("button", { type: "button", class: "btn subtle small", i18n: ["web.basket_remove"], onclick: () => this.remove(item) }))));
    this.el("send-empty").hidden = this.basket.length > 0;
    this.el("send-basket-note").hidden = !this.transferId;
  },

  target: "code",

  // Sending with a code, or offering the basket to a @tag.
  setTarget(kind) {
    this.target = kind;
    this.el("send-target-code").setAttribute("aria-selected", String(kind === "code"));
    this.el("send-target-tag").setAttribute("aria-selected", String(kind === "tag"));
    this.el("send-code-box").hidden = kind !== "code";
    this.el("send-tag-box").hidden = kind !== "tag";
  },

  // The chat's "Send files": this page, addressed to `tag`.
  offerTo(tag) {
    this.setTarget("tag");
    this.el("send-tag").value = "@" + tag;
    SHELL.go("send");
  },

  async startOffer() {
    const tag = this.el("send-tag").value.trim().replace(/^@/, "");
    if (this.basket.length === 0) return SHELL.errorKey("web.err_add_files_first");
    if (!tag) return this.el("send-tag").focus();
    const r = await CONTACTS.offer(tag, this.basket.map((b) => b.path));
    if (!r) return;
    TRANSFER_VIEW.notices(this.el("send-status"), noticeList(r.notices, r.noticesKeys));
    I18N.set(this.el("send-offer-text"), "offer.waiting_for", { tag: "@" + r.to });
    this.el("send-offer").hidden = false;
    this.el("send-start").disabled = true;
  },

  // The offer was accepted: the daemon hosts it, and this page follows.
  adoptOffer(transferId, tag) {
    this.offerEnded();
    this.transferId = transferId;
    this.lastEvent = null;
    this.sas = "";
    this.setHosting(true);
    this.filesTimer = setInterval(() => this.refreshFiles(), 2000);
    this.refreshFiles();
    const box = this.el("send-status");
    box.replaceChildren(h("p", { class: "status", i18n: ["chat.offer_accepted"] }), h("p", { class: "muted small", i18n: ["sas.with_peer", { tag: "@" + tag }] }));
    box.hidden = false;
  },

  offerEnded() {
    this.el("send-offer").hidden = true;
    this.el("send-start").disabled = false;
  },

  async start() {
    if (this.target === "tag") return this.startOffer();
    const code = this.el("send-code").value.trim();
    if (this.basket.length === 0) return SHELL.errorKey("web.err_add_files_first");
    if (code.length < MIN_CODE_CHARS) return SHELL.errorKey("web.err_code_min", { n: MIN_CODE_CHARS });
    const s = SETTINGS.values;
    const body = Object.assign(routeOptions(s), {
      paths: this.basket.map((b) => b.path),
      code,
      bandwidthMbps: Number(s.bandwidth_mbps) > 0 ? Number(s.bandwidth_mbps) : 0,
      compress: s.compress_codec || "off",
      compressLevel: s.compress_level || "default",
      allowFanout: !!s.allow_fanout,
    });
    let reply;
    this.starting = true;
    try {
      reply = await API.post("/api/host", body);
    } catch (e) {
      SHELL.error(e.message, e.i18n);
      return;
    } finally {
      this.starting = false;
    }
    this.transferId = reply.transferId;
    this.lastEvent = null;
    this.sas = "";
    this.notices = [];
    const early = this.early.get(reply.transferId) || [];
    this.early.clear();
    this.setHosting(true);
    this.filesTimer = setInterval(() => this.refreshFiles(), 2000);
    this.refreshFiles();
    // What the session said before its reply came (a route refused at once
    // ends it before the reply): read as if it came now.
    for (const ev of early) this.onEvent(ev);
    this.renderStatus();
  },

  // The page says at once that hosting stopped; the daemon's answer (or its
  // refusal, shown) may come later.
  async stop() {
    const id = this.transferId;
    if (!id) return;
    this.ended(true);
    await disconnectSession(id);
  },

  // `stopped`: the user stopped it, which the status says. `last`: the
  // session's own last event (it ended by itself, a route refused for good
  // say), whose line and notices stay.
  ended(stopped, last) {
    if (this.transferId) ACTIVITY.forget(this.transferId);
    const notices = this.notices;
    this.transferId = null;
    this.lastEvent = null;
    this.notices = [];
    clearInterval(this.filesTimer);
    this.filesTimer = null;
    this.setHosting(false);
    const box = this.el("send-status");
    if (stopped) {
      box.replaceChildren(h("p", { class: "status", i18n: ["web.status_stopped"] }));
      box.hidden = false;
    } else if (last) {
      TRANSFER_VIEW.render(box, last, "");
      TRANSFER_VIEW.notices(box, notices, true);
    }
  },

  setHosting(on) {
    this.el("send-start").hidden = on;
    this.el("send-stop").hidden = !on;
    this.el("send-code").readOnly = on;
    this.el("send-regen").disabled = on;
    this.el("send-hosted").hidden = !on;
    if (!on) this.el("send-status").hidden = true;
    this.renderBasket();
  },

  async refreshFiles() {
    const id = this.transferId;
    if (!id) return;
    let listed;
    try {
      listed = await API.post("/api/host/files", { transferId: id });
    } catch (e) {
      // The page's own session only (not one it stopped meanwhile).
      if (e.status === 404 && this.transferId === id) this.ended();
      return;
    }
    if (this.transferId !== id) return;
    const units = TRANSFER_VIEW.units();
    this.el("send-hosted-list").replaceChildren(...((listed && listed.files) || []).map((f) => h("li", { class: "file-row" },
      h("span", { class: "file-name grow", text: f.relPath || f.name }),
      f.hashing ? h("span", { class: "muted", i18n: ["web.hashing"] }) : null,
      h("span", { class: "muted", text: formatSize(f.size, units.storage) }))));
  },

  onEvent(ev) {
    if (ev.kind !== "Progress") return;
    if (this.starting && ev.transferId && ev.transferId !== this.transferId) {
      const kept = this.early.get(ev.transferId) || [];
      if (kept.length < 256) this.early.set(ev.transferId, kept.concat([ev]));
      return;
    }
    if (!this.transferId || ev.transferId !== this.transferId) return;
    if (ev.state === "notices") {
      this.notices = this.notices.concat(noticeList(ev.notices, ev.noticesKeys));
      this.renderStatus();
      return;
    }
    if (ev.sas) this.sas = ev.sas;
    if (ev.state === "connecting" && !ev.totalChunks) this.sas = "";
    // The session ended by itself (stopped elsewhere, or refused for good):
    // the page no longer hosts, and says how it ended.
    if (transferEnded(ev)) return this.ended(false, ev);
    this.lastEvent = ev;
    this.renderStatus();
  },

  renderStatus() {
    const ev = this.lastEvent;
    if (!this.transferId) return;
    const box = this.el("send-status");
    if (!ev) {
      box.replaceChildren();
      box.hidden = true;
      TRANSFER_VIEW.notices(box, this.notices);
      return;
    }
    TRANSFER_VIEW.render(box, ev, this.sas);
    if (ev.receivers && ev.receivers.length) {
      const units = TRANSFER_VIEW.units();
      box.append(h("h3", { i18n: ["web.receivers_head"] }), h("ul", { class: "files" }, ...ev.receivers.map((r) => h("li", { class: "file-row" },
        h("span", { class: "grow", text: "#" + r.tag }),
        h("span", { class: "sas-inline", text: r.sas }),
        h("span", { class: "muted", text: Math.round((r.frac || 0) * 100) + "%" }),
        h("span", receiverRate(r, units))))));
    }
    TRANSFER_VIEW.notices(box, this.notices, true);
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { routeOptions, entriesOf, droppedItems, receiverRate };
}
