// CONTACTS: the user's @tag and its claim, the contact list with its
// requests, the chat with each contact and its preferences, the file offers
// between tags, and the notifications that live tag events raise.
//
// Everything another person typed (tags, chat bodies, file names) reaches the
// page through textContent only.
"use strict";

const CHAT_PAGE = 50;
// The gate's word while the daemon has not heard from the tag service yet.
const CONTACTS_WAITING = "waiting";
const CHAT_DELETED_KEEP = 500;
const PINNED_BODY_CHARS = 120;

// One chat's preferences with every member present.
function chatPref(p) {
  const v = p || {};
  return {
    pinned: !!v.pinned, archived: !!v.archived, muted: !!v.muted,
    cleared_seq: Number(v.cleared_seq) || 0, cleared_ts: Number(v.cleared_ts) || 0,
    pinned_msg_id: v.pinned_msg_id || "", pinned_msg_body: v.pinned_msg_body || "",
    deleted: Array.isArray(v.deleted) ? v.deleted.slice() : [],
  };
}

// Adds a page of history (newest first) to `held` (oldest first), without
// what the chat's clear marks hide, what was deleted here, or what is held.
function mergeMessages(held, page, pref) {
  const p = chatPref(pref);
  const ids = new Set(held.map((m) => m.id));
  const fresh = page.filter((m) => m.seq > p.cleared_seq && !(m.ts && m.ts <= p.cleared_ts) &&
    !p.deleted.includes(m.id) && !ids.has(m.id));
  return fresh.reverse().concat(held).sort((a, b) => (a.seq || Infinity) - (b.seq || Infinity));
}

// The marks of a cleared history: never lowered, raised to what is loaded.
function clearedPref(pref, messages, nowSec) {
  const p = chatPref(pref);
  const seqs = messages.map((m) => Number(m.seq) || 0);
  const tss = messages.map((m) => Number(m.ts) || 0);
  p.cleared_seq = Math.max(p.cleared_seq, ...seqs, 0);
  p.cleared_ts = Math.max(p.cleared_ts, nowSec, ...tss);
  p.pinned_msg_id = "";
  p.pinned_msg_body = "";
  return p;
}

// A pinned message's line: its first non-blank line, cut to 120 characters,
// with "…" when it was cut or the message goes on.
function pinnedBody(body) {
  const lines = String(body || "").split("\n");
  const i = lines.findIndex((l) => l.trim() !== "");
  if (i < 0) return "";
  const line = lines[i].trim();
  const more = lines.slice(i + 1).some((l) => l.trim() !== "");
  return line.length > PINNED_BODY_CHARS ? line.slice(0, PINNED_BODY_CHARS) + "…" : line + (more ? "…" : "");
}

// The ids deleted here, the newest 500 kept.
function withDeleted(deleted, id) {
  const out = deleted.filter((d) => d !== id).concat([id]);
  return out.slice(Math.max(0, out.length - CHAT_DELETED_KEEP));
}

// The notification a live tag event raises: [key, params], or null. A
// replayed event raises none, nor does a message of a muted chat.
function tagNotice(ev, prefs) {
  if (ev.kind !== "Tag" || ev.replay) return null;
  const tag = "@" + (ev.from || "");
  switch (ev.event) {
    case "contactRequest": return ["chat.contact_request_notif", { tag }];
    case "contactAccepted": return ["chat.contact_accepted_notif", { tag }];
    case "offer": return ["notif.offer", { tag }];
    case "offerDeclined": return ["offer.declined_by", { tag }];
    case "offerCanceled": return ["offer.canceled_by", { tag }];
    case "message": return chatPref((prefs || {})[ev.from]).muted ? null : ["chat.message_notif", { tag }];
    default: return null;
  }
}

// The order of the contact list: requests to answer, pinned chats, the
// others by tag, requests sent; archived chats apart.
function contactGroups(contacts, prefs) {
  const pref = (c) => chatPref((prefs || {})[c.tag]);
  const byTag = (a, b) => (pref(b).pinned - pref(a).pinned) || a.tag.localeCompare(b.tag);
  const trusted = contacts.filter((c) => c.state === "trusted");
  return {
    incoming: contacts.filter((c) => c.state === "pendingIn").sort(byTag),
    trusted: trusted.filter((c) => !pref(c).archived).sort(byTag),
    outgoing: contacts.filter((c) => c.state === "pendingOut").sort(byTag),
    archived: trusted.filter((c) => pref(c).archived).sort(byTag),
  };
}

