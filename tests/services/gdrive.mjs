// A test server of the project's own for Google Drive, written from Google's
// published references: the OAuth 2.0 installed-app flow (authorization
// code with PKCE S256, refresh-token grant), the Drive v3 `about` and
// `files` methods (list with q, paging and fields; get with alt=media and
// Range; create; update; delete) and resumable uploads (308 with `Range`,
// `Content-Range: bytes */T` status probes). It is no emulator: only what
// the storage client uses, kept in memory.
//
//   node gdrive.mjs CONFIG.json
//
// CONFIG: {"port", "parentPid", "clientId", "clientSecret", "email"}.
// The authorization endpoint approves at once: it redirects to the client's
// redirect_uri with a code (or with error=access_denied once /_test/deny was
// posted). Test controls under /_test/: faults (a JSON list of
// {"method", "path" (a prefix), "status", "times"}, {"cutUploadAfter": n},
// {"stallUpload": true}, {"stallDownload": true} or {"cutDownloadAfter": n}: no byte at or past offset n
// of a file is sent, and each download that reaches it is cut there), requests (the log), revoke, expire-tokens,
// no-refresh-token, files. Prints "gdrive test server listening on <url>"
// when ready and ends when the parent is gone.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const origin = `http://127.0.0.1:${cfg.port}`;
const FOLDER = 'application/vnd.google-apps.folder';

const codes = new Map();        // code -> {redirectUri, challenge}
const refreshTokens = new Set();
const accessTokens = new Set();
const files = new Map();        // id -> {id, name, mimeType, parents, data, modifiedTime}
const sessions = new Map();     // upload id -> {fileId | null, name, parents, total, data}
let faults = [];
let log = [];
let deny = false;
let noRefreshToken = false;
let nextId = 1;

const newId = prefix => `${prefix}${(nextId++).toString(36)}${crypto.randomBytes(3).toString('hex')}`;
const b64url = buf => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function send(res, status, body, headers = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { 'content-length': buf.length, ...headers });
  res.end(buf);
}
const json = (res, status, value, headers = {}) => send(res, status, value, { 'content-type': 'application/json; charset=UTF-8', ...headers });
const apiError = (res, status, message) => json(res, status, { error: { code: status, message, errors: [{ message }] } });

function meta(f) {
  const m = { id: f.id, name: f.name, mimeType: f.mimeType, modifiedTime: f.modifiedTime };
  if (f.mimeType !== FOLDER && !f.mimeType.startsWith('application/vnd.google-apps.')) m.size = String(f.data.length);
  return m;
}

// The literals of the few q forms the client sends.
function parseQ(q) {
  const lit = "'((?:[^'\\\\]|\\\\.)*)'";
  const unescape = s => s.replace(/\\(.)/g, '$1');
  let m = new RegExp(`^name = ${lit} and ${lit} in parents and trashed = false(?: and mimeType (=|!=) ${lit})?$`).exec(q);
  if (m) return { name: unescape(m[1]), parent: unescape(m[2]), op: m[3], mime: m[4] && unescape(m[4]) };
  m = new RegExp(`^${lit} in parents and trashed = false$`).exec(q);
  if (m) return { parent: unescape(m[1]) };
  return null;
}

function takeFault(req, url) {
  for (const f of faults) {
    if (f.status && f.times > 0 && req.method === f.method && url.pathname.startsWith(f.path)) {
      f.times -= 1;
      return f;
    }
  }
  return null;
}

function readBody(req) {
  return new Promise(resolve => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.concat(chunks)));
  });
}

function authorize(req) {
  const h = req.headers.authorization || '';
  return h.startsWith('Bearer ') && accessTokens.has(h.slice(7));
}

function issueAccess() {
  const t = 'ya29.' + crypto.randomBytes(16).toString('hex');
  accessTokens.add(t);
  return t;
}

