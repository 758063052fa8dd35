// EVENTS: the one WebSocket on /api/events. The daemon first replays every
// transfer's last state and then sends live events; the page sends nothing.
// A closed socket is opened again two seconds later; what was sent while it
// was closed is gone, so pages that keep what events told them read it again.
"use strict";

const EVENTS = {
  socket: null,
  listeners: [],
  reopenListeners: [],
  opened: false,
  reopenMs: 2000,

  // Calls `fn(event)` for every event (a parsed WsEvent object).
  on(fn) { this.listeners.push(fn); },

  // Calls `fn()` each time the socket is open again after a close.
  onReopen(fn) { this.reopenListeners.push(fn); },

  open() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(scheme + location.host + "/api/events");
    this.socket = ws;
    ws.addEventListener("open", () => {
      const again = this.opened;
      this.opened = true;
      if (!again) return;
      for (const fn of this.reopenListeners) {
        try { fn(); } catch (e) { console.warn("event:", e.message); }
      }
    });
    ws.addEventListener("message", (m) => {
      let ev;
      try {
        ev = JSON.parse(m.data);
      } catch (e) {
        return;
      }
      for (const fn of this.listeners) {
        try { fn(ev); } catch (e) { console.warn("event:", e.message); }
      }
    });
    ws.addEventListener("close", () => {
      if (this.socket === ws) setTimeout(() => this.open(), this.reopenMs);
    });
  },
};
