// A static HTTPS file server on 127.0.0.1 for the benchmarks: node's own
// https module in a few worker processes, keep-alive, whole files only. The
// peers and the engine fetch from the same server in the same run, so the
// ratios compare clients, not servers.
//
//   node bench/file_server.mjs ROOT PORT CERT KEY [WORKERS]
// prints "ready" once every worker listens.
import cluster from 'node:cluster';
import { readFile, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join, normalize } from 'node:path';

const [root, port, cert, key, workers = '4'] = process.argv.slice(2);

if (cluster.isPrimary) {
  let listening = 0;
  for (let i = 0; i < Number(workers); ++i) {
    cluster.fork().on('listening', () => {
      if (++listening === Number(workers)) console.log('ready');
    });
  }
  const stop = () => {
    for (const w of Object.values(cluster.workers)) w.kill();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
} else {
  const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
    const name = normalize(decodeURIComponent(new URL(req.url, 'https://x').pathname));
    if (name.includes('..')) {
      res.writeHead(404).end();
      return;
    }
    readFile(join(root, name), (err, data) => {
      if (err) {
        res.writeHead(404, { 'content-length': 0 }).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': data.length });
      res.end(data);
    });
  });
  server.keepAliveTimeout = 30000;
  server.listen(Number(port), '127.0.0.1');
}
