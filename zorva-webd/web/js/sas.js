// SAS: the security-code prompt. A "sasConfirm" event shows the digits; the
// user's answer goes to /api/confirm-sas once. Escape refuses. Prompts that
// arrive while one is shown wait their turn; a "sasWithdrawn" event takes
// one down with its reason.
"use strict";

const SAS = {
  queue: [],
  shown: null,
  timer: null,
  // The daemon stops waiting for an answer after this long.
  expiryMs: 300000,

  wire() {
    EVENTS.on((ev) => {
      if (ev.kind === "Progress" && ev.state === "sasConfirm" && ev.confirmId) {
        this.queue.push(ev);
        if (!this.shown) this.next();
      } else if (ev.kind === "Progress" && ev.state === "sasWithdrawn" && ev.confirmId) {
        this.withdraw(ev);
      }
    });
    document.getElementById("sas-accept").addEventListener("click", () => this.answer(true));
    document.getElementById("sas-reject").addEventListener("click", () => this.answer(false));
    document.getElementById("sas-modal").addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        this.answer(false);
      }
    });
    document.getElementById("sas-digits").addEventListener("click", () => {
      if (this.shown && navigator.clipboard) navigator.clipboard.writeText(this.shown.sas).catch(() => {});
    });
  },

  next() {
    clearTimeout(this.timer);
    const ev = this.queue.shift();
    this.shown = ev || null;
    const modal = document.getElementById("sas-modal");
    if (!ev) {
      modal.hidden = true;
      return;
    }
    I18N.set(document.getElementById("sas-role"), ev.role === "receiving" ? "sas.you_are_receiving" : "sas.you_are_sending");
    document.getElementById("sas-digits").textContent = ev.sas || "";
    const peer = document.getElementById("sas-peer");
    peer.hidden = !ev.peerTag;
    if (ev.peerTag) I18N.set(peer, ev.firstTime ? "sas.first_time_note" : "sas.with_peer", { tag: ev.peerTag });
    const warn = document.getElementById("sas-warn");
    warn.hidden = !(ev.keyChanged || ev.keyMissing);
    if (ev.keyChanged) {
      I18N.set(document.getElementById("sas-warn-title"), "sas.key_changed_title");
      I18N.set(document.getElementById("sas-warn-body"), "sas.key_changed_body");
    } else if (ev.keyMissing) {
      I18N.set(document.getElementById("sas-warn-title"), "sas.key_missing_title");
      I18N.set(document.getElementById("sas-warn-body"), "sas.key_missing_body");
    }
    I18N.set(document.getElementById("sas-accept"), ev.keyChanged ? "sas.trust_new_key" : "sas.accept");
    document.getElementById("sas-relayed").hidden = !ev.relayLimited;
    modal.hidden = false;
    document.getElementById("sas-reject").focus();
    this.timer = setTimeout(() => this.next(), this.expiryMs);
  },

  // The daemon no longer waits for this prompt (the peer refused the code
  // or left): it goes, and the reason is shown.
  withdraw(ev) {
    const queued = this.queue.length;
    this.queue = this.queue.filter((q) => q.confirmId !== ev.confirmId);
    const shown = this.shown && this.shown.confirmId === ev.confirmId;
    if (shown) this.next();
    if (!shown && this.queue.length === queued) return;
    if (ev.errorKey && I18N.has(ev.errorKey)) SHELL.errorKey(ev.errorKey);
    else if (ev.error) SHELL.error(ev.error);
  },

  async answer(accept) {
    const ev = this.shown;
    if (!ev) return;
    this.next();
    try {
      await API.post("/api/confirm-sas", { confirmId: ev.confirmId, accept });
    } catch (e) {
      // A prompt that timed out in the daemon can no longer be answered.
      SHELL.error(e.message, e.i18n);
    }
  },
};