async function token(req, res) {
  const form = new URLSearchParams((await readBody(req)).toString('utf8'));
  if (form.get('client_id') !== cfg.clientId || form.get('client_secret') !== cfg.clientSecret)
    return json(res, 401, { error: 'invalid_client', error_description: 'The OAuth client was not found.' });
  if (form.get('grant_type') === 'authorization_code') {
    const c = codes.get(form.get('code'));
    codes.delete(form.get('code'));
    if (!c || c.redirectUri !== form.get('redirect_uri')) return json(res, 400, { error: 'invalid_grant', error_description: 'Bad Request' });
    const challenge = b64url(crypto.createHash('sha256').update(form.get('code_verifier') || '').digest());
    if (challenge !== c.challenge) return json(res, 400, { error: 'invalid_grant', error_description: 'Invalid code verifier.' });
    const out = { access_token: issueAccess(), expires_in: 3599, token_type: 'Bearer', scope: c.scope };
    if (!noRefreshToken) {
      out.refresh_token = '1//' + crypto.randomBytes(16).toString('hex');
      refreshTokens.add(out.refresh_token);
    }
    return json(res, 200, out);
  }
  if (form.get('grant_type') === 'refresh_token') {
    if (!refreshTokens.has(form.get('refresh_token')))
      return json(res, 400, { error: 'invalid_grant', error_description: 'Token has been expired or revoked.' });
    return json(res, 200, { access_token: issueAccess(), expires_in: 3599, token_type: 'Bearer' });
  }
  return json(res, 400, { error: 'unsupported_grant_type' });
}

function authPage(res, url) {
  const q = url.searchParams;
  const target = new URL(q.get('redirect_uri'));
  if (deny) {
    deny = false;
    target.searchParams.set('error', 'access_denied');
  } else {
    const code = '4/' + crypto.randomBytes(12).toString('hex');
    codes.set(code, { redirectUri: q.get('redirect_uri'), challenge: q.get('code_challenge'), scope: q.get('scope') });
    target.searchParams.set('code', code);
    target.searchParams.set('scope', q.get('scope'));
  }
  target.searchParams.set('state', q.get('state'));
  send(res, 302, '', { location: target.toString() });
}

function removeTree(id) {
  for (const f of [...files.values()]) if (f.parents.includes(id)) removeTree(f.id);
  files.delete(id);
}

function listFiles(res, q) {
  const parsed = parseQ(q.get('q') || '');
  if (!parsed) return apiError(res, 400, 'Invalid Value');
  const size = Number(q.get('pageSize') || 100);
  const start = Number(q.get('pageToken') || 0);
  const all = [...files.values()].filter(f => f.parents.includes(parsed.parent) &&
    (parsed.name === undefined || f.name === parsed.name) &&
    (!parsed.op || (parsed.op === '=' ? f.mimeType === parsed.mime : f.mimeType !== parsed.mime)));
  const page = all.slice(start, start + size);
  const out = { files: page.map(meta) };
  if ((q.get('fields') || '').includes('nextPageToken') && start + size < all.length) out.nextPageToken = String(start + size);
  json(res, 200, out);
}

async function media(req, res, f) {
  const fault = faults.find(x => x.stallDownload);
  if (fault) {
    res.writeHead(200, { 'content-length': f.data.length });
    res.write(f.data.subarray(0, Math.min(1024, f.data.length)));
    return; // never ends: the client's stall limit must
  }
  const range = req.headers.range;
  const cut = faults.find(x => x.cutDownloadAfter !== undefined);
  // The bytes before the cut, then, a second later, the connection goes.
  const cutAt = (status, first, last, headers) => {
    res.writeHead(status, { 'content-length': last + 1 - first, ...headers });
    const end = Math.min(last + 1, cut.cutDownloadAfter);
    if (end > first) res.write(f.data.subarray(first, end));
    setTimeout(() => res.destroy(), 1000);
  };
  if (!range) {
    if (cut && cut.cutDownloadAfter < f.data.length) return cutAt(200, 0, f.data.length - 1, {});
    return send(res, 200, f.data, { 'content-type': 'application/octet-stream' });
  }
  const m = /^bytes=(\d+)-(\d*)$/.exec(range);
  const first = m ? Number(m[1]) : NaN;
  const last = m && m[2] !== '' ? Math.min(Number(m[2]), f.data.length - 1) : f.data.length - 1;
  if (!m || first >= f.data.length || last < first) return send(res, 416, '', { 'content-range': `bytes */${f.data.length}` });
  if (cut && cut.cutDownloadAfter <= last) return cutAt(206, first, last, { 'content-range': `bytes ${first}-${last}/${f.data.length}` });
  send(res, 206, f.data.subarray(first, last + 1), { 'content-range': `bytes ${first}-${last}/${f.data.length}` });
}

