// The pure decisions of the pages: status lines, routes, policies, rows.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const js = (name) => require(path.join(__dirname, "../../web/js", name));
Object.assign(global, js("format.js"));
Object.assign(global, { errorParts: js("api.js").errorParts });
const { statusText, reasonLine, pathKey, showsProgress, noticeList, noticeParts, noticeGroups, staleState, stateSeq } = js("transfer_view.js");
const { routeOptions, entriesOf, droppedItems, receiverRate } = js("send.js");
const { rowForFile, downloadingRow, receiveSummary, savedHeadline, catalogRows, goneRows, listIndices, downloadAllIndices, waitForHost,
  inTheWayParts, savedAsNotice } = js("receive.js");
const { routePolicy, routeFlags, bondable } = js("settings_page.js");
const { stageText, clampInt } = js("speedtest.js");
const { transferEnded } = js("activity.js");
const { twofaKey } = js("account.js");

test("each session state has its status line", () => {
  const units = { speed: "mbps", storage: "mb" };
  const cases = [
    [{ role: "receiver", state: "connecting" }, ["status.connecting"]],
    [{ role: "receiver", state: "connecting", reconnecting: true, reason: "link lost", error: "link lost" },
      ["status.reconnecting_reason", { reason: "link lost" }]],
    [{ role: "receiver", state: "error", error: "identity: no key" }, ["web.err_transfer_failed", { error: "identity: no key" }]],
    [{ role: "sender", state: "hosting", totalChunks: 0 }, ["web.status_hosting"]],
    [{ role: "sender", state: "hosting", totalChunks: 4 }, ["web.serving_download"]],
    [{ role: "sender", state: "hostingFanout" }, ["web.waiting_receivers"]],
    [{ role: "sender", state: "hostingFanout", receivers: [{}, {}] }, ["web.receivers_connected", { n: 2 }]],
    // A receiver that stopped, or whose link went down (with or without
    // its files), is no longer connected.
    [{ role: "sender", state: "hostingFanout", receivers: [{}, { stopped: true }, { done: true }] },
      ["web.receivers_connected", { n: 2 }]],
    [{ role: "sender", state: "hostingFanout",
      receivers: [{}, { connected: false }, { done: true, connected: false }, { stopped: true, connected: false }] },
      ["web.receivers_connected", { n: 1 }]],
    [{ role: "sender", state: "hostingFanout", receivers: [{ connected: false }] }, ["web.waiting_receivers"]],
    [{ role: "sender", state: "hostingFanout", receivers: [{ stopped: true }] }, ["web.waiting_receivers"]],
    [{ role: "receiver", state: "connected" }, ["client.waiting_catalog"]],
    [{ role: "receiver", state: "catalog" }, ["web.status_connected_pick"]],
    [{ role: "receiver", state: "downloading" }, ["web.downloading"]],
    // Nothing came for a while: whom it waits for, and since when.
    [{ role: "receiver", state: "downloading", stalledMs: 7400 }, ["status.stalled_host", { time: "0:07" }]],
    [{ role: "receiver", state: "downloading", stalledMs: 0 }, ["web.downloading"]],
    [{ role: "receiver", state: "speedtestResult", bytesPerSec: 12500000 }, ["web.speedtest_result", { speed: "100 Mbps" }]],
    [{ role: "receiver", state: "fileReady", totalBytes: 2000, bytesPerSec: 1000000 },
      ["web.saved_stats", { size: "2.0 KB", rate: "1.0 MB" }]],
    // Nothing of it came over the link: no average of naught.
    [{ role: "receiver", state: "fileReady", totalBytes: 2000, bytesPerSec: 0 }, ["web.saved"]],
    [{ role: "receiver", state: "disconnected" }, ["web.status_disconnected"]],
    [{ role: "receiver", state: "saved" }, ["web.saved"]],
    // Who refused the security code, in the page's words.
    [{ role: "receiver", state: "error", error: "peer error: sas_rejected ...", errorKey: "sas.refused_by_sender" },
      ["sas.refused_by_sender"]],
    [{ role: "sender", state: "connecting", errorKey: "sas.refused_by_receiver" }, ["sas.refused_by_receiver"]],
    // A refused route with the values of its text.
    [{ role: "receiver", state: "error", error: "no TURN server is usable ...", errorKey: "status.turn_refused",
      errorValues: { urls: "turn:h:92038" } }, ["status.turn_refused", { urls: "turn:h:92038" }]],
    // A lost link's line, the end after it and the link that came back, from
    // the kind the daemon named (the words stay for the detail line).
    [{ role: "receiver", state: "connecting", reconnecting: true, reason: "connection lost: link closed",
      reasonKey: "reconnect.lost" }, ["reconnect.lost"]],
    [{ role: "receiver", state: "connecting", reconnecting: true, reason: "timed out waiting for peer",
      reasonKey: "reconnect.host_absent" }, ["reconnect.host_absent"]],
    [{ role: "receiver", state: "error", error: "timed out waiting for peer", reason: "timed out waiting for peer",
      reasonKey: "reconnect.gave_up" }, ["reconnect.gave_up"]],
    [{ role: "receiver", state: "connected", reasonKey: "reconnect.back" }, ["reconnect.back"]],
    // The host's own end: it closed the link because a file changed there,
    // or it stopped sharing.
    [{ role: "receiver", state: "connecting", reconnecting: true, reasonKey: "reconnect.host_changed" },
      ["reconnect.host_changed"]],
    [{ role: "receiver", state: "connected", reasonKey: "reconnect.host_changed" }, ["reconnect.host_changed"]],
    [{ role: "receiver", state: "disconnected", reasonKey: "client.host_stopped" }, ["client.host_stopped"]],
    // The host refused, in its own words under the page's; with the kind of
    // its refusal in the page's words before them where the daemon named it.
    [{ role: "receiver", state: "error", error: "the sender cannot read", errorKey: "client.host_refused",
      errorValues: { reason: "the sender cannot read" } }, ["client.host_refused", { reason: "the sender cannot read" }]],
    [{ role: "receiver", state: "error", error: "the sender cannot read", errorKey: "client.host_refused",
      errorValues: { reason: "the sender cannot read" }, errorReasonKey: "client.refusal_cannot_read" },
      ["client.host_refused", { reason: { i18n: ["neterr.with_detail",
        { failure: { i18n: ["client.refusal_cannot_read"] }, detail: "the sender cannot read" }] } }]],
    // A host that came back as another program.
    [{ role: "receiver", state: "error", error: "peer fingerprint changed on reconnect", errorKey: "client.host_restarted" },
      ["client.host_restarted"]],
    // Every offered file saved, but one the host no longer offers did not come.
    [{ role: "receiver", state: "saved", headline: ["client.saved_except_gone", { n: 1 }] },
      ["client.saved_except_gone", { n: 1 }]],
  ];
  for (const [ev, want] of cases) assert.deepEqual(statusText(ev, units), want, JSON.stringify(ev));
  // A key the catalogue lacks leaves the plain line.
  const none = () => false;
  const all = () => true;
  assert.deepEqual(statusText({ state: "error", error: "x", errorKey: "sas.gone" }, units, none),
    ["web.err_transfer_failed", { error: "x" }]);
  assert.deepEqual(statusText({ state: "connecting", errorKey: "sas.gone" }, units, none), ["status.connecting"]);
  assert.deepEqual(statusText({ state: "connecting", reconnecting: true, reason: "r", reasonKey: "reconnect.new" }, units, none),
    ["status.reconnecting_reason", { reason: "r" }]);
  // Why the link went, in the page's words where the daemon named the text
  // of its kind; in its own words where no text says it, or the catalogue
  // lacks the one named; nothing under another line.
  const reasons = [
    [{ reasonKey: "reconnect.lost", reasonTextKey: "reason.link_closed", reason: "connection lost: link closed" },
      "reconnect.lost", all, ["reason.link_closed"]],
    [{ reasonKey: "reconnect.host_absent", reasonTextKey: "reason.host_absent", reason: "timed out waiting for peer" },
      "reconnect.host_absent", all, ["reason.host_absent"]],
    [{ reasonKey: "reconnect.host_error", reason: "peer error: disk full" }, "reconnect.host_error", all,
      "peer error: disk full"],
    [{ reasonKey: "reconnect.lost", reasonTextKey: "reason.new", reason: "connection lost: link closed" },
      "reconnect.lost", none, "connection lost: link closed"],
    [{ reasonKey: "reconnect.lost", reasonTextKey: "reason.link_closed", reason: "x" }, "status.reconnecting_reason",
      all, null],
    [{ reason: "x" }, undefined, all, null],
    [{ reasonKey: "reconnect.lost" }, "reconnect.lost", all, null],
  ];
  for (const [ev, key, has, want] of reasons) assert.deepEqual(reasonLine(ev, key, has), want, JSON.stringify(ev));
  assert.deepEqual(["ice", "relay", "https", "https-relay", "", undefined].map(pathKey),
    ["web.path_ice", "web.path_relay", "web.path_https", "web.path_https_relay", null, null]);
  assert.equal(showsProgress({ state: "downloading", totalBytes: 5 }), true);
  assert.equal(showsProgress({ state: "downloading", totalBytes: 0 }), false);
  assert.equal(showsProgress({ state: "catalog", totalBytes: 5 }), false);
});

