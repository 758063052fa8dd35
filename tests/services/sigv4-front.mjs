// A test server of the project's own: a front before s3rver that checks AWS
// Signature Version 4 as S3 does (s3rver itself checks only the access key
// id), written from the published algorithm ("Authenticating Requests: AWS
// Signature Version 4", header form).
//
//   node sigv4-front.mjs PORT UPSTREAM_PORT PARENT_PID ACCESS_KEY:SECRET_KEY
//
// A request whose signature does not match gets 403 SignatureDoesNotMatch; an
// unknown key 403 InvalidAccessKeyId; an x-amz- header left out of the
// signed headers 403 AccessDenied; a body whose SHA-256 differs from
// x-amz-content-sha256 400 XAmzContentSHA256Mismatch. Everything else goes
// to s3rver unchanged. Presigned requests (the query-parameter form, with
// X-Amz-Signature and an unsigned payload) are checked the same way, and
// refused with 403 AccessDenied "Request has expired" after X-Amz-Expires.
//
// s3rver has no ListParts and no AbortMultipartUpload (it would take a
// DELETE ?uploadId for a DeleteObject of the key). The front keeps the
// multipart uploads it saw initiated, with their parts, and answers those
// two itself as S3 does; a part, a listing, an abort or a completion of an
// upload it does not hold (aborted, completed, never made) gets 404
// NoSuchUpload. GET /_test/uploads (unsigned, for the tests) answers the
// open uploads as JSON: [{"path", "uploadId", "parts"}]. GET /_test/served
// answers what the front passed on of each GET since the last DELETE of
// it: [{"path", "range" (the Range header, or null), "status", "bytes" (of
// the body that reached the client)}].
//
// Prints "sigv4 front listening on <endpoint>" when ready and ends when the
// parent process is gone.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

const [port, upstreamPort, parentPid, keyPair, logFile] = process.argv.slice(2);
const [accessKey, secretKey] = keyPair.split(':');

const sha256 = data => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