const CONTACTS = {
  me: null,
  contacts: [],
  offers: { incoming: [], outgoing: [] },
  prefs: {},
  prefsLoaded: false,
  chats: new Map(),   // peer -> { messages, end, loading }
  unread: new Map(),  // peer -> count
  selected: null,
  waitingOffer: null, // { id, to, files, totalBytes, transferId }
  pins: [],
  checkTimer: null,
  toastMs: 6000,

  el(id) { return document.getElementById(id); },

  wire() {
    this.wait = new ServerWait(this.el("contacts-wait"), () => this.retry());
    EVENTS.on((ev) => this.onEvent(ev));
    EVENTS.onReopen(() => this.resync());
    SHELL.onShow("contacts", () => this.refresh());
    I18N.onChange(() => this.render());
    this.el("tag-claim-input").addEventListener("input", () => this.checkLater());
    this.el("tag-claim").addEventListener("click", () => this.claim());
    this.el("contacts-signin").addEventListener("click", () => ACCOUNT.signIn());
    this.el("contact-add").addEventListener("click", () => this.request());
    this.el("contact-add-input").addEventListener("keydown", (e) => { if (e.key === "Enter") this.request(); });
    this.el("chat-send").addEventListener("click", () => this.send());
    this.el("chat-input").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); this.send(); }
    });
    this.el("chat-older").addEventListener("click", () => this.loadHistory(this.selected, true));
    this.el("tag-copy").addEventListener("click", () => this.copyTag());
    this.el("tag-enabled").addEventListener("change", (e) => this.setEnabled(e.target.checked));
    this.refresh();
  },

  signedOutText() {
    if (!this.me || !this.me.signedIn) return "chat.signin";
    if (this.me.loaded === false) return CONTACTS_WAITING;
    if (this.me.supported === false) return "chat.unsupported";
    if (!this.me.claimed) return "chat.claim_first";
    return null;
  },

  async refresh() {
    try {
      this.me = await API.get("/api/tag/me");
    } catch (e) {
      this.me = null;
    }
    const ready = !this.signedOutText();
    if (ready) {
      await Promise.all([this.loadContacts(), this.loadOffers(), this.loadPrefs(), this.loadPins()]);
    }
    this.render();
  },

  // The page's Retry: the daemon asks the tag service again now.
  async retry() {
    try {
      await API.post("/api/tag/retry", {});
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    await this.refresh();
  },

  async loadContacts() {
    try {
      const reply = await API.get("/api/tag/contacts");
      this.contacts = reply.contacts || [];
    } catch (e) {
      // The last good list stays.
    }
  },

  async loadOffers() {
    try {
      const reply = await API.get("/api/tag/offers");
      this.offers = { incoming: reply.incoming || [], outgoing: reply.outgoing || [] };
    } catch (e) {
      // The last good list stays.
    }
  },

  async loadPrefs() {
    if (this.prefsLoaded) return;
    try {
      const reply = await API.get("/api/tag/chat-prefs");
      this.prefs = reply.chats || {};
      this.prefsLoaded = true;
    } catch (e) {
      this.prefs = {};
    }
  },

  async loadPins() {
    try {
      const reply = await API.get("/api/tag/pins");
      this.pins = reply.pins || [];
    } catch (e) {
      this.pins = [];
    }
  },

  async forgetPin(tag) {
    const ok = await SHELL.confirm("tag.pins_forget_title", "tag.pins_forget_body", "tag.pins_forget", { tag: "@" + tag });
    if (!ok) return;
    try {
      await API.request("DELETE", "/api/tag/pins/" + encodeURIComponent(tag));
      this.notify("tag.pins_forgotten", { tag: "@" + tag });
    } catch (e) {
      SHELL.errorKey("tag.pins_forget_failed", { error: errorValue(e) });
    }
    await this.loadPins();
    this.render();
  },

  // Receiving by @tag on or off.
  async setEnabled(on) {
    try {
      await API.post("/api/tag/settings", { enabled: on });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    await this.refresh();
  },

  pref(peer) { return chatPref(this.prefs[peer]); },

  // Changes one chat's preferences here first, then saves that chat's whole
  // record alone; the reply and a failure are not waited for.
  setPref(peer, change) {
    const p = this.pref(peer);
    change(p);
    this.prefs[peer] = p;
    API.post("/api/tag/chat-prefs", { chats: { [peer]: p } }).catch(() => {});
    this.render();
  },

  // ---- the events

  onEvent(ev) {
    if (ev.kind !== "Tag") return;
    const notice = tagNotice(ev, this.prefs);
    switch (ev.event) {
      case "profile":
        this.refresh();
        return;
      case "inbox":
        if (this.me) {
          this.me.inboxUp = !!ev.up;
          this.me.inboxError = ev.up ? "" : ev.error || "";
        }
        if (ev.up) this.refresh();
        else this.render();
        return;
      case "contactRequest":
      case "contactAccepted":
        this.loadContacts().then(() => this.render());
        break;
      case "offer":
      case "offerAccepted":
      case "offerDeclined":
      case "offerCanceled":
        this.offerEvent(ev);
        break;
      case "message":
        this.incoming(ev);
        if (notice && this.selected === ev.from && SHELL.current === "contacts" && !document.hidden) return;
        break;
      case "messageDeleted":
        this.removeMessage(ev.from, ev.id);
        break;
      default:
        return;
    }
    if (notice) this.notify(notice[0], notice[1], ev.event === "message" ? ev.from : null);
  },

  offerEvent(ev) {
    const w = this.waitingOffer;
    if (w && ev.id === w.id) {
      if (ev.event === "offerAccepted" && ev.transferId) {
        // The daemon hosts the accepted offer itself; the page follows that session.
        w.transferId = ev.transferId;
        SEND.adoptOffer(ev.transferId, w.to);
        this.waitingOffer = null;
      } else if (ev.event === "offerDeclined" || ev.event === "offerCanceled") {
        this.waitingOffer = null;
        SEND.offerEnded();
      }
    }
    this.loadOffers().then(() => this.render());
  },

  // A toast of catalogue words (with a second line `more`, [key, params]); a
  // click on a message's opens its chat.
  notify(key, params, peer, more) {
    const toast = more
      ? h("div", { class: "toast", role: "status" }, h("strong", { i18n: [key, params] }), h("div", { class: "small", i18n: more }))
      : h("div", { class: "toast", role: "status", i18n: [key, params] });
    if (peer) {
      toast.classList.add("clickable");
      toast.addEventListener("click", () => { SHELL.go("contacts"); this.select(peer); toast.remove(); });
    }
    this.el("toasts").append(toast);
    setTimeout(() => toast.remove(), this.toastMs);
  },

  // ---- the tag and its claim

  checkLater() {
    clearTimeout(this.checkTimer);
    const line = this.el("tag-claim-check");
    line.hidden = true;
    this.checkTimer = setTimeout(() => this.check(), 300);
  },

  async check() {
    const tag = this.el("tag-claim-input").value.trim();
    const line = this.el("tag-claim-check");
    if (!tag) return;
    I18N.set(line, "tag.checking");
    line.className = "muted small";
    line.hidden = false;
    try {
      const r = await API.get("/api/tag/check?tag=" + encodeURIComponent(tag));
      if (this.el("tag-claim-input").value.trim() !== tag) return;
      I18N.set(line, r.available ? "tag.available" : "tag.taken");
      line.className = r.available ? "ok-text small" : "error-text small";
      this.showSuggestions(r.available ? [] : r.suggestions || []);
    } catch (e) {
      showErrorText(line, e.message, e.i18n);
      line.className = "error-text small";
    }
  },

  showSuggestions(list) {
    const box = this.el("tag-suggestions");
    box.hidden = list.length === 0;
    box.replaceChildren(h("span", { class: "muted small", i18n: ["tag.suggestions_label"] }),
      ...list.map((s) => h("button", { type: "button", class: "btn small subtle", text: "@" + s, onclick: () => {
        this.el("tag-claim-input").value = s;
        this.check();
      } })));
  },

  async claim() {
    const tag = this.el("tag-claim-input").value.trim();
    if (!tag) return;
    let reply;
    try {
      reply = await API.post("/api/tag/claim", { tag });
    } catch (e) {
      const line = this.el("tag-claim-check");
      I18N.set(line, "tag.claim_error", { error: errorValue(e) });
      line.className = "error-text small";
      line.hidden = false;
      if (e.body && Array.isArray(e.body.suggestions)) this.showSuggestions(e.body.suggestions);
      return;
    }
    this.notify("tag.claimed_toast", { tag: "@" + reply.tag });
    await this.refresh();
  },

  async copyTag() {
    if (!this.me || !this.me.tag) return;
    try {
      await navigator.clipboard.writeText("@" + this.me.tag);
      this.notify("tag.copy_toast");
    } catch (e) {
      // No clipboard here: the tag stays on screen to copy by hand.
    }
  },

  // ---- contacts

  async request() {
    const input = this.el("contact-add-input");
    const tag = input.value.trim().replace(/^@/, "");
    if (!tag) return;
    try {
      const r = await API.post("/api/tag/contacts/request", { tag });
      input.value = "";
      this.notify("chat.add_sent", { tag: "@" + (r.tag || tag) });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
      return;
    }
    await this.loadContacts();
    this.render();
  },

  async answer(tag, accept) {
    try {
      await API.post("/api/tag/contacts/" + (accept ? "accept" : "decline"), { tag });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    await this.loadContacts();
    if (accept) this.select(tag);
    this.render();
  },

  async removeContact(tag) {
    const ok = await SHELL.confirm("chat.remove", "chat.remove", "chat.remove");
    if (!ok) return;
    try {
      await API.request("DELETE", "/api/tag/contacts/" + encodeURIComponent(tag));
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    if (this.selected === tag) this.selected = null;
    await this.loadContacts();
    this.render();
  },

  contact(tag) { return this.contacts.find((c) => c.tag === tag); },

  select(tag) {
    this.selected = tag;
    this.unread.delete(tag);
    const chat = this.chats.get(tag);
    if (!chat || !chat.loaded) this.loadHistory(tag, false);
    this.render();
    this.el("chat-input").focus();
  },

  // ---- the chat

  chat(peer) {
    if (!this.chats.has(peer)) this.chats.set(peer, { messages: [], end: false, loaded: false, oldest: null });
    return this.chats.get(peer);
  },

  // The events of a closed socket were missed: the lists are read again, and
  // the newest page of every chat held, so that no message that arrived
  // meanwhile is missing from it.
  async resync() {
    await this.refresh();
    for (const [peer, chat] of this.chats) if (chat.loaded) this.loadHistory(peer, false, true);
  },

  // `again`: the newest page of a chat already read, for what it lacks; what
  // the chat knows of its older pages stays.
  async loadHistory(peer, older, again) {
    if (!peer) return;
    const chat = this.chat(peer);
    if (chat.loading) return;
    chat.loading = true;
    let q = "/api/tag/messages?peer=" + encodeURIComponent(peer) + "&limit=" + CHAT_PAGE;
    if (older && chat.oldest !== null) q += "&before=" + chat.oldest;
    try {
      const reply = await API.get(q);
      const page = reply.messages || [];
      for (const m of page) if (chat.oldest === null || m.seq < chat.oldest) chat.oldest = m.seq;
      chat.messages = mergeMessages(chat.messages, page, this.prefs[peer]);
      if (!again) chat.end = page.length < CHAT_PAGE;
      chat.loaded = true;
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    chat.loading = false;
    this.render();
  },

  incoming(ev) {
    const peer = ev.from;
    const chat = this.chat(peer);
    const pref = this.pref(peer);
    if (pref.deleted.includes(ev.id) || chat.messages.some((m) => m.id === ev.id)) return;
    if (ev.ts && ev.ts <= pref.cleared_ts) return;
    chat.messages.push({ id: ev.id, seq: 0, out: false, body: ev.body || "", ts: ev.ts || 0 });
    if (this.selected !== peer || SHELL.current !== "contacts") this.unread.set(peer, (this.unread.get(peer) || 0) + 1);
    this.render();
  },

  removeMessage(peer, id) {
    const chat = this.chats.get(peer);
    if (chat) chat.messages = chat.messages.filter((m) => m.id !== id);
    if (this.pref(peer).pinned_msg_id === id) this.setPref(peer, (p) => { p.pinned_msg_id = ""; p.pinned_msg_body = ""; });
    this.render();
  },

  async send() {
    const peer = this.selected;
    const input = this.el("chat-input");
    const body = input.value;
    if (!peer || !body.trim()) return;
    input.value = "";
    const msg = { id: "", seq: 0, out: true, body, ts: 0, pending: true };
    this.chat(peer).messages.push(msg);
    this.render();
    try {
      const r = await API.post("/api/tag/messages", { to: peer, body });
      msg.id = r.id;
      msg.ts = r.ts;
    } catch (e) {
      msg.failed = e.message;
    }
    msg.pending = false;
    this.render();
  },

  // Deletes a message here only, or for both sides when the box is ticked.
  async deleteMessage(peer, m) {
    const [ok, both] = await SHELL.confirmWithCheck("chat.delete_message", "chat.delete_title", "chat.delete_message",
      undefined, "chat.delete_for_peer", { tag: "@" + peer });
    if (!ok) return;
    if (!both) {
      this.setPref(peer, (p) => {
        p.deleted = withDeleted(p.deleted, m.id);
        if (p.pinned_msg_id === m.id) { p.pinned_msg_id = ""; p.pinned_msg_body = ""; }
      });
      const chat = this.chat(peer);
      chat.messages = chat.messages.filter((x) => x.id !== m.id);
      this.render();
      return;
    }
    try {
      await API.post("/api/tag/messages/" + encodeURIComponent(m.id) + "/delete", {});
      this.removeMessage(peer, m.id);
    } catch (e) {
      SHELL.errorKey("chat.delete_failed", { err: errorValue(e) });
      const chat = this.chat(peer);
      chat.messages = [];
      chat.oldest = null;
      chat.loaded = false;
      this.loadHistory(peer, false);
    }
  },

  clearHistory(peer, alsoFlags) {
    const messages = this.chat(peer).messages;
    this.setPref(peer, (p) => {
      Object.assign(p, clearedPref(p, messages, Math.floor(Date.now() / 1000)));
      if (alsoFlags) { p.pinned = false; p.archived = false; p.muted = false; }
    });
    this.chat(peer).messages = [];
    this.render();
  },

  // ---- offers

  // The send basket offered to a tag; one waiting offer at a time.
  async offer(tag, paths) {
    if (this.waitingOffer) {
      SHELL.errorKey("chat.offer_pending_first");
      return null;
    }
    let r;
    try {
      r = await API.post("/api/tag/offers", { to: tag, paths });
    } catch (e) {
      SHELL.error(e.message, e.i18n);
      return null;
    }
    this.waitingOffer = { id: r.id, to: r.to, files: r.files || [], totalBytes: r.totalBytes || 0 };
    this.loadOffers().then(() => this.render());
    return r;
  },

  async cancelOffer() {
    const w = this.waitingOffer;
    if (!w) return;
    try {
      await API.post("/api/tag/offers/" + encodeURIComponent(w.id) + "/cancel", {});
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    this.waitingOffer = null;
    SEND.offerEnded();
    await this.loadOffers();
    this.render();
  },

  async declineOffer(o) {
    try {
      await API.post("/api/tag/offers/" + encodeURIComponent(o.id) + "/decline", {});
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    await this.loadOffers();
    this.render();
  },

  async acceptOffer(o) {
    if (RECEIVE.transferId) {
      SHELL.errorKey("offer.busy_later");
      return;
    }
    let outDir = this.el("recv-folder").value.trim();
    if (!outDir) {
      await chooseReceiveFolder();
      outDir = this.el("recv-folder").value.trim();
      if (!outDir) return;
    }
    try {
      const r = await API.post("/api/tag/offers/" + encodeURIComponent(o.id) + "/accept", { alsoTrust: !!o.isContact, outDir });
      RECEIVE.adoptOffer(r.transferId, r.from || o.from);
      SHELL.go("receive");
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    }
    await this.loadOffers();
    this.render();
  },

  // ---- drawing

  render() {
    this.renderBadge();
    const why = this.signedOutText();
    const waiting = why === CONTACTS_WAITING;
    this.el("contacts-gate").hidden = !why || waiting;
    const gateText = this.el("contacts-gate-text");
    if (why === "chat.unsupported" && this.me.unsupportedText) {
      // The server said why it refuses the tag service.
      gateText.removeAttribute("data-i18n-args");
      showErrorText(gateText, this.me.unsupportedText);
    } else if (why && !waiting) {
      I18N.set(gateText, why);
    }
    this.renderWait(waiting);
    this.el("contacts-signin").hidden = why !== "chat.signin";
    this.el("tag-claim-box").hidden = !(this.me && this.me.signedIn && !waiting && this.me.supported !== false && !this.me.claimed);
    this.el("contacts-main").hidden = !!why;
    if (why) return;
    this.el("tag-me").textContent = "@" + this.me.tag;
    const offline = this.el("tag-inbox-offline");
    offline.hidden = this.me.inboxUp !== false;
    if (this.me.inboxError) I18N.set(offline, "tag.inbox_offline_reason", { reason: this.me.inboxError });
    else I18N.set(offline, "tag.inbox_offline");
    this.el("tag-enabled").checked = !!this.me.enabled && this.me.localEnabled !== false;
    this.renderList();
    this.renderOffers();
    this.renderChat();
    this.renderPins();
  },

  // Until the daemon heard from the tag service: whom it waits for, and the
  // last fetch's failure with Retry.
  renderWait(waiting) {
    if (!waiting) {
      this.wait.done();
      return;
    }
    if (this.me.loadError) {
      const parts = errorParts({ errorKey: this.me.loadErrorKey, errorValues: this.me.loadErrorValues, error: this.me.loadError }, (k) => I18N.has(k));
      this.wait.fail(this.me.loadError, parts || undefined);
    }
    if (this.me.fetching || !this.me.loadError) this.wait.start(this.me.server || "");
  },

  renderPins() {
    this.el("pins-empty").hidden = this.pins.length > 0;
    this.el("pin-list").replaceChildren(...this.pins.map((p) => h("li", { class: "file-row", "data-tag": p.tag },
      h("span", { class: "grow file-name", text: "@" + p.tag }),
      h("span", { class: p.verified ? "ok-text small" : "muted small", i18n: [p.verified ? "tag.pins_verified" : "tag.pins_unverified"] }),
      p.firstSeen ? h("span", { class: "muted small", i18n: ["tag.pins_first_seen", { date: formatWhen(p.firstSeen * 1000) }] }) : null,
      h("button", { type: "button", class: "btn small pin-forget", i18n: ["tag.pins_forget"], onclick: () => this.forgetPin(p.tag) }))));
  },

  renderBadge() {
    const n = [...this.unread.entries()].filter(([peer]) => !this.pref(peer).muted).reduce((a, [, c]) => a + c, 0)
      + this.offers.incoming.length;
    const badge = this.el("contacts-badge");
    badge.hidden = n === 0;
    badge.textContent = String(n);
  },

  contactRow(c) {
    const unread = this.unread.get(c.tag) || 0;
    const pref = this.pref(c.tag);
    const row = h("li", { class: "contact" + (this.selected === c.tag ? " selected" : ""), "data-tag": c.tag },
      h("span", { class: "presence" + (c.online ? " on" : ""), "aria-hidden": "true" }),
      h("span", { class: "grow file-name contact-tag", text: "@" + c.tag }),
      pref.pinned ? h("span", { class: "muted small", "aria-hidden": "true", text: "\u2605" }) : null,
      unread && !pref.muted ? h("span", { class: "rail-badge", text: String(unread) }) : null);
    if (c.state === "pendingIn") {
      row.append(h("button", { type: "button", class: "btn small primary contact-accept", i18n: ["chat.accept"], onclick: () => this.answer(c.tag, true) }),
        h("button", { type: "button", class: "btn small contact-decline", i18n: ["chat.decline"], onclick: () => this.answer(c.tag, false) }));
    } else if (c.state === "pendingOut") {
      row.append(h("span", { class: "muted small", i18n: ["chat.pending_out"] }));
    } else {
      row.classList.add("clickable");
      row.addEventListener("click", () => this.select(c.tag));
    }
    return row;
  },

  renderList() {
    const g = contactGroups(this.contacts, this.prefs);
    const section = (key, list) => list.length === 0 ? [] :
      [h("li", { class: "contact-group muted small", i18n: [key] }), ...list.map((c) => this.contactRow(c))];
    this.el("contact-list").replaceChildren(
      ...section("chat.pending_in", g.incoming),
      ...section("contacts.trusted", g.trusted),
      ...section("chat.pending_out", g.outgoing),
      ...section("chat.archived_group", g.archived));
    this.el("contacts-empty").hidden = this.contacts.length > 0;
  },

  renderOffers() {
    const units = TRANSFER_VIEW.units();
    const list = this.offers.incoming;
    this.el("offers-box").hidden = list.length === 0;
    this.el("offer-list").replaceChildren(...list.map((o) => {
      const files = o.files || [];
      const from = "@" + o.from;
      const size = formatSize(o.totalBytes, units.storage);
      const body = files.length === 1
        ? h("span", { i18n: ["offer.incoming_body", { tag: from, file: files[0].n, size }] })
        : h("span", { i18n: ["offer.incoming_body_multi", { tag: from, n: files.length, size }] });
      return h("li", { class: "offer", "data-id": o.id },
        h("div", { class: "grow stack-tight" }, body,
          !o.verified && !o.isContact ? h("span", { class: "warn-text small offer-unknown", i18n: ["offer.unknown_sender"] }) : null,
          h("ul", { class: "offer-files muted small" }, ...files.slice(0, 5).map((f) => h("li", { text: f.n + " · " + formatSize(f.s, units.storage) })))),
        h("button", { type: "button", class: "btn small primary offer-accept", i18n: ["offer.accept"], onclick: () => this.acceptOffer(o) }),
        h("button", { type: "button", class: "btn small offer-decline", i18n: ["offer.decline"], onclick: () => this.declineOffer(o) }));
    }));
  },

  renderChat() {
    const peer = this.selected;
    const c = peer && this.contact(peer);
    this.el("chat-none").hidden = !!c;
    this.el("chat-pane").hidden = !c;
    if (!c) return;
    const pref = this.pref(peer);
    this.el("chat-peer").textContent = "@" + peer;
    I18N.set(this.el("chat-presence"), c.online ? "chat.online" : "chat.offline");
    const action = (key, fn, cls) => h("button", { type: "button", class: "btn small " + (cls || ""), i18n: [key], onclick: fn });
    this.el("chat-actions").replaceChildren(
      action("chat.attach", () => SEND.offerTo(peer), "chat-attach"),
      action(pref.pinned ? "chat.unpin_chat" : "chat.pin_chat", () => this.setPref(peer, (p) => { p.pinned = !p.pinned; }), "chat-pin"),
      action(pref.archived ? "chat.unarchive" : "chat.archive", () => this.setPref(peer, (p) => { p.archived = !p.archived; }), "chat-archive"),
      action(pref.muted ? "chat.unmute" : "chat.mute", () => this.setPref(peer, (p) => { p.muted = !p.muted; }), "chat-mute"),
      action("chat.clear_history", () => this.clearHistory(peer, false), "chat-clear"),
      action("chat.delete_chat", () => this.clearHistory(peer, true), "chat-delete"),
      action("chat.remove", () => this.removeContact(peer), "chat-remove"));
    const pinned = this.el("chat-pinned");
    pinned.hidden = !pref.pinned_msg_id;
    pinned.replaceChildren("\u2605 " + pref.pinned_msg_body + " ",
      h("button", { type: "button", class: "link small chat-unpin", i18n: ["chat.unpin_chat"],
        onclick: () => this.setPref(peer, (p) => { p.pinned_msg_id = ""; p.pinned_msg_body = ""; }) }));
    const chat = this.chat(peer);
    this.el("chat-older").hidden = !chat.loaded || chat.end;
    this.el("chat-loading").hidden = chat.loaded;
    const log = this.el("chat-log");
    const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
    log.replaceChildren(...chat.messages.map((m) => this.messageRow(peer, m)));
    if (atBottom) log.scrollTop = log.scrollHeight;
  },

  messageRow(peer, m) {
    const meta = [];
    if (m.ts) meta.push(h("span", { text: formatWhen(m.ts * 1000) }));
    if (m.pending) meta.push(h("span", { text: "…" }));
    if (m.failed) meta.push(h("span", { class: "error-text", i18n: ["chat.send_failed_hint"] }));
    const acts = m.id ? [
      h("button", { type: "button", class: "link small msg-pin", i18n: ["chat.pin_message"], onclick: () => this.setPref(peer, (p) => { p.pinned_msg_id = m.id; p.pinned_msg_body = pinnedBody(m.body); }) }),
      h("button", { type: "button", class: "link small msg-hide", i18n: ["chat.delete_message"], onclick: () => this.deleteMessage(peer, m) }),
    ] : [];
    return h("li", { class: "msg " + (m.out ? "out" : "in") + (m.failed ? " failed" : ""), "data-id": m.id || "" },
      h("div", { class: "msg-body", text: m.body }),
      h("div", { class: "msg-meta muted small" }, ...meta, ...acts));
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { chatPref, mergeMessages, clearedPref, pinnedBody, withDeleted, tagNotice, contactGroups };
}
