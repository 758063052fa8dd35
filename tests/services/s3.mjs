// S3-compatible store for tests (s3rver).
//
//   node s3.mjs PORT DIRECTORY PARENT_PID
//
// Prints "s3rver listening on <endpoint>" when ready and ends when the parent
// process is gone.
import S3rver from 's3rver';

const [port, directory, parentPid] = process.argv.slice(2);
const server = new S3rver({ port: Number(port), address: '127.0.0.1', directory, silent: true });
await server.run();
console.log(`s3rver listening on http://127.0.0.1:${port}`);

setInterval(() => {
  try {
    process.kill(Number(parentPid), 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
