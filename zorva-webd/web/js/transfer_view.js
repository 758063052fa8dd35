// The state of one transfer as the Send, Receive and Activity pages show it:
// a status line, the security code, the route, progress, rate and the
// likely bottleneck, built from the session's last Progress event.
"use strict";

// The values of an event's `errorKey`: its `errorValues`, the "reason" of a
// host's refusal said by its kind in the page's words (`errorReasonKey`,
// where the catalogue holds it: `has`) with the host's own words after them.
function errorValuesOf(ev, has) {
  const values = Object.assign({}, ev.errorValues);
  if (ev.errorReasonKey && (!has || has(ev.errorReasonKey)) && typeof values.reason === "string")
    values.reason = { i18n: ["neterr.with_detail", { failure: { i18n: [ev.errorReasonKey] }, detail: values.reason }] };
  return values;
}

// The catalogue key and parameters of an event's status line. `has` tells
// whether the catalogue holds a key: an event's `errorKey` (who refused the
// security code, say) is said in the page's words where it does, with its
// values (`errorValues`, `errorValuesOf`).
function statusText(ev, units, has) {
  const role = ev.role;
  const told = ev.errorKey && (!has || has(ev.errorKey));
  const key = told && ev.errorValues ? [ev.errorKey, errorValuesOf(ev, has)] : [ev.errorKey];
  // A lost link's line (and the end after it, and the link that came back)
  // in the page's words, chosen by the daemon from the failure's kind.
  const lostLine = ev.reasonKey && (!has || has(ev.reasonKey));
  switch (ev.state) {
    case "connecting":
      if (ev.reconnecting && lostLine) return [ev.reasonKey];
      if (ev.reconnecting) return ["status.reconnecting_reason", { reason: ev.reason || ev.error || "" }];
      return told ? key : ["status.connecting"];
    case "error":
      if (lostLine) return [ev.reasonKey];
      return told ? key : ["web.err_transfer_failed", { error: ev.error || "" }];
    case "hosting":
      return ev.totalChunks > 0 ? ["web.serving_download"] : ["web.status_hosting"];
    case "hostingFanout": {
      // A receiver that stopped or whose link went keeps its row, but is no
      // longer connected.
      const n = (ev.receivers || []).filter((r) => !r.stopped && r.connected !== false).length;
      return n > 0 ? ["web.receivers_connected", { n }] : ["web.waiting_receivers"];
    }
    case "connected":
      return lostLine ? [ev.reasonKey] : ["client.waiting_catalog"];
    case "catalog":
      return ["web.status_connected_pick"];
    case "downloading":
      // Nothing came for a while: whom the receive waits for, and how long.
      if (stalled(ev)) return ["status.stalled_host", { time: formatDuration(ev.stalledMs) }];
      return ["web.downloading"];
    case "fileReady":
      if (!(ev.bytesPerSec > 0)) return ["web.saved"];
      return ["web.saved_stats", { size: formatSize(ev.totalBytes, units.storage), rate: formatSize(ev.bytesPerSec, units.storage) }];
    case "speedtest":
      return ["web.status_speedtest"];
    case "speedtestResult":
      return ["web.speedtest_result", { speed: formatRate(ev.bytesPerSec, units.speed) }];
    case "disconnected":
      // The host's own end (it stopped sharing) says so.
      return lostLine ? [ev.reasonKey] : ["web.status_disconnected"];
    case "saved":
      // A file asked for did not come: the line says so, never "saved".
      return ev.headline && (!has || has(ev.headline[0])) ? ev.headline : ["web.saved"];
    default:
      return [role === "sender" ? "status.hosting" : "status.connected"];
  }
}

// Whether a receive that still wants bytes has had none for a while (the
// daemon says how long in `stalledMs`): it waits for the host.
function stalled(ev) {
  return !!ev && ev.state === "downloading" && ev.stalledMs > 0;
}

// The line under a lost link's status line that says why, as [key] when the
// daemon named a catalogue text for the failure's kind (`reasonTextKey`) that
// the catalogue holds (`has`), else the failure's own words; null when the
// status line is not the lost link's or there is nothing to say.
function reasonLine(ev, key, has) {
  if (!ev.reasonKey || key !== ev.reasonKey) return null;
  if (ev.reasonTextKey && (!has || has(ev.reasonTextKey))) return [ev.reasonTextKey];
  return ev.reason ? ev.reason : null;
}