test("a one-to-many receiver's row says its rate once known, done once it took everything, that it stopped, and that its link went", () => {
  const units = { speed: "mbps", storage: "mb" };
  const cases = [
    [{ frac: 0.3, bytesPerSec: null }, { class: "muted", text: "—" }],
    [{ frac: 0.3 }, { class: "muted", text: "—" }],
    [{ frac: 0.3, bytesPerSec: 5e6 }, { class: "muted", text: "40 Mbps" }],
    [{ frac: 0.9, bytesPerSec: 0 }, { class: "muted", text: "0 Mbps" }],
    [{ frac: 1, bytesPerSec: null, done: true }, { class: "ok-text", i18n: ["status.receiver_done"] }],
    [{ frac: 0.4, bytesPerSec: null, stopped: true }, { class: "warn-text", i18n: ["status.receiver_row_stopped"] }],
    // Its link went silent before it took every file.
    [{ frac: 0.4, bytesPerSec: null, connected: false }, { class: "warn-text", i18n: ["status.disconnected_msg"] }],
    [{ frac: 1, bytesPerSec: null, done: true, connected: false }, { class: "ok-text", i18n: ["status.receiver_done"] }],
    [{ frac: 0.4, bytesPerSec: null, stopped: true, connected: false },
      { class: "warn-text", i18n: ["status.receiver_row_stopped"] }],
  ];
  for (const [row, want] of cases) assert.deepEqual(receiverRate(row, units), want, JSON.stringify(row));
});

test("notices are said in the page's words and sizes in its units where the daemon gave their form", () => {
  const texts = ["d/a.bin changed since the transfer started (38.1 MB, was 38.1 MB): the receiver does not get it",
    "Web-seed: mirroring 1 file(s) to lab", "box/p (named pipe)"];
  const keys = [{ key: "notices.source_changed", values: { name: "d/a.bin" }, sizes: { size: 40000000, was: 39999999 } },
    null, { key: "notices.left_out_named_pipe", values: { name: "box/p" } }];
  const list = noticeList(texts, keys);
  assert.deepEqual(list.map((n) => n.text), texts);
  const has = (k) => k !== "notices.gone_from_catalogue";
  const cases = [
    [list[0], { storage: "mb" }, ["notices.source_changed", { name: "d/a.bin", size: "40.0 MB", was: "40.0 MB" }]],
    [list[0], { storage: "mib" }, ["notices.source_changed", { name: "d/a.bin", size: "38.1 MiB", was: "38.1 MiB" }]],
    [list[0], { storage: "gb" }, ["notices.source_changed", { name: "d/a.bin", size: "0.04 GB", was: "0.04 GB" }]],
    [list[1], { storage: "mb" }, null],
    [list[2], { storage: "mb" }, ["notices.left_out_named_pipe", { name: "box/p" }]],
    ["a text alone", { storage: "mb" }, null],
    [{ text: "t", key: "notices.gone_from_catalogue", values: {} }, { storage: "mb" }, null],
  ];
  for (const [n, units, want] of cases) assert.deepEqual(noticeParts(n, units, has), want, JSON.stringify([n, units]));
  // Without keys (an older reply, a receiver's notices) every notice is its text.
  assert.deepEqual(noticeList(["x", "y"], undefined), [{ text: "x" }, { text: "y" }]);
  assert.deepEqual(noticeList(undefined, keys), []);
});

