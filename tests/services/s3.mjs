// S3-compatible store for tests (s3rver).
//
//   node s3.mjs PORT DIRECTORY PARENT_PID [BUCKET,BUCKET...] [SERVICE_DOMAIN]
//
// The buckets are made at start. With SERVICE_DOMAIN (say "wasabisys.com"),
// host names of the form [<bucket>.]s3.<region>.<domain> name the bucket as
// Amazon's do (virtual-hosted and path-style requests of that service). Requests are signed with the key pair
// S3RVER / S3RVER (s3rver checks the key id, not SigV4 signatures).
//
// Prints "s3rver listening on <endpoint>" when ready and ends when the parent
// process is gone.
import S3rver from 's3rver';

const [port, directory, parentPid, buckets = '', serviceEndpoint = 'amazonaws.com'] = process.argv.slice(2);
const configureBuckets = buckets.split(',').filter(Boolean).map(name => ({ name }));
const server = new S3rver({ port: Number(port), address: '127.0.0.1', directory, silent: true, configureBuckets,
                            serviceEndpoint });
await server.run();
console.log(`s3rver listening on http://127.0.0.1:${port}`);

setInterval(() => {
  try {
    process.kill(Number(parentPid), 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
