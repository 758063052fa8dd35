// EVENTS: the one WebSocket on /api/events. The daemon first replays every
// transfer's last state and then sends live events; the page sends nothing.
// A closed socket is opened again two seconds later.
"use strict";

const EVENTS = {
  socket: null,
  listeners: [],
  reopenMs: 2000,

  // Calls `fn(event)` for every event (a parsed WsEvent object).
  on(fn) { this.listeners.push(fn); },

  open() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(scheme + location.host + "/api/events");
    this.socket = ws;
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