test("the route options come from the settings; interfaces only with multiconnect", () => {
  assert.deepEqual(routeOptions({}), {
    signalUrl: "", relay: false, noFallback: false, forceTurn: false, transport: "auto", cipher: "auto", multiconnect: false,
  });
  const on = routeOptions({ signal: "ws://s/ws", no_fallback: true, transport: "quic", multiconnect: true, selected_ifaces: ["10.0.0.2"] });
  assert.deepEqual(on.interfaces, ["10.0.0.2"]);
  assert.equal(on.noFallback, true);
  assert.equal(routeOptions({ selected_ifaces: ["10.0.0.2"] }).interfaces, undefined);
  for (const policy of ["auto", "direct", "relay", "turn"]) assert.equal(routePolicy(routeFlags(policy)), policy);
  assert.equal(routePolicy({ relay: true, force_turn: true }), "turn");
});

test("the multiconnect checklist offers reachable, real IPv4 interfaces only", () => {
  const list = [
    { name: "eth0", ip: "192.168.1.5", reachable: true, virtual: false },
    { name: "eth0", ip: "fe80::1", reachable: false, virtual: false },
    { name: "wlan0", ip: "2001:db8::5", reachable: true, virtual: false },
    { name: "docker0", ip: "172.17.0.1", reachable: true, virtual: true },
    { name: "lo", ip: "127.0.0.1", reachable: false, virtual: false },
  ];
  assert.deepEqual(bondable(list).map((i) => i.ip), ["192.168.1.5"]);
  assert.deepEqual(bondable(undefined), []);
});

test("basket items and events find their files", () => {
  const hosted = [
    { id: 1, name: "a.txt", relPath: "a.txt" },
    { id: 2, name: "x.bin", relPath: "src/x.bin" },
    { id: 3, name: "y.bin", relPath: "src/in/y.bin" },
    { id: 4, name: "x.bin", relPath: "srcs/x.bin" },
  ];
  assert.deepEqual(entriesOf({ name: "src", isDir: true }, hosted).map((f) => f.id), [2, 3]);
  assert.deepEqual(entriesOf({ name: "a.txt", isDir: false }, hosted).map((f) => f.id), [1]);
  const rows = [{ name: "x.bin", relPath: "src/x.bin", state: "saved" }, { name: "x.bin", relPath: "srcs/x.bin", state: "idle" },
    { name: "note", state: "idle" }];
  const cases = [["/tmp/out/srcs/x.bin", 1], ["x.bin", 1], ["C:\\out\\note", 2], ["other", -1], ["", -1], [undefined, -1]];
  for (const [name, want] of cases) assert.equal(rowForFile(rows, name), want, String(name));
});

test("a download tick moves its file's row, but never a saved or paused one", () => {
  const rows = [
    { name: "report.bin", state: "saved" },
    { name: "note.txt", state: "queued" },
    { name: "x.bin", relPath: "a/x.bin", state: "saved" },
    { name: "x.bin", relPath: "b/x.bin", state: "queued" },
    { name: "held.bin", state: "paused" },
    { name: "big.iso", state: "idle" },
  ];
  const cases = [
    // The last tick of a file read before its file-ready event came, sent after it.
    ["report.bin", -1],
    ["note.txt", 1],
    ["x.bin", 3],
    ["held.bin", -1],
    ["big.iso", 5],
    ["", -1],
    ["other", -1],
  ];
  for (const [name, want] of cases) assert.equal(downloadingRow(rows, name), want, name);
});

test("a dropped file's basket item shows the file's own size", () => {
  const staged = { path: "/cfg/webd-drop/00ab/dropped.txt", name: "dropped.txt", isDir: false };
  const cases = [
    [{ items: [staged] }, 20, [{ ...staged, size: 20 }]],
    [{ items: [staged] }, 0, [{ ...staged, size: 0 }]],
    [{ items: [{ ...staged, size: 7 }] }, 20, [{ ...staged, size: 7 }]],
    [{}, 20, []],
    [null, 20, []],
  ];
  for (const [reply, size, want] of cases) assert.deepEqual(droppedItems(reply, { name: "dropped.txt", size }), want, JSON.stringify(reply));
});

test("a file saved under a numbered name beside one of the same name finds its row", () => {
  const rows = [
    { name: "big.bin", relPath: "album/big.bin", state: "downloading" },
    { name: "notes", relPath: "album/notes", state: "queued" },
    { name: "a.tar.gz", state: "queued" },
    { name: ".profile", state: "queued" },
    { name: "x (1).txt", state: "queued" },
    { name: "x.txt", state: "saved" },
  ];
  const cases = [
    ["/home/u/Received/album/big (1).bin", 0],
    ["C:\\Received\\album\\big (12).bin", 0],
    ["notes (2)", 1],
    ["a.tar (1).gz", 2],
    [".profile (1)", 3],
    // A row of the numbered name itself comes first.
    ["x (1).txt", 4],
    ["x (1) (1).txt", 4],
    ["x (2).txt", 5],
    ["big(1).bin", -1],
    ["big (one).bin", -1],
    ["other (1).bin", -1],
  ];
  for (const [name, want] of cases) assert.equal(rowForFile(rows, name), want, name);
});

test("a file's event names its row as it was offered, whatever name it was saved under", () => {
  const rows = [
    { name: "big.bin", relPath: "album/big.bin", state: "downloading" },
    { name: "doc (1)", relPath: "album/doc (1)", state: "queued" },
    { name: "doc", relPath: "album/doc", state: "queued" },
    { name: "x.txt", relPath: "a/x.txt", state: "saved" },
    { name: "x.txt", relPath: "b/x.txt", state: "queued" },
  ];
  const cases = [
    ["album/big.bin", 0],
    // Its own row, not one whose name is the numbered name it got.
    ["album/doc", 2],
    ["album/doc (1)", 1],
    // The exact path, saved or not; a bare name finds a row not yet saved.
    ["a/x.txt", 3],
    ["b/x.txt", 4],
    ["x.txt", 4],
    ["album/other", -1],
  ];
  for (const [name, want] of cases) assert.equal(rowForFile(rows, name), want, name);
});

test("a file saved under another name says that name and why", () => {
  assert.deepEqual(inTheWayParts({ inTheWayKey: "client.side_name_not_ours", inTheWay: "g1.bin.zorva" }),
    ["client.side_name_not_ours", { name: "g1.bin.zorva" }]);
  assert.deepEqual(inTheWayParts({ inTheWayKey: "client.name_exists", inTheWay: "doc" }), ["client.name_exists", { name: "doc" }]);
  assert.equal(inTheWayParts({ savedAs: "x (1).bin" }), null);
  const row = { name: "doc", relPath: "share/doc", savedAs: "doc (1)" };
  assert.deepEqual(savedAsNotice(row, "doc.zorva is not this receiver's"),
    ["client.saved_as_notice", { file: "share/doc", name: "doc (1)", why: "doc.zorva is not this receiver's" }]);
  assert.equal(savedAsNotice({ name: "a" }, "why"), null);
  assert.equal(savedAsNotice(row, null), null);
  // A new list from the host keeps what a saved row says of its name.
  const kept = catalogRows([Object.assign({ state: "saved", inTheWay: ["client.name_exists", { name: "doc" }] }, row)],
    [{ name: "doc", relPath: "share/doc", size: 3 }]);
  assert.equal(kept[0].savedAs, "doc (1)");
  assert.deepEqual(kept[0].inTheWay, ["client.name_exists", { name: "doc" }]);
});