// The events of a session whose order counts, the state it is in: a stale
// one (a lower `seq` than the last seen, as a replayed event that reaches
// the page after a newer one) is no news. The others are each news of their
// own (a saved file, the list, the end) whenever they come.
const STATE_EVENTS = ["connecting", "connected", "downloading", "speedtest", "speedtestResult"];
function staleState(ev, lastSeq) {
  return STATE_EVENTS.includes(ev.state) && ev.seq > 0 && ev.seq < lastSeq;
}
// The highest `seq` of the session's states once `ev` is read.
function stateSeq(ev, lastSeq) {
  return STATE_EVENTS.includes(ev.state) && ev.seq > lastSeq ? ev.seq : lastSeq;
}

// The catalogue key of a route word, or null.
function pathKey(path) {
  return {
    ice: "web.path_ice",
    relay: "web.path_relay",
    https: "web.path_https",
    "https-relay": "web.path_https_relay",
  }[path] || null;
}

// Whether the event shows bytes moving (a progress bar is worth drawing).
function showsProgress(ev) {
  return (ev.state === "downloading" || ev.state === "hosting" || ev.state === "speedtest") && ev.totalBytes > 0;
}

// The notices of an event or a reply as the page keeps them: each its text
// and, where the daemon gave one, its catalogue form (`keys`, in step with
// `texts`: {key, values, sizes} or null).
function noticeList(texts, keys) {
  return (texts || []).map((text, i) => {
    const k = Array.isArray(keys) ? keys[i] : null;
    if (!k || typeof k !== "object" || typeof k.key !== "string") return { text };
    return { text, key: k.key, values: k.values || {}, sizes: k.sizes || {} };
  });
}

// A notice's catalogue key and values, its sizes written in the page's
// storage units; null for one without a catalogue form (a plain text, or a
// key the catalogue lacks: `has`), which is shown as it came.
function noticeParts(n, units, has) {
  if (!n || typeof n !== "object" || typeof n.key !== "string" || (has && !has(n.key))) return null;
  const values = Object.assign({}, n.values);
  for (const [name, bytes] of Object.entries(n.sizes || {})) values[name] = formatSize(bytes, units.storage);
  return [n.key, values];
}

// The notices that tell of a file the receiver still gets (it changed while
// it was sent and goes again as it is now): no item left out, so they are
// not listed under the heading of the items that were not transferred.
const STILL_SENT_NOTICES = ["notices.source_changed", "notices.source_content_changed"];

// The notices in two lists: those of items that were not transferred, and
// the others, each in the order they came.
function noticeGroups(list) {
  const told = (n) => n && typeof n === "object" && STILL_SENT_NOTICES.includes(n.key);
  return { leftOut: (list || []).filter((n) => !told(n)), told: (list || []).filter(told) };
}

// Ends a hosted or joined session; a refusal is shown. Either way the page
// stops showing the session as running.
async function disconnectSession(id) {
  try {
    await API.post("/api/disconnect", { transferId: id });
  } catch (e) {
    SHELL.error(e.message, e.i18n);
  }
  ACTIVITY.forget(id);
}

// The folder the user picks in the daemon's dialog, or null.
async function pickFolder() {
  let reply;
  try {
    reply = await API.post("/api/pick", { kind: "folders" });
  } catch (e) {
    SHELL.error(e.message, e.i18n);
    return null;
  }
  const folder = ((reply && reply.items) || []).find((i) => i.isDir);
  return folder ? folder.path : null;
}

// The folder the user picks in the dialog becomes the receive folder of
// both the Receive page and the settings.
async function chooseReceiveFolder() {
  const folder = await pickFolder();
  if (!folder) return;
  for (const id of ["recv-folder", "set-out-dir"]) document.getElementById(id).value = folder;
  SETTINGS.save({ out_dir: folder });
}

