// A test server of the project's own: TLS in front of a plain TCP server,
// so that a client which builds an https:// address of a public service
// reaches a local one (the test maps the name to 127.0.0.1 and trusts the
// certificate's issuer). The bytes inside TLS pass both ways unchanged.
//
//   node tls-front.mjs PORT UPSTREAM_PORT PARENT_PID CERT_PEM KEY_PEM
//
// Prints "tls front listening on 127.0.0.1:<port>" when ready, then
// "tls front: server name <name>" for each connection (the name the client
// asked for, "(none)" without one), and ends when the parent process is gone.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [port, upstreamPort, parentPid, certFile, keyFile] = process.argv.slice(2);

const server = tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (socket) => {
  console.log(`tls front: server name ${socket.servername || '(none)'}`);
  const upstream = net.connect(Number(upstreamPort), '127.0.0.1');
  socket.pipe(upstream).pipe(socket);
  const end = () => { socket.destroy(); upstream.destroy(); };
  socket.on('error', end);
  upstream.on('error', end);
  socket.on('close', end);
  upstream.on('close', end);
});
server.listen(Number(port), '127.0.0.1', () => console.log(`tls front listening on 127.0.0.1:${port}`));

setInterval(() => {
  try {
    process.kill(Number(parentPid), 0);
  } catch {
    process.exit(0);
  }
}, 1000).unref();