test("an ended receive says how it went from its rows", () => {
  const saved = (name, size, savedBytes) => ({ name, size, state: "saved", savedBytes });
  const cases = [
    ["all asked for came (one left unasked)", [saved("a", 10, 12), saved("b", 5), { name: "c", size: 7, state: "idle" }], false,
      { key: "client.receive_complete", n: 2, total: 3, bytes: 17 }],
    ["one did not come", [saved("a", 10), { name: "b", size: 5, state: "notReceived" }], false,
      { key: "client.receive_stopped", n: 1, total: 2, bytes: 10 }],
    ["nothing asked for", [{ name: "a", size: 10, state: "idle" }], false,
      { key: "client.receive_stopped", n: 0, total: 1, bytes: 0 }],
    ["an error, whatever came", [saved("a", 10)], true, { key: "client.receive_failed", n: 1, total: 1, bytes: 10 }],
  ];
  for (const [what, files, failed, want] of cases) assert.deepEqual(receiveSummary(files, failed), want, what);
  // The host said that it stopped sharing: its words, unless all came.
  const host = "client.receive_host_stopped";
  assert.deepEqual(receiveSummary([saved("a", 10), { name: "b", size: 5, state: "notReceived" }], false, host),
    { key: host, n: 1, total: 2, bytes: 10 });
  assert.deepEqual(receiveSummary([saved("a", 10)], false, host), { key: "client.receive_complete", n: 1, total: 1, bytes: 10 });
  assert.deepEqual(receiveSummary([{ name: "b", size: 5, state: "notReceived" }], true, host),
    { key: "client.receive_failed", n: 0, total: 1, bytes: 0 });
  // A running receive's headline says "saved" only when nothing is missing.
  assert.equal(savedHeadline([saved("a", 10), saved("b", 5)]), null);
  assert.deepEqual(savedHeadline([saved("a", 10), { name: "b", size: 5, state: "notReceived", gone: true }]),
    ["client.saved_except_gone", { n: 1 }]);
});

test("speed-test stages, limits, ended transfers and two-factor outcomes", () => {
  const stages = [
    [{ stage: "connecting" }, ["speedtest.connecting"]], [{ stage: "ping" }, ["speedtest.pinging"]],
    [{ stage: "down" }, ["speedtest.downloading"]], [{ stage: "up" }, ["speedtest.uploading"]],
    [{ stage: "failed", error: "no route" }, ["speedtest.failed", { err: "no route" }]],
    [{ stage: "done" }, null], [{ stage: "idle" }, null],
  ];
  for (const [st, want] of stages) assert.deepEqual(stageText(st), want, st.stage);
  const clamps = [[0, 1], [17, 16], ["8", 8], ["", 8], [null, 8], ["x", 8], [3.6, 4]];
  for (const [v, want] of clamps) assert.equal(clampInt(v, 1, 16, 8), want, String(v));
  assert.equal(transferEnded({ state: "disconnected", role: "receiver" }), true);
  assert.equal(transferEnded({ state: "error", role: "receiver" }), true);
  // A host retries after an error: it still runs.
  assert.equal(transferEnded({ state: "error", role: "sender" }), false);
  // Unless the daemon says that it ended with it (refused for good).
  assert.equal(transferEnded({ state: "error", role: "sender", ended: true }), true);
  assert.deepEqual(["success", "cancelled", null, "other"].map(twofaKey),
    ["settings.twofa_done", "settings.twofa_cancelled", "settings.twofa_unknown", "settings.twofa_unknown"]);
});

test("the hardware card draws every rate on one scale of the measured rates", () => {
  const { benchRows, benchScale } = js("bench.js");
  const r = { disk: { writeBps: 5, readBps: 9, randReadBps: 2, randReadIops: 1.6, randWriteBps: 1, randWriteIops: 2.4 },
    hashBps: 7, cryptoBps: 3, sendCeilingBps: 3, recvCeilingBps: 3 };
  assert.equal(benchScale(r), 9);
  // The ceilings never set the scale; nothing measured gives 1.
  assert.equal(benchScale({ disk: {}, sendCeilingBps: 50 }), 1);
  assert.equal(benchScale({ disk: { writeBps: null, readBps: NaN }, hashBps: 0.5 }), 1);
  const rows = benchRows(r);
  assert.deepEqual(rows.map((row) => row[1]), [5, 9, 2, 1, 7, 3, 3, 3]);
  assert.deepEqual(rows.map((row) => row[2]), [null, null, 1.6, 2.4, null, null, null, null]);
  assert.deepEqual(rows.map((row) => row[3]), [false, false, false, false, false, false, true, true]);
});

test("a storage transfer that ends before the page first reads the table still counts as ended", async () => {
  const { TransferTable } = js("storages.js");
  const table = Object.create(TransferTable.prototype);
  Object.assign(table, { base: "/api/s3", rows: [], timer: null, pollMs: 700, render() {} });
  const ended = [];
  table.ended = (row) => ended.push(row.id);
  const rows = [{ id: "t1", active: false, uploading: true, doneMsg: "Uploaded old.txt" },
    { id: "t2", active: false, uploading: true, done: 3, total: 3, doneMsg: "Uploaded tiny.txt" }];
  const saved = { API: global.API, document: global.document };
  global.document = { hidden: false };
  global.API = { get: async () => ({ transfers: rows.map((r) => ({ ...r })), perNic: [] }) };
  try {
    // The page started t2 and its first read finds it done already; t1 is
    // an older row it never watched.
    await table.poll("t2");
    assert.deepEqual(ended, ["t2"]);
    await table.poll();
    assert.deepEqual(ended, ["t2"], "an ended row counts once");
    // A row seen running and then ended counts as before.
    rows.push({ id: "t3", active: true, uploading: true });
    await table.poll();
    rows[2] = { id: "t3", active: false, uploading: true, doneMsg: "Uploaded b.txt" };
    await table.poll();
    assert.deepEqual(ended, ["t2", "t3"]);
  } finally {
    clearTimeout(table.timer);
    Object.assign(global, saved);
  }
});