// RFC 3986 unreserved characters stay, every other byte becomes %XX.
function uriEncode(text) {
  let out = '';
  for (const b of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function canonicalQuery(raw) {
  if (!raw) return '';
  const pairs = raw.split('&').filter(Boolean).map(p => {
    const eq = p.indexOf('=');
    const name = decodeURIComponent(eq < 0 ? p : p.slice(0, eq));
    const value = eq < 0 ? '' : decodeURIComponent(p.slice(eq + 1));
    return [uriEncode(name), uriEncode(value)];
  });
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  return pairs.map(([n, v]) => `${n}=${v}`).join('&');
}

function refuse(res, status, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  res.writeHead(status, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function signatureOf(date, region, service, toSign) {
  let k = hmac('AWS4' + secretKey, date);
  k = hmac(k, region);
  k = hmac(k, service);
  k = hmac(k, 'aws4_request');
  return hmac(k, toSign).toString('hex');
}

// As S3 does: the path as the service reads it, encoded again segment by
// segment, so a client that encodes differently fails here too.
function canonicalPath(url) {
  const q = url.indexOf('?');
  return (q < 0 ? url : url.slice(0, q))
    .split('/')
    .map(seg => uriEncode(decodeURIComponent(seg)))
    .join('/');
}

function headerLinesOf(req, signed) {
  return signed.map(n => `${n}:${String(req.headers[n] ?? '').trim().replace(/\s+/g, ' ')}\n`).join('');
}

function checkPresigned(req, query) {
  const params = new URLSearchParams(query);
  const cred = /^([^/]+)\/(\d{8})\/([^/]*)\/([^/]+)\/aws4_request$/.exec(params.get('X-Amz-Credential') || '');
  if (params.get('X-Amz-Algorithm') !== 'AWS4-HMAC-SHA256' || !cred) return [403, 'AccessDenied', 'Access Denied'];
  const [, key, date, region, service] = cred;
  if (key !== accessKey) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  const amzDate = params.get('X-Amz-Date') || '';
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(amzDate);
  const expires = Number(params.get('X-Amz-Expires'));
  if (!m || !(expires >= 1 && expires <= 604800)) return [400, 'AuthorizationQueryParametersError', 'bad query'];
  const signedAt = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  if (Date.now() > signedAt + expires * 1000) return [403, 'AccessDenied', 'Request has expired'];
  const signedList = params.get('X-Amz-SignedHeaders') || '';
  const rest = query.split('&').filter(p => p && !p.startsWith('X-Amz-Signature=')).join('&');
  const canonical = [req.method, canonicalPath(req.url), canonicalQuery(rest), headerLinesOf(req, signedList.split(';')),
    signedList, 'UNSIGNED-PAYLOAD'].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  if (signatureOf(date, region, service, toSign) !== params.get('X-Amz-Signature'))
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
  return null;
}

// The reason a request is refused, or null.
function check(req, body) {
  const qAt = req.url.indexOf('?');
  const rawQuery = qAt < 0 ? '' : req.url.slice(qAt + 1);
  if (/(^|&)X-Amz-Signature=/.test(rawQuery)) return checkPresigned(req, rawQuery);
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]*)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return [403, 'AccessDenied', 'Access Denied'];
  const [, key, date, region, service, signedList, signature] = m;
  if (key !== accessKey) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  const signed = signedList.split(';');
  for (const name of Object.keys(req.headers))
    if (name.startsWith('x-amz-') && !signed.includes(name))
      return [403, 'AccessDenied', 'There were headers present in the request which were not signed'];
  const payload = req.headers['x-amz-content-sha256'];
  if (!payload) return [400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256'];
  if (payload !== 'UNSIGNED-PAYLOAD' && payload !== sha256(body))
    return [400, 'XAmzContentSHA256Mismatch', "The provided 'x-amz-content-sha256' header does not match what was computed."];
  const amzDate = req.headers['x-amz-date'] || '';
  const q = req.url.indexOf('?');
  // As S3 does: the path as the service reads it, encoded again segment by
  // segment, so a client that encodes differently fails here too.
  const path = (q < 0 ? req.url : req.url.slice(0, q))
    .split('/')
    .map(seg => uriEncode(decodeURIComponent(seg)))
    .join('/');
  const query = q < 0 ? '' : req.url.slice(q + 1);
  const headerLines = signed
    .map(n => `${n}:${String(req.headers[n] ?? '').trim().replace(/\s+/g, ' ')}\n`)
    .join('');
  const canonical = [req.method, path, canonicalQuery(query), headerLines, signedList, payload].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  let k = hmac('AWS4' + secretKey, date);
  k = hmac(k, region);
  k = hmac(k, service);
  k = hmac(k, 'aws4_request');
  const expected = hmac(k, toSign).toString('hex');
  if (expected !== signature)
    return [403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
  return null;
}

// uploadId -> { path, parts: Map(number -> { etag, size }) }
const uploads = new Map();

const pathOf = url => (url.indexOf('?') < 0 ? url : url.slice(0, url.indexOf('?')));
const queryOf = url => new URLSearchParams(url.indexOf('?') < 0 ? '' : url.slice(url.indexOf('?') + 1));
const xmlText = t => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function noSuchUpload(res) {
  refuse(res, 404, 'NoSuchUpload',
    'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
}

function listParts(res, id, u) {
  const segs = u.path.split('/').filter(Boolean).map(decodeURIComponent);
  const parts = [...u.parts.entries()].sort((a, b) => a[0] - b[0])
    .map(([n, p]) => `<Part><PartNumber>${n}</PartNumber><ETag>${xmlText(p.etag)}</ETag><Size>${p.size}</Size></Part>`)
    .join('');
  const body = '<?xml version="1.0" encoding="UTF-8"?>\n<ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
    `<Bucket>${xmlText(segs[0] || '')}</Bucket><Key>${xmlText(segs.slice(1).join('/'))}</Key>` +
    `<UploadId>${xmlText(id)}</UploadId><IsTruncated>false</IsTruncated>${parts}</ListPartsResult>`;
  res.writeHead(200, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

// What the front passed on of each GET (see /_test/served).
let served = [];

// Sends the request on to s3rver; `seen(status, headers, body)` is told the
// answer of the multipart steps the front keeps track of.
function forward(req, res, body, seen) {
  const up = http.request(
    { host: '127.0.0.1', port: Number(upstreamPort), method: req.method, path: req.url, headers: req.headers },
    upRes => {
      if (!seen) {
        res.writeHead(upRes.statusCode, upRes.headers);
        if (req.method === 'GET') {
          // Only what reached a client that is still there counts.
          const entry = { path: pathOf(req.url), range: req.headers.range ?? null, status: upRes.statusCode, bytes: 0 };
          served.push(entry);
          upRes.on('data', c => { if (!res.destroyed) entry.bytes += c.length; });
        }
        upRes.pipe(res);
        return;
      }
      const got = [];
      upRes.on('data', c => got.push(c));
      upRes.on('end', () => {
        const answer = Buffer.concat(got);
        seen(upRes.statusCode, upRes.headers, answer);
        res.writeHead(upRes.statusCode, upRes.headers);
        res.end(answer);
      });
    });
  up.on('error', e => { if (!res.headersSent) refuse(res, 502, 'BadGateway', String(e)); else res.destroy(); });
  // A client that went away takes its request to s3rver with it.
  res.on('close', () => { if (!res.writableFinished) up.destroy(); });
  up.end(body);
}

function multipart(req, res, body) {
  const path = pathOf(req.url);
  const query = queryOf(req.url);
  const ok = status => status >= 200 && status <= 299;
  if (req.method === 'POST' && query.has('uploads')) {
    return forward(req, res, body, (status, headers, answer) => {
      const id = /<UploadId>([^<]*)<\/UploadId>/.exec(answer.toString('utf8'));
      if (ok(status) && id) uploads.set(id[1], { path, parts: new Map() });
    });
  }
  const id = query.get('uploadId');
  if (id === null) return forward(req, res, body, null);
  const u = uploads.get(id);
  if (!u || u.path !== path) return noSuchUpload(res);
  if (req.method === 'DELETE') {
    uploads.delete(id);
    res.writeHead(204);
    return res.end();
  }
  if (req.method === 'GET') return listParts(res, id, u);
  if (req.method === 'PUT') {
    const n = Number(query.get('partNumber'));
    return forward(req, res, body, (status, headers) => {
      // A part that lands after its upload ended is not held.
      if (ok(status) && uploads.get(id) === u) u.parts.set(n, { etag: String(headers.etag || ''), size: body.length });
    });
  }
  if (req.method === 'POST') {
    return forward(req, res, body, (status, headers, answer) => {
      if (ok(status) && !answer.toString('utf8').includes('<Error>')) uploads.delete(id);
    });
  }
  return forward(req, res, body, null);
}

// The access key id a request names, in its header or its query.
function keyOf(req) {
  const m = /Credential=([^/,&]+)\//.exec(req.headers.authorization || '') ||
    /[?&]X-Amz-Credential=([^%/&]+)/.exec(req.url);
  return m ? m[1] : '-';
}

const server = http.createServer((req, res) => {
  if (logFile) fs.appendFileSync(logFile, `${req.method} ${req.url} ${keyOf(req)}\n`);
  const chunks = [];
  req.on('data', c => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (pathOf(req.url) === '/_test/served') {
      const text = JSON.stringify(served);
      if (req.method === 'DELETE') served = [];
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
      return res.end(text);
    }
    if (req.method === 'GET' && pathOf(req.url) === '/_test/uploads') {
      const open = [...uploads.entries()].map(([uploadId, u]) => ({ path: u.path, uploadId, parts: u.parts.size }));
      const text = JSON.stringify(open);
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
      return res.end(text);
    }
    let why;
    try {
      why = check(req, body);
    } catch (e) {
      why = [400, 'InvalidRequest', String(e)];
    }
    if (why) return refuse(res, ...why);
    multipart(req, res, body);
  });
});
server.listen(Number(port), '127.0.0.1', () => console.log(`sigv4 front listening on http://127.0.0.1:${port}`));

setInterval(() => {
  try {
    process.kill(Number(parentPid), 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