function finishSession(res, id, s) {
  sessions.delete(id);
  let f = s.fileId && files.get(s.fileId);
  if (!f) {
    f = { id: newId('F'), name: s.name, mimeType: 'application/octet-stream', parents: s.parents };
    files.set(f.id, f);
  }
  f.data = s.data;
  f.modifiedTime = new Date().toISOString();
  json(res, 200, meta(f));
}

async function sessionPut(req, res, id) {
  const s = sessions.get(id);
  if (!s) { await readBody(req); return apiError(res, 404, 'Upload session not found'); }
  const cr = req.headers['content-range'] || '';
  const probe = /^bytes \*\/(\d+)$/.exec(cr);
  if (probe) {
    await readBody(req);
    if (s.data.length === s.total) return finishSession(res, id, s);
    return send(res, 308, '', s.data.length ? { range: `bytes=0-${s.data.length - 1}` } : {});
  }
  const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(cr);
  if (!m || Number(m[1]) > s.data.length) { await readBody(req); return apiError(res, 400, 'Invalid Content-Range'); }
  if (faults.find(x => x.stallUpload)) {
    req.pause(); // takes no more bytes and never answers
    return;
  }
  const cut = faults.find(x => x.cutUploadAfter !== undefined && !x.used);
  const from = Number(m[1]);
  let got = 0;
  const chunks = [];
  req.on('data', c => {
    chunks.push(c);
    got += c.length;
    if (cut && got >= cut.cutUploadAfter) {
      cut.used = true;
      // What arrived up to here is kept, like the service keeps what it
      // received of a cut request.
      s.data = Buffer.concat([s.data.subarray(0, from), Buffer.concat(chunks).subarray(0, cut.cutUploadAfter)]);
      req.socket.destroy();
    }
  });
  req.on('end', () => {
    if (req.socket.destroyed) return;
    s.data = Buffer.concat([s.data.subarray(0, from), ...chunks]);
    if (s.data.length >= s.total) return finishSession(res, id, s);
    send(res, 308, '', { range: `bytes=0-${s.data.length - 1}` });
  });
}