test("a storage or cloud transfer whose bytes stand still says whom it waits for", () => {
  const { transferWait } = js("storages.js");
  const cases = [
    [{ active: true, done: 5, total: 9 }, null],
    [{ active: true, done: 5, total: 9, stalledMs: 6200, waitingFor: "minio" }, ["status.stalled_for", { who: "minio", time: "0:06" }]],
    [{ active: true, stalledMs: 65000, waitingFor: "127.0.0.1:8080", waitKind: "partsHeld" },
      ["status.stalled_parts_held", { who: "127.0.0.1:8080", time: "1:05" }]],
    [{ active: false, stalledMs: 6200, waitingFor: "minio" }, null],
  ];
  for (const [row, want] of cases) assert.deepEqual(transferWait(row), want, JSON.stringify(row));
});

test("a storage transfer's line is the catalogue's, from the daemon's label or end message", () => {
  const { storageTransferText, storageParallel, joinPrefix, singleName, storageFormBody, storageFormFault, familyLabels, endpointForRegion } = js("storages.js");
  const cases = [
    [{ active: true, label: "Uploading a b.txt" }, ["s3.uploading", { name: "a b.txt" }]],
    [{ active: true, label: "Uploading photos/" }, ["s3.uploading_folder", { name: "photos" }]],
    [{ active: true, label: "Downloading x/y.bin" }, ["s3.downloading", { name: "x/y.bin" }]],
    [{ active: true, label: "Downloading team/" }, ["s3.downloading_folder", { name: "team" }]],
    [{ done: true, active: false, doneMsg: "Uploaded a.txt", label: "Uploading a.txt" }, ["s3.uploaded", { name: "a.txt" }]],
    [{ done: true, active: false, doneMsg: "Uploaded 3 file(s) from pics/" }, ["s3.uploaded_folder", { n: 3, name: "pics" }]],
    [{ done: true, active: false, doneMsg: "Saved r.pdf → /home/a/Down" }, ["s3.saved", { name: "r.pdf", dir: "/home/a/Down" }]],
    [{ done: true, active: false, doneMsg: "Saved 2 object(s) from t/ → /d" }, ["s3.saved_folder", { n: 2, name: "t", dir: "/d" }]],
    // Rows as the progress route gives them: `done` and `total` count bytes,
    // and an empty file or a folder of placeholders ends with none.
    [{ done: 0, total: 0, active: false, doneMsg: "Uploaded empty.txt", label: "Uploading empty.txt" }, ["s3.uploaded", { name: "empty.txt" }]],
    [{ done: 12, total: 12, active: false, doneMsg: "Uploaded a.txt", label: "Uploading a.txt" }, ["s3.uploaded", { name: "a.txt" }]],
    [{ done: 0, total: 0, active: false, doneMsg: "Saved 0 object(s) from t/ → /d", label: "Downloading t/" }, ["s3.saved_folder", { n: 0, name: "t", dir: "/d" }]],
    [{ done: 0, total: 0, active: true, label: "Uploading big.bin" }, ["s3.uploading", { name: "big.bin" }]],
    [{ active: false, cancelled: true, error: "cancelled" }, ["s3.canceled"]],
    [{ active: false, uploading: true, error: "disk full" }, ["web.s3_upload_failed", { error: "disk full" }]],
    [{ active: false, uploading: false, error: "gone" }, ["web.s3_download_failed", { error: "gone" }]],
    // A network failure in the page's words, the daemon's after it.
    [{ active: false, uploading: false, error: "s3 GET a.bin: Timeout was reached", errorKey: "neterr.no_reply", errorValues: { server: "127.0.0.1:9" } },
      ["web.s3_download_failed", { error: { i18n: ["neterr.with_detail", { failure: { i18n: ["neterr.no_reply", { server: "127.0.0.1:9" }] }, detail: "s3 GET a.bin: Timeout was reached" }] } }]],
    [{ active: false, uploading: true, error: "refused", errorKey: "neterr.cannot_connect", errorValues: { server: "h:1" } },
      ["web.s3_upload_failed", { error: { i18n: ["neterr.with_detail", { failure: { i18n: ["neterr.cannot_connect", { server: "h:1" }] }, detail: "refused" }] } }]],
    // Words the page does not know stay the daemon's.
    [{ active: true, label: "Copying" }, [null, "Copying"]],
    [{ done: true, active: false, doneMsg: "Finished" }, [null, "Finished"]],
  ];
  const has = (k) => k.startsWith("neterr.");
  for (const [row, want] of cases) assert.deepEqual(storageTransferText(row, has), want, JSON.stringify(row));
  for (const [v, want] of [["4", 4], ["32", 32], ["33", 8], ["0", 8], ["2.5", 8], ["", 8], [" 7 ", 7]])
    assert.equal(storageParallel(v), want, v);
  assert.deepEqual([joinPrefix("", "a"), joinPrefix("x/y", "a"), joinPrefix("x/", "a")], ["a", "x/y/a", "x/a"]);
  // One name for a rename: no folder path, no folder form, no dot names.
  for (const [name, ok] of [["a.txt", true], [" spaced name ", true], ["..x", true], ["", false], ["  ", false], [".", false],
    ["..", false], ["a/", false], ["a/b", false], ["/a", false], ["a\\b", false]]) {
    assert.equal(singleName(name), ok, JSON.stringify(name));
  }

  // The form's body: trimmed texts, the secret as typed, members the
  // provider lacks left empty or off.
  const s3 = { id: "minio", needsAccessKey: true, needsCredentials: true, supportsChecksum: true, family: "bucket" };
  const local = { id: "local-mount", needsAccessKey: false, needsCredentials: false, supportsChecksum: false, family: "folder" };
  const wasabi = Object.assign({}, s3, { id: "wasabi", endpoint: "https://s3.{region}.wasabisys.com" });
  const form = { name: " N ", provider: "minio", bucket: " b ", accessKey: " k ", secret: " s ", checksum: true, pathStyle: true };
  assert.deepEqual(storageFormBody(form, s3), { id: "", name: "N", provider: "minio", endpoint: "", region: "", bucket: "b",
    accessKey: "k", secret: " s ", pathStyle: true, allowHttp: false, checksum: true, prefix: "" });
  const l = storageFormBody(Object.assign({}, form, { provider: "local-mount" }), local);
  assert.deepEqual([l.accessKey, l.secret, l.checksum], ["", "", false]);
  const faults = [
    [{ provider: "", name: "n", bucket: "b" }, undefined, "s3.err_provider"],
    [{ provider: "minio", name: "", bucket: "b" }, s3, "s3.err_name"],
    [{ provider: "minio", name: "n", bucket: "" }, s3, "s3.err_bucket"],
    [{ provider: "minio", name: "n", bucket: "b", endpoint: "" }, Object.assign({ needsEndpoint: true }, s3), "s3.err_endpoint"],
    [{ provider: "google-drive", name: "n", bucket: "" }, { oauth: true }, null],
    [{ provider: "minio", name: "n", bucket: "b" }, s3, null],
    // A regional template needs the region, and no part of the host may stay empty.
    [{ provider: "wasabi", name: "n", bucket: "b", endpoint: "", region: "" }, wasabi, "s3.err_endpoint_region"],
    [{ provider: "wasabi", name: "n", bucket: "b", endpoint: "", region: "eu-central-1" }, wasabi, null],
    [{ provider: "wasabi", name: "n", bucket: "b", endpoint: "https://s3..wasabisys.com", region: "x" }, wasabi,
      "s3.err_endpoint_incomplete"],
    [{ provider: "wasabi", name: "n", bucket: "b", endpoint: "http://[::1]:9000", region: "" }, wasabi, null],
    [{ provider: "local-mount", name: "n", bucket: "nas/share" }, local, "s3.err_folder_relative"],
    [{ provider: "local-mount", name: "n", bucket: "/srv/nas" }, local, null],
  ];
  for (const [body, provider, want] of faults) assert.equal(storageFormFault(body, provider), want, JSON.stringify(body));
  const template = "https://s3.{region}.wasabisys.com";
  assert.deepEqual([endpointForRegion(template, " eu-central-1 "), endpointForRegion(template, " "), endpointForRegion("", "r")],
    ["https://s3.eu-central-1.wasabisys.com", template, ""]);
  assert.deepEqual(familyLabels("folder"), ["s3.folder_path", "web.s3_access", "web.s3_secret"]);
  assert.deepEqual(familyLabels("unknown"), familyLabels("bucket"));
});

