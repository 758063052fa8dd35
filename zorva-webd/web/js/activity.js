// ACTIVITY: every transfer the daemon reported, by its last state; running
// ones first, each with the way to stop it.
"use strict";

// Whether a transfer's last state means it has ended: a host's error ends
// it only when the daemon says so (it tries again after the others).
function transferEnded(ev) {
  return ev.state === "disconnected" || !!ev.ended || (ev.state === "error" && ev.role === "receiver");
}

const ACTIVITY = {
  sessions: new Map(),  // transferId -> { ev, sas, stopped, seq: the highest state number seen }

  wire() {
    EVENTS.on((ev) => this.onEvent(ev));
    I18N.onChange(() => this.render());
    SHELL.onShow("activity", () => this.render());
  },

  onEvent(ev) {
    if (ev.kind !== "Progress" || !ev.transferId) return;
    if (ev.state === "sasConfirm" || ev.state === "sasWithdrawn" || ev.state === "notices" || ev.state === "fileReady" ||
      ev.state === "fileChanged" || ev.state === "fileGone")
      return;
    const known = this.sessions.get(ev.transferId);
    if (known && staleState(ev, known.seq)) return;
    const s = known || { ev, sas: "", stopped: false, seq: 0 };
    s.ev = ev;
    s.seq = stateSeq(ev, s.seq);
    // The daemon replays the last state of every session, ended ones
    // included (a stopped host's says "disconnected"): only a host session
    // that still looks live is asked about, and one the daemon no longer
    // has is not shown.
    if (!known && ev.role === "sender" && !transferEnded(ev)) this.probe(ev.transferId);
    if (ev.sas) s.sas = ev.sas;
    // A host back to waiting for a receiver has no code to compare (as on
    // the Send page): the last receiver's is gone with it.
    if (ev.role === "sender" && ev.state === "connecting" && !ev.totalChunks) s.sas = "";
    this.sessions.set(ev.transferId, s);
    this.render();
  },

  async probe(id) {
    try {
      await API.post("/api/host/files", { transferId: id });
    } catch (e) {
      if (e.status === 404) this.forget(id);
    }
  },

  // A session stopped from a page.
  forget(id) {
    const s = this.sessions.get(id);
    if (s) s.stopped = true;
    this.render();
  },

  async stop(id) {
    const ok = await SHELL.confirm("activity.stop_title", "activity.stop_body", "activity.stop_confirm");
    if (!ok) return;
    await disconnectSession(id);
    if (SEND.transferId === id) SEND.ended(true);
    if (RECEIVE.transferId === id) RECEIVE.left();
    this.render();
  },

  render() {
    const running = [...this.sessions.entries()].filter(([, s]) => !s.stopped && !transferEnded(s.ev));
    const badge = document.getElementById("activity-badge");
    badge.hidden = running.length === 0;
    badge.textContent = String(running.length);
    document.getElementById("activity-empty").hidden = running.length > 0;
    if (SHELL.current !== "activity") return;
    document.getElementById("activity-list").replaceChildren(...running.map(([id, s]) => {
      const view = h("div", { class: "transfer" });
      TRANSFER_VIEW.render(view, s.ev, s.sas);
      return h("div", { class: "activity-item", "data-transfer": id },
        h("div", { class: "row" },
          h("strong", { class: "grow", i18n: [s.ev.role === "sender" ? "activity.sending" : "activity.receiving"] }),
          h("button", { type: "button", class: "btn small", i18n: ["activity.stop_confirm"], onclick: () => this.stop(id) })),
        view);
    }));
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { transferEnded };
}
