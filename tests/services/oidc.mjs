// OpenID Connect provider for tests: the client-credentials grant with RS256
// JWT access tokens for one audience, one client per test user, and the
// user's `plan` and `preferred_username` in every token.
//
//   node oidc.mjs CONFIG.json
//
// CONFIG: {"port": P, "audience": A, "ttl": seconds, "keyOut": PATH,
//          "parentPid": PID, "clients": [{"id", "secret", "plan", "username"}]}
// Writes the signing key (PKCS#8 PEM, then a line "kid <kid>") to keyOut,
// prints "oidc-provider listening on <issuer>" when ready and ends when the
// parent process is gone.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import Provider from 'oidc-provider';

const cfg = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const issuer = `http://127.0.0.1:${cfg.port}`;

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const kid = randomBytes(8).toString('hex');
const jwk = { ...privateKey.export({ format: 'jwk' }), kid, alg: 'RS256', use: 'sig' };
writeFileSync(cfg.keyOut, privateKey.export({ format: 'pem', type: 'pkcs8' }) + `kid ${kid}\n`, { mode: 0o600 });

const users = new Map(cfg.clients.map((c) => [c.id, c]));

const provider = new Provider(issuer, {
  clients: cfg.clients.map((c) => ({
    client_id: c.id,
    client_secret: c.secret,
    grant_types: ['client_credentials'],
    redirect_uris: [],
    response_types: [],
    token_endpoint_auth_method: 'client_secret_basic',
  })),
  jwks: { keys: [jwk] },
  features: {
    devInteractions: { enabled: false },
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
    const u = users.get(token.clientId);
    return u ? { plan: u.plan, preferred_username: u.username } : {};
  },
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