test("a chat's history merges without what its marks hide, and clearing only raises them", () => {
  const { chatPref, mergeMessages, clearedPref, pinnedBody, withDeleted } = js("contacts.js");
  const m = (seq, id, ts) => ({ seq, id, ts, body: id, out: false });
  const pref = { cleared_seq: 2, cleared_ts: 0, deleted: ["d"] };
  // A page comes newest first; held messages are oldest first.
  const page = [m(6, "f", 60), m(5, "e", 50), m(4, "d", 40), m(3, "c", 30), m(2, "b", 20)];
  const held = mergeMessages([], page, pref);
  assert.deepEqual(held.map((x) => x.id), ["c", "e", "f"]);
  // What is held already, or older than the time mark, stays out.
  const again = mergeMessages(held, [m(7, "g", 70), m(6, "f", 60)], { cleared_ts: 70 });
  assert.deepEqual(again.map((x) => x.id), ["c", "e", "f"]);
  assert.deepEqual(mergeMessages(held, [m(7, "g", 70)], {}).map((x) => x.id), ["c", "e", "f", "g"]);
  // A message that arrived live (no seq yet) stays last.
  const live = { id: "l", seq: 0, ts: 80, body: "l" };
  assert.deepEqual(mergeMessages([...held, live], [m(1, "a", 10)], {}).map((x) => x.id), ["a", "c", "e", "f", "l"]);

  const cleared = clearedPref({ cleared_seq: 9, cleared_ts: 100, pinned_msg_id: "x", pinned_msg_body: "x", deleted: ["q"], muted: true },
    [m(3, "c", 30), m(12, "z", 500)], 200);
  assert.deepEqual(cleared, { pinned: false, archived: false, muted: true, cleared_seq: 12, cleared_ts: 500,
    pinned_msg_id: "", pinned_msg_body: "", deleted: ["q"] });
  assert.equal(clearedPref({ cleared_seq: 40, cleared_ts: 900 }, [m(3, "c", 30)], 200).cleared_seq, 40);
  assert.equal(clearedPref({ cleared_seq: 40, cleared_ts: 900 }, [], 200).cleared_ts, 900);
  assert.equal(Object.keys(chatPref(undefined)).length, 8);

  const long = "x".repeat(130);
  const cases = [["\n  \nfirst\nsecond", "first…"], ["only", "only"], [long, "x".repeat(120) + "…"], ["   ", ""], ["a\n\n", "a"]];
  for (const [body, want] of cases) assert.equal(pinnedBody(body), want, JSON.stringify(body));
  let del = [];
  for (let i = 0; i < 505; i += 1) del = withDeleted(del, "m" + i);
  assert.equal(del.length, 500);
  assert.deepEqual([del[0], del[499]], ["m5", "m504"]);
});

test("live tag events raise their notice; replayed ones and muted chats none", () => {
  const { tagNotice, contactGroups } = js("contacts.js");
  const ev = (event, extra) => Object.assign({ kind: "Tag", event, from: "ann_1" }, extra);
  const cases = [
    [ev("contactRequest"), ["chat.contact_request_notif", { tag: "@ann_1" }]],
    [ev("contactAccepted"), ["chat.contact_accepted_notif", { tag: "@ann_1" }]],
    [ev("offer"), ["notif.offer", { tag: "@ann_1" }]],
    [ev("offerDeclined"), ["offer.declined_by", { tag: "@ann_1" }]],
    [ev("offerCanceled"), ["offer.canceled_by", { tag: "@ann_1" }]],
    [ev("message", { body: "hi" }), ["chat.message_notif", { tag: "@ann_1" }]],
    [ev("message", { replay: true }), null],
    [ev("offer", { replay: true }), null],
    [ev("contactRequest", { replay: true }), null],
    [ev("inbox", { up: true }), null],
    [ev("profile"), null],
    [ev("offerAccepted"), null],
    [{ kind: "Progress", state: "connecting" }, null],
  ];
  for (const [e, want] of cases) assert.deepEqual(tagNotice(e, {}), want, JSON.stringify(e));
  assert.equal(tagNotice(ev("message"), { ann_1: { muted: true } }), null);
  assert.deepEqual(tagNotice(ev("message"), { bob_1: { muted: true } })[0], "chat.message_notif");

  const contacts = [{ tag: "zed", state: "trusted" }, { tag: "amy", state: "trusted" }, { tag: "pin", state: "trusted" },
    { tag: "old", state: "trusted" }, { tag: "new", state: "pendingIn" }, { tag: "asked", state: "pendingOut" }];
  const g = contactGroups(contacts, { pin: { pinned: true }, old: { archived: true } });
  assert.deepEqual([g.incoming, g.trusted, g.outgoing, g.archived].map((l) => l.map((c) => c.tag)),
    [["new"], ["pin", "amy", "zed"], ["asked"], ["old"]]);
});