async function handle(req, res) {
  const url = new URL(req.url, origin);
  const p = url.pathname;
  const q = url.searchParams;
  if (!p.startsWith('/_test/')) log.push({ method: req.method, path: p, query: url.search, range: req.headers.range, contentRange: req.headers['content-range'], contentLength: req.headers['content-length'] });
  if (p === '/_test/faults') { faults = JSON.parse((await readBody(req)).toString() || '[]'); return json(res, 200, {}); }
  if (p === '/_test/requests') { const out = log; if (req.method === 'DELETE') log = []; return json(res, 200, out); }
  if (p === '/_test/revoke') { refreshTokens.clear(); accessTokens.clear(); return json(res, 200, {}); }
  if (p === '/_test/expire-tokens') { accessTokens.clear(); return json(res, 200, {}); }
  if (p === '/_test/deny') { deny = true; return json(res, 200, {}); }
  if (p === '/_test/no-refresh-token') { noRefreshToken = true; return json(res, 200, {}); }
  if (p === '/_test/grant') { const t = '1//' + crypto.randomBytes(8).toString('hex'); refreshTokens.add(t); return json(res, 200, { refresh_token: t }); }
  if (p === '/_test/files') {
    if (req.method === 'POST') {
      const f = JSON.parse((await readBody(req)).toString());
      const file = { id: newId(f.mimeType === FOLDER ? 'D' : 'F'), name: f.name, mimeType: f.mimeType || 'text/plain', parents: [f.parent || 'root'], data: Buffer.from(f.data || '', 'base64'), modifiedTime: new Date().toISOString() };
      files.set(file.id, file);
      return json(res, 200, { id: file.id });
    }
    return json(res, 200, [...files.values()].map(f => ({ ...meta(f), parents: f.parents, sha256: crypto.createHash('sha256').update(f.data).digest('hex') })));
  }

  if (p === '/o/oauth2/auth') return authPage(res, url);
  if (p === '/token' && req.method === 'POST') return token(req, res);
  if (p === '/upload/drive/v3/files' && req.method === 'PUT' && q.get('upload_id')) return sessionPut(req, res, q.get('upload_id'));

  const fault = takeFault(req, url);
  if (fault) { await readBody(req); return apiError(res, fault.status, `injected ${fault.status}`); }
  if (!authorize(req)) { await readBody(req); return apiError(res, 401, 'Request had invalid authentication credentials.'); }

  if (p === '/drive/v3/about' && req.method === 'GET') return json(res, 200, { user: { kind: 'drive#user', emailAddress: cfg.email }, kind: 'drive#about' });
  if (p === '/drive/v3/files' && req.method === 'GET') return listFiles(res, q);
  if (p === '/drive/v3/files' && req.method === 'POST') {
    const body = JSON.parse((await readBody(req)).toString() || '{}');
    const f = { id: newId(body.mimeType === FOLDER ? 'D' : 'F'), name: body.name, mimeType: body.mimeType || 'application/octet-stream', parents: body.parents || ['root'], data: Buffer.alloc(0), modifiedTime: new Date().toISOString() };
    files.set(f.id, f);
    return json(res, 200, { id: f.id });
  }
  let m = /^\/drive\/v3\/files\/([^/]+)$/.exec(p);
  if (m) {
    const f = files.get(m[1]);
    const body = await readBody(req);
    if (!f) return apiError(res, 404, `File not found: ${m[1]}.`);
    if (req.method === 'GET') return q.get('alt') === 'media' ? media(req, res, f) : json(res, 200, meta(f));
    if (req.method === 'DELETE') { removeTree(f.id); return send(res, 204, ''); }
    if (req.method === 'PATCH') {
      const change = JSON.parse(body.toString() || '{}');
      if (change.name !== undefined) f.name = change.name;
      if (q.get('addParents')) f.parents = [...f.parents.filter(x => x !== q.get('removeParents')), q.get('addParents')];
      return json(res, 200, { id: f.id });
    }
  }
  if (p === '/upload/drive/v3/files' && req.method === 'POST' && q.get('uploadType') === 'resumable') {
    const body = JSON.parse((await readBody(req)).toString() || '{}');
    const id = crypto.randomBytes(10).toString('hex');
    sessions.set(id, { fileId: null, name: body.name, parents: body.parents || ['root'], total: Number(req.headers['x-upload-content-length']), data: Buffer.alloc(0) });
    return send(res, 200, '', { location: `${origin}/upload/drive/v3/files?uploadType=resumable&upload_id=${id}` });
  }
  m = /^\/upload\/drive\/v3\/files\/([^/]+)$/.exec(p);
  if (m && req.method === 'PATCH') {
    const body = await readBody(req);
    const f = files.get(m[1]);
    if (!f) return apiError(res, 404, `File not found: ${m[1]}.`);
    if (q.get('uploadType') === 'media') { f.data = body; return json(res, 200, { id: f.id }); }
    const id = crypto.randomBytes(10).toString('hex');
    sessions.set(id, { fileId: f.id, name: f.name, parents: f.parents, total: Number(req.headers['x-upload-content-length']), data: Buffer.alloc(0) });
    return send(res, 200, '', { location: `${origin}/upload/drive/v3/files?uploadType=resumable&upload_id=${id}` });
  }
  await readBody(req);
  apiError(res, 404, 'Not Found');
}

const server = http.createServer((req, res) => {
  handle(req, res).catch(e => { try { apiError(res, 500, String(e)); } catch {} });
});
server.listen(cfg.port, '127.0.0.1', () => console.log(`gdrive test server listening on ${origin}`));

setInterval(() => {
  try {
    process.kill(Number(cfg.parentPid), 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
