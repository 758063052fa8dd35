// OpenID Connect provider for tests.
//
// - The client-credentials grant with RS256 JWT access tokens for one
//   audience, one client per test user, the user's `plan` and
//   `preferred_username` in every token.
// - With "native": a public native client (no secret) for the interactive
//   sign-ins: the device grant, the authorization code with PKCE (S256) and
//   loopback redirects to any port, rotating refresh tokens. Its users sign
//   in on the development interaction pages with their `sub` as login name;
//   their access tokens are RS256 JWTs for the same audience with `plan` and
//   `preferred_username`, their id tokens carry `email` and `name`.
//
//   node oidc.mjs CONFIG.json
//
// CONFIG: {"port": P, "audience": A, "ttl": seconds, "keyOut": PATH,
//          "parentPid": PID, "clients": [{"id", "secret", "plan", "username"}],
//          "native": {"id", "deviceInterval", "refreshTtl", "rotate"},
//          "users": [{"sub", "username", "email", "plan"}]}
// Writes the signing key (PKCS#8 PEM, then a line "kid <kid>") to keyOut,
// prints "oidc-provider listening on <issuer>" when ready and ends when the
// parent process is gone. Every token request is counted: GET /test/stats
// answers {"token": {"<grant_type>": n}}.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import Provider, { interactionPolicy } from 'oidc-provider';

const cfg = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const issuer = `http://127.0.0.1:${cfg.port}`;

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const kid = randomBytes(8).toString('hex');
const jwk = { ...privateKey.export({ format: 'jwk' }), kid, alg: 'RS256', use: 'sig' };
writeFileSync(cfg.keyOut, privateKey.export({ format: 'pem', type: 'pkcs8' }) + `kid ${kid}\n`, { mode: 0o600 });

const serviceUsers = new Map(cfg.clients.map((c) => [c.id, c]));
const people = new Map((cfg.users ?? []).map((u) => [u.sub, u]));
const native = cfg.native;

const clients = cfg.clients.map((c) => ({
  client_id: c.id,
  client_secret: c.secret,
  grant_types: ['client_credentials'],
  redirect_uris: [],
  response_types: [],
  token_endpoint_auth_method: 'client_secret_basic',
}));
if (native) {
  clients.push({
    client_id: native.id,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
    response_types: ['code'],
    // A native client's loopback redirect matches on any port (RFC 8252, 7.3).
    redirect_uris: ['http://127.0.0.1/callback'],
  });
}

// The sign-in asks for `prompt=select_account`: a prompt that can be
// requested, with nothing to resolve (the development pages have one account
// per login).
const policy = interactionPolicy.base();
const selectAccount = new interactionPolicy.Prompt({ name: 'select_account', requestable: true });
selectAccount.checks.clear();
policy.add(selectAccount, 0);

const provider = new Provider(issuer, {
  clients,
  jwks: { keys: [jwk] },
  interactions: { policy },
  pkce: { required: () => true },
  scopes: ['openid', 'offline_access', 'profile', 'email', 'api'],
  claims: {
    openid: ['sub'],
    profile: ['name', 'preferred_username'],
    email: ['email', 'email_verified'],
  },
  findAccount: (ctx, id) => {
    const u = people.get(id);
    if (!u) return undefined;
    return {
      accountId: id,
      claims: () => ({
        sub: id, name: u.username, preferred_username: u.username, email: u.email, email_verified: true,
      }),
    };
  },
  ttl: {
    AccessToken: cfg.ttl,
    ClientCredentials: cfg.ttl,
    IdToken: 3600,
    DeviceCode: 600,
    Interaction: 600,
    Session: 3600,
    Grant: 86400,
    AuthorizationCode: 120,
    RefreshToken: native?.refreshTtl ?? 86400,
  },
  rotateRefreshToken: () => native?.rotate ?? true,
  features: {
    devInteractions: { enabled: Boolean(native) },
    deviceFlow: { enabled: Boolean(native) },
    clientCredentials: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => 'urn:zorva:api',
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: 'api',
        audience: cfg.audience,
        accessTokenTTL: cfg.ttl,
        accessTokenFormat: 'jwt',
        jwt: { sign: { alg: 'RS256' } },
      }),
    },
  },
  extraTokenClaims: (ctx, token) => {
    const u = token.accountId ? people.get(token.accountId) : serviceUsers.get(token.clientId);
    return u ? { plan: u.plan, preferred_username: u.username } : {};
  },
});

const stats = { token: {} };
provider.use(async (ctx, next) => {
  if (ctx.path === '/test/stats') {
    ctx.type = 'json';
    ctx.body = stats;
    return;
  }
  if (ctx.path === '/auth' && ctx.method === 'GET') {
    // As with a provider that grants offline access whenever it is asked for:
    // the consent screen comes up with any other prompt, or with none (an
    // account action such as the two-factor setup names no prompt).
    const q = new URLSearchParams(ctx.querystring);
    const prompts = new Set((q.get('prompt') ?? '').split(' ').filter(Boolean));
    if (!prompts.has('consent')) {
      prompts.add('consent');
      q.set('prompt', [...prompts].join(' '));
      ctx.querystring = q.toString();
    }
  }
  await next();
  if (ctx.path === '/token') {
    const grant = ctx.oidc?.params?.grant_type ?? '';
    stats.token[grant] = (stats.token[grant] ?? 0) + 1;
  }
  if (ctx.path === '/device/auth' && ctx.status === 200 && native?.deviceInterval !== undefined) {
    ctx.body = { ...ctx.body, interval: native.deviceInterval };
  }
});

provider.listen(cfg.port, '127.0.0.1', () => {
  console.log(`oidc-provider listening on ${issuer}`);
});

// Ends with the test program, also when it crashed.
setInterval(() => {
  try {
    process.kill(cfg.parentPid, 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