test("the cloud's transfer lines, paths and limits", () => {
  Object.assign(global, js("storages.js"));
  const { cloudTransferText, cloudJoin, cloudParent, capText } = js("cloud.js");
  const rows = [
    [{ done: true, active: false, doneMsg: "Saved 2 file(s) from pics/ → /d" }, ["s3.saved_folder", { n: 2, name: "pics", dir: "/d" }]],
    [{ done: true, active: false, doneMsg: "Saved pics.zip (1.2 MB) → /d" }, ["s3.saved", { name: "pics.zip (1.2 MB)", dir: "/d" }]],
    [{ done: true, active: false, doneMsg: "Saved docs/big.bin → /d/big.bin" }, ["s3.saved", { name: "docs/big.bin", dir: "/d/big.bin" }]],
    [{ active: true, label: "Uploading pics/" }, ["s3.uploading_folder", { name: "pics" }]],
    [{ active: false, cancelled: true, error: "cancelled", doneMsg: "Saved a → b" }, ["s3.canceled"]],
    [{ done: 0, total: 0, active: false, doneMsg: "Saved 0 file(s) from empty/ → /d", label: "Downloading empty/" },
      ["s3.saved_folder", { n: 0, name: "empty", dir: "/d" }]],
    [{ done: 0, total: 0, active: false, doneMsg: "Saved e.txt → /d/e.txt", label: "Downloading e.txt" }, ["s3.saved", { name: "e.txt", dir: "/d/e.txt" }]],
  ];
  for (const [row, want] of rows) assert.deepEqual(cloudTransferText(row), want, JSON.stringify(row));
  // The rate a finished transfer's text ends with keeps its words around it.
  global.I18N = { t: (k, p) => k + JSON.stringify(p) };
  assert.deepEqual(cloudTransferText({ done: true, active: false, doneMsg: "Uploaded big.bin · 24.0 MB/s" }),
    ["cloud.done_speed2", { msg: 's3.uploaded{"name":"big.bin"}', speed: "24.0 MB/s" }]);
  assert.deepEqual(cloudTransferText({ done: true, active: false, doneMsg: "Copied · 3 MB/s" }),
    ["cloud.done_speed2", { msg: "Copied", speed: "3 MB/s" }]);
  // Given as a number, the rate is the page's, in its units and words.
  assert.deepEqual(cloudTransferText({ done: true, active: false, doneMsg: "Uploaded big.bin · 2.9 MB/s", doneBps: 3e6 }),
    ["cloud.done_speed2", { msg: 's3.uploaded{"name":"big.bin"}', speed: "24 Mbps" }]);
  delete global.I18N;
  assert.deepEqual([cloudJoin("", "a"), cloudJoin("/x/", "a"), cloudJoin("x/y", "a")], ["a", "x/a", "x/y/a"]);
  assert.deepEqual([cloudParent("x/y"), cloudParent("x"), cloudParent("")], ["x", "", ""]);
  assert.deepEqual(capText(0, "mb"), ["cloud.unlimited"]);
  assert.equal(capText(2000, "mb")[0], null);
});

test("share and portal forms, and the packages poll that tells of new deliveries once", () => {
  const { shareBody, shareState, gigabytes, packagesPoll } = js("requests.js");
  assert.deepEqual(shareBody("a/b", false, { password: "", expiry: "never", maxDownloads: "", name: "  ", message: " hi " }),
    { path: "a/b", dir: false, password: null, expiresSecs: null, maxDownloads: null, name: null, message: "hi" });
  assert.deepEqual(shareBody("d", true, { password: " p ", expiry: "7d", maxDownloads: "3", name: "N" }),
    { path: "d", dir: true, password: " p ", expiresSecs: 604800, maxDownloads: 3, name: "N", message: null });
  assert.deepEqual(shareState({ revoked: true }, 10), ["cloud.revoked"]);
  assert.deepEqual(shareState({ expiresAt: 5 }, 10), ["cloud.share_expired"]);
  assert.deepEqual(shareState({ downloads: 1, maxDownloads: 4 }, 10), ["cloud.share_downloads_max", { n: 1, max: 4 }]);
  assert.deepEqual(shareState({ downloads: 2 }, 10), ["cloud.share_downloads", { n: 2 }]);
  for (const [t, want] of [["", 0], ["1", 1073741824], ["0,5", 536870912], ["x", null], ["-1", null], ["0", null]])
    assert.equal(gigabytes(t), want, t);

  const seen = new Set();
  const pkg = (id, status) => ({ id, status });
  // The first poll only learns the cursor: history is not news.
  assert.deepEqual(packagesPoll(null, { ok: true, now: 100, packages: [pkg("old", "complete")] }, seen), { cursor: 100, fresh: [] });
  const next = packagesPoll(100, { ok: true, now: 160, packages: [pkg("a", "complete"), pkg("b", "uploading")] }, seen);
  assert.deepEqual([next.cursor, next.fresh.map((p) => p.id)], [160, ["a"]]);
  seen.add("a");
  assert.deepEqual(packagesPoll(160, { ok: true, now: 200, packages: [pkg("a", "complete")] }, seen).fresh, []);
  // A failed poll keeps the cursor.
  assert.deepEqual(packagesPoll(160, { ok: false, error: "x" }, seen), { cursor: 160, fresh: [] });
  assert.deepEqual(packagesPoll(160, { ok: true, packages: [] }, seen), { cursor: 160, fresh: [] });
  assert.deepEqual(packagesPoll(160, null, seen), { cursor: 160, fresh: [] });
});

