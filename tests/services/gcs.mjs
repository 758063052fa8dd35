// A test server of the project's own for Google Cloud Storage, written from
// Google's published JSON API reference (objects list/get/insert/delete/
// compose/rewrite, buckets insert) and the OAuth 2.0 service-account flow
// (RFC 7523 JWT-bearer grant, RS256). It is no emulator: only what the
// storage client uses, kept in memory.
//
//   node gcs.mjs CONFIG.json
//
// CONFIG: {"port", "parentPid", "clientEmail", "publicKeyPem", "buckets": [...]}.
// The token endpoint is http://127.0.0.1:<port>/token and checks the
// assertion's signature with the public key, its iss, aud, iat, exp and
// scope. Every API request needs a bearer token it issued. Prints "gcs test
// server listening on <url>" when ready and ends when the parent is gone.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const origin = `http://127.0.0.1:${cfg.port}`;
const buckets = new Map(cfg.buckets.map(b => [b, new Map()]));
const tokens = new Map(); // token -> expiry (ms)

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json; charset=UTF-8', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}
const apiError = (res, status, message) => json(res, status, { error: { code: status, message, errors: [{ message }] } });

const b64urlDecode = s => Buffer.from(s.replace(/-/g, '+').replace(/_/g, '/'), 'base64');

function issueToken(form) {
  if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') return [400, 'unsupported_grant_type', 'grant_type'];
  const parts = (form.get('assertion') || '').split('.');
  if (parts.length !== 3) return [400, 'invalid_grant', 'malformed assertion'];
  const header = JSON.parse(b64urlDecode(parts[0]).toString('utf8'));
  const claims = JSON.parse(b64urlDecode(parts[1]).toString('utf8'));
  if (header.alg !== 'RS256') return [400, 'invalid_grant', 'alg'];
  const ok = crypto.verify('RSA-SHA256', Buffer.from(parts[0] + '.' + parts[1]), cfg.publicKeyPem, b64urlDecode(parts[2]));
  if (!ok) return [400, 'invalid_grant', 'Invalid JWT Signature.'];
  const now = Math.floor(Date.now() / 1000);
  if (claims.iss !== cfg.clientEmail) return [400, 'invalid_grant', 'iss'];
  if (claims.aud !== `${origin}/token`) return [400, 'invalid_grant', 'aud'];
  if (!(claims.iat <= now + 60 && claims.exp > now && claims.exp - claims.iat <= 3600)) return [400, 'invalid_grant', 'Invalid JWT: Token must be a short-lived token'];
  if (!String(claims.scope || '').includes('devstorage')) return [400, 'invalid_scope', 'scope'];
  const token = crypto.randomBytes(24).toString('hex');
  tokens.set(token, Date.now() + 3600e3);
  return token;
}

function resource(bucket, name, o) {
  return { kind: 'storage#object', bucket, name, size: String(o.data.length), updated: o.updated, metadata: o.metadata };
}

function list(res, bucket, store, q) {
  const prefix = q.get('prefix') || '';
  const delimiter = q.get('delimiter');
  const max = Number(q.get('maxResults') || 1000);
  const after = q.get('pageToken') || '';
  const names = [...store.keys()].filter(n => n.startsWith(prefix) && n > after).sort();
  const items = [];
  const prefixes = new Set();
  let last = '';
  for (const n of names) {
    if (items.length + prefixes.size >= max) break;
    last = n;
    if (delimiter) {
      const d = n.indexOf(delimiter, prefix.length);
      if (d >= 0) {
        prefixes.add(n.slice(0, d + delimiter.length));
        continue;
      }
    }
    items.push(resource(bucket, n, store.get(n)));
  }
  const out = { kind: 'storage#objects' };
  if (items.length) out.items = items;
  if (prefixes.size) out.prefixes = [...prefixes].sort();
  if (last && names[names.length - 1] !== last) out.nextPageToken = last;
  json(res, 200, out);
}

// A multipart/related body: the JSON metadata part, then the media part.
function parseRelated(body, type) {
  const m = /boundary=("?)([^";]+)\1/.exec(type || '');
  if (!m) return null;
  const sep = Buffer.from(`--${m[2]}`);
  const parts = [];
  let at = body.indexOf(sep);
  while (at >= 0) {
    const start = at + sep.length;
    if (body.slice(start, start + 2).toString() === '--') break;
    const next = body.indexOf(sep, start);
    if (next < 0) return null;
    const part = body.slice(start + 2, next - 2);
    const headEnd = part.indexOf('\r\n\r\n');
    parts.push(part.slice(headEnd + 4));
    at = next;
  }
  if (parts.length !== 2) return null;
  return { meta: JSON.parse(parts[0].toString('utf8')), data: parts[1] };
}