const TRANSFER_VIEW = {
  units() {
    return { speed: SETTINGS.get("speed_units", "mbps"), storage: SETTINGS.get("storage_units", "mb") };
  },

  // Fills `box` with the view of `ev`; `sas` is the code to keep showing
  // when the event carries none.
  render(box, ev, sas) {
    const units = this.units();
    const [key, params] = statusText(ev, units, (k) => I18N.has(k));
    const warned = ev.state === "error" || (ev.state === "connecting" && key === ev.errorKey);
    const waits = (ev.state === "connecting" && ev.reconnecting) || stalled(ev) || (ev.state === "saved" && !!ev.headline);
    const tone = warned ? "status error-text" : waits ? "status warn-text" : "status";
    const parts = [h("p", { class: tone, i18n: [key, params] })];
    // Why, under the line that names the failure's kind: in the page's words
    // where a text of the catalogue says it, else in the words it came in.
    const why = reasonLine(ev, key, (k) => I18N.has(k));
    if (Array.isArray(why)) parts.push(h("p", { class: "muted small reason-detail", i18n: why }));
    else if (why) parts.push(h("p", { class: "muted small reason-detail", text: why }));
    const code = ev.sas || sas;
    if (code && ev.state !== "error" && ev.state !== "disconnected") {
      parts.push(h("p", { class: "sas-line" }, h("span", { i18n: ["web.sas_label"] }), " ", h("strong", { class: "sas-inline", text: code })));
    }
    const pk = pathKey(ev.path);
    if (pk) parts.push(h("p", { class: "muted small", i18n: [pk] }));
    if (ev.relayLimited) parts.push(h("p", { class: "warn-text small", i18n: ["web.relay_limited"] }));
    if (showsProgress(ev)) {
      const pct = percent(ev.transferBytes, ev.totalBytes);
      // The file as offered, and the name it arrives under when the
      // receiver chose another one.
      if (ev.fileName) {
        parts.push(h("p", { class: "small current-file" }, h("span", { i18n: ["activity.current_file"] }), " ", h("span", { class: "file-name", text: ev.fileName }),
          ev.savedAs ? " " : null, ev.savedAs ? h("span", { class: "muted saved-as", i18n: ["client.arrives_as", { name: ev.savedAs }] }) : null));
      }
      parts.push(h("div", { class: "bar", role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": pct },
        h("div", { class: "bar-fill", style: "width:" + pct + "%" })));
      parts.push(h("p", { class: "small progress-line", i18n: ["status.progress", {
        done: formatSize(ev.transferBytes, units.storage),
        total: formatSize(ev.totalBytes, units.storage),
        dc: ev.doneChunks || 0,
        tc: ev.totalChunks || 0,
      }] }));
      parts.push(h("p", { class: "small muted rate-line", i18n: ["status.rate_line2", {
        speed: formatRate(ev.bytesPerSec, units.speed),
        eta: formatEta(ev.transferBytes, ev.totalBytes, ev.bytesPerSec, units.speed),
        elapsed: formatDuration(ev.elapsedMs || 0),
      }] }));
    }
    if (ev.bottleneck) {
      parts.push(h("p", { class: "small muted", i18n: ["bn.line", { what: I18N.t("bn." + ev.bottleneck) }] }));
    }
    if (ev.errorCode === "upgradeRequired") parts.push(h("p", { class: "warn-text", i18n: ["web.update_action"] }));
    box.replaceChildren(...parts);
    box.hidden = false;
  },

  // Notices (texts, or the items of `noticeList`) as a list under the
  // header text: in place of what `box` shows, or below it with `append`.
  notices(box, list, append) {
    if (!list || list.length === 0) return;
    const units = this.units();
    const item = (n) => {
      const parts = noticeParts(n, units, (k) => I18N.has(k));
      return parts ? h("li", { i18n: parts }) : h("li", { text: typeof n === "string" ? n : n.text });
    };
    const { leftOut, told } = noticeGroups(list);
    const parts = [];
    if (leftOut.length > 0)
      parts.push(h("p", { class: "notices-head", i18n: ["notices.header"] }), h("ul", { class: "notices" }, ...leftOut.map(item)));
    if (told.length > 0) parts.push(h("ul", { class: "notices notices-told" }, ...told.map(item)));
    if (append) box.append(...parts);
    else box.replaceChildren(...parts);
    box.hidden = false;
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { statusText, stalled, reasonLine, pathKey, showsProgress, noticeList, noticeParts, noticeGroups, staleState, stateSeq };
}