test("a state older than the last one seen is no news, and a lost link's rows wait for the host", () => {
  const cases = [
    // [event, last seq seen, stale]
    [{ state: "downloading", seq: 4 }, 5, true],
    [{ state: "connecting", seq: 4 }, 5, true],
    [{ state: "connected", seq: 2 }, 5, true],
    [{ state: "speedtest", seq: 1 }, 2, true],
    [{ state: "downloading", seq: 5 }, 5, false],
    [{ state: "downloading", seq: 6 }, 5, false],
    // Without a number (an older daemon), and the news of a row, the list or the end.
    [{ state: "downloading" }, 5, false],
    [{ state: "fileReady", seq: 1 }, 5, false],
    [{ state: "catalog", seq: 1 }, 5, false],
    [{ state: "error", seq: 1 }, 5, false],
    [{ state: "disconnected", seq: 1 }, 5, false],
    [{ state: "notices" }, 5, false],
  ];
  for (const [ev, last, want] of cases) assert.equal(staleState(ev, last), want, JSON.stringify([ev, last]));
  assert.deepEqual([[{ state: "downloading", seq: 7 }, 5], [{ state: "downloading", seq: 3 }, 5], [{ state: "fileReady", seq: 9 }, 5],
    [{ state: "connecting" }, 5]].map(([ev, last]) => stateSeq(ev, last)), [7, 5, 5, 5]);
  const files = [{ state: "saved" }, { state: "downloading" }, { state: "queued" }, { state: "paused" }, { state: "idle" }];
  waitForHost(files);
  assert.deepEqual(files.map((f) => f.state), ["saved", "waiting", "queued", "paused", "idle"]);
});

test("a file gone at the host keeps its row in its place, and the end says how many of how many came", () => {
  const offered = [{ name: "g1.bin", relPath: "set/g1.bin", size: 60 }, { name: "g2.bin", relPath: "set/g2.bin", size: 30 },
    { name: "g3.txt", relPath: "set/g3.txt", size: 1 }];
  const inPlace = ["g1.bin", "g2.bin", "g3.txt"];
  for (const went of [0, 1]) {
    for (const listFirst of [true, false]) {
      const what = offered[went].name + (listFirst ? ": the host's next list first" : ": the word first");
      const path = offered[went].relPath;
      const now = offered.filter((f, i) => i !== went);
      let rows = catalogRows([], offered).map((f) => Object.assign(f, { state: "queued" }));
      rows[0].state = "downloading";
      let before = rows.map((f) => f.relPath);
      if (listFirst) {
        rows = catalogRows(rows, now);
        assert.deepEqual(rows.map((f) => f.name), now.map((f) => f.name), what);
      }
      rows = goneRows(rows, path, offered[went], before);
      if (!listFirst) {
        before = rows.map((f) => f.relPath);
        rows = catalogRows(rows, now);
      }
      assert.deepEqual(rows.map((f) => f.name), inPlace, what);
      assert.deepEqual([rows[went].state, !!rows[went].gone, rows[went].size], ["notReceived", true, offered[went].size], what);
      assert.deepEqual(rows[went].reason, { key: "client.source_gone", values: { name: path } }, what);
      // Told twice, or a later list: still one row, in its place.
      before = rows.map((f) => f.relPath);
      rows = catalogRows(goneRows(rows, path, undefined, before), now);
      assert.deepEqual(rows.map((f) => f.name), inPlace, what);
      // The others are asked for by the host's indices, which the gone row is none of.
      assert.deepEqual(listIndices(rows, downloadAllIndices(rows)), [0, 1], what);
      assert.deepEqual(listIndices(rows, [2]), [1], what);
      for (const f of rows) if (!f.gone) f.state = "saved";
      assert.deepEqual(downloadAllIndices(rows), [], what);
      assert.deepEqual(receiveSummary(rows, false), { key: "client.receive_stopped", n: 2, total: 3, bytes: 91 - offered[went].size }, what);
      // Offered again (put back at the host): an offered row again.
      const back = catalogRows(rows, offered);
      assert.deepEqual(back.map((f) => [f.name, !!f.gone]), [["g1.bin", false], ["g2.bin", false], ["g3.txt", false]], what);
    }
  }
  // Still listed when the word comes (no newer list yet): it keeps its place.
  const early = goneRows(catalogRows([], offered), "set/g2.bin");
  assert.deepEqual(early.map((f) => [f.name, f.state]), [["g1.bin", "idle"], ["g2.bin", "notReceived"], ["g3.txt", "idle"]]);
});

test("a notice of a file the receiver still gets is not listed among the items left out", () => {
  const changed = { text: "a changed", key: "notices.source_changed", values: { name: "a" }, sizes: { size: 2, was: 1 } };
  const content = { text: "b changed", key: "notices.source_content_changed", values: { name: "b" } };
  const gone = { text: "c gone", key: "notices.source_gone", values: { name: "c" } };
  const pipe = { text: "d (named pipe)", key: "notices.left_out_named_pipe", values: { name: "d" } };
  const cases = [
    ["a changed file alone", [changed], { leftOut: [], told: [changed] }],
    ["both kinds, in their order", [pipe, content, gone, changed], { leftOut: [pipe, gone], told: [content, changed] }],
    ["plain texts are left-out items", ["x was not offered", { text: "y" }], { leftOut: ["x was not offered", { text: "y" }], told: [] }],
    ["nothing", [], { leftOut: [], told: [] }],
  ];
  for (const [what, list, want] of cases) assert.deepEqual(noticeGroups(list), want, what);
});

test("a file list that comes again keeps what its rows said", () => {
  const before = [
    { name: "a.txt", relPath: "src/a.txt", size: 3, state: "saved", savedBytes: 3, savedRate: 4900000 },
    { name: "big.bin", relPath: "src/big.bin", size: 9, state: "downloading" },
    { name: "c.txt", relPath: "src/c.txt", size: 1, state: "queued", changed: true },
    { name: "gone.txt", relPath: "src/gone.txt", size: 1, state: "saved", savedBytes: 1, savedRate: 10 },
  ];
  const again = [
    { name: "a.txt", relPath: "src/a.txt", size: 3 },
    { name: "big.bin", relPath: "src/big.bin", size: 9 },
    { name: "c.txt", relPath: "src/c.txt", size: 2 },
    { name: "a.txt", relPath: "other/a.txt", size: 5 },
  ];
  const rows = catalogRows(before, again);
  const cases = [
    // [row, state, changed, saved bytes, saved average, size]
    [0, "saved", false, 3, 4900000, 3],  // a saved row keeps its average: never "avg 0 B/s"
    [1, "downloading", false, undefined, undefined, 9],
    [2, "queued", true, undefined, undefined, 2],  // the list's own facts are the new ones
    [3, "idle", false, undefined, undefined, 5],  // a namesake in another folder is a row of its own
  ];
  assert.equal(rows.length, 4);
  for (const [i, state, changed, savedBytes, savedRate, size] of cases)
    assert.deepEqual([rows[i].state, rows[i].changed, rows[i].savedBytes, rows[i].savedRate, rows[i].size],
      [state, changed, savedBytes, savedRate, size], "row " + i);
  assert.deepEqual(catalogRows(before, []), []);
});