function handle(req, res, body) {
  const url = new URL(req.url, origin);
  const seg = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
  if (req.method === 'POST' && url.pathname === '/token') {
    const r = issueToken(new URLSearchParams(body.toString('utf8')));
    if (Array.isArray(r)) return json(res, r[0], { error: r[1], error_description: r[2] });
    return json(res, 200, { access_token: r, expires_in: 3599, token_type: 'Bearer' });
  }
  const bearer = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  if (!bearer || !(tokens.get(bearer[1]) > Date.now())) return apiError(res, 401, 'Invalid Credentials');

  // buckets.insert
  if (req.method === 'POST' && seg.join('/') === 'storage/v1/b') {
    const name = JSON.parse(body.toString('utf8')).name;
    if (buckets.has(name)) return apiError(res, 409, 'Your previous request to create the named bucket succeeded and you already own it.');
    buckets.set(name, new Map());
    return json(res, 200, { kind: 'storage#bucket', name });
  }
  const upload = seg[0] === 'upload';
  const s = upload ? seg.slice(1) : seg;
  if (s[0] !== 'storage' || s[1] !== 'v1' || s[2] !== 'b' || s.length < 4) return apiError(res, 404, 'Not Found');
  const bucket = s[3];
  const store = buckets.get(bucket);
  if (!store) return apiError(res, 404, 'The specified bucket does not exist.');
  if (s[4] !== 'o') return apiError(res, 404, 'Not Found');
  const name = s[5];
  const now = new Date().toISOString();

  if (upload && req.method === 'POST') {
    if (url.searchParams.get('uploadType') !== 'multipart') return apiError(res, 400, 'uploadType');
    const r = parseRelated(body, req.headers['content-type']);
    if (!r || !r.meta.name) return apiError(res, 400, 'Bad multipart body');
    const o = { data: r.data, updated: now, metadata: r.meta.metadata };
    store.set(r.meta.name, o);
    return json(res, 200, resource(bucket, r.meta.name, o));
  }
  if (name === undefined && req.method === 'GET') return list(res, bucket, store, url.searchParams);
  if (name === undefined) return apiError(res, 405, 'Method Not Allowed');
  const missing = () => apiError(res, 404, `No such object: ${bucket}/${name}`);

  if (s[6] === 'compose' && req.method === 'POST') {
    const r = JSON.parse(body.toString('utf8'));
    if (!Array.isArray(r.sourceObjects) || r.sourceObjects.length > 32) return apiError(res, 400, 'sourceObjects');
    const datas = [];
    for (const src of r.sourceObjects) {
      const o = store.get(src.name);
      if (!o) return apiError(res, 404, `No such object: ${bucket}/${src.name}`);
      datas.push(o.data);
    }
    const o = { data: Buffer.concat(datas), updated: now, metadata: r.destination?.metadata };
    store.set(name, o);
    return json(res, 200, resource(bucket, name, o));
  }
  if (s[6] === 'rewriteTo' && req.method === 'POST') {
    const src = store.get(name);
    const dstStore = buckets.get(s[8]);
    if (!src || !dstStore) return missing();
    const o = { data: src.data, updated: now, metadata: src.metadata };
    dstStore.set(s[10], o);
    return json(res, 200, { kind: 'storage#rewriteResponse', done: true, resource: resource(s[8], s[10], o) });
  }
  const o = store.get(name);
  if (req.method === 'DELETE') {
    if (!o) return missing();
    store.delete(name);
    res.writeHead(204);
    return res.end();
  }
  if (req.method === 'GET') {
    if (!o) return missing();
    if (url.searchParams.get('alt') !== 'media') return json(res, 200, resource(bucket, name, o));
    const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range || '');
    if (!range) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': o.data.length });
      return res.end(o.data);
    }
    const first = Number(range[1]);
    if (first >= o.data.length) return apiError(res, 416, 'The requested range cannot be satisfied.');
    const slice = o.data.slice(first, Math.min(Number(range[2]) + 1, o.data.length));
    res.writeHead(206, {
      'content-type': 'application/octet-stream',
      'content-length': slice.length,
      'content-range': `bytes ${first}-${first + slice.length - 1}/${o.data.length}`,
    });
    return res.end(slice);
  }
  apiError(res, 405, 'Method Not Allowed');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', c => chunks.push(c));
  req.on('end', () => {
    try {
      handle(req, res, Buffer.concat(chunks));
    } catch (e) {
      apiError(res, 400, String(e));
    }
  });
});
server.listen(cfg.port, '127.0.0.1', () => console.log(`gcs test server listening on ${origin}`));

setInterval(() => {
  try {
    process.kill(Number(cfg.parentPid), 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
