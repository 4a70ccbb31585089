// An HTTP/2 server over TLS on 127.0.0.1 for the transport's multiplexing tests.
// Usage: node h2_server.js CERT_FILE KEY_FILE. Prints the port on its first line; answers
// every request after 20 ms with {"data":{"echo":BODY-AS-TEXT,"session":N,"inFlight":M}};
// GET /stats answers {"sessions":N,"maxInFlight":M,"processed":P}. Ends when its standard
// input closes.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [certFile, keyFile] = process.argv.slice(2);
let sessions = 0;
let inFlight = 0;
let maxInFlight = 0;
let processed = 0;

// Thousands of streams at once on one session need more than node's default 10 MB, past
// which it refuses new streams.
const server = http2.createSecureServer({cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile),
                                         maxSessionMemory: 256});
server.on('session', (session) => {
  session.on('error', (e) => console.error('session error: ' + e.message));
  session.on('goaway', (code) => console.error('goaway ' + code));
  session.number = ++sessions;
});
server.on('stream', (stream, headers) => {
  if (headers[':path'] === '/stats') {
    stream.respond({':status': 200, 'content-type': 'application/json'});
    stream.end(JSON.stringify({sessions, maxInFlight, processed}));
    return;
  }
  stream.on('error', () => {});  // a stream the client reset is no fault of the server's
  inFlight++;
  maxInFlight = Math.max(maxInFlight, inFlight);
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  const session = stream.session.number;
  stream.on('end', () => {
    processed++;
    setTimeout(() => {
      const body = {data: {echo: Buffer.concat(chunks).toString(), session, inFlight}};
      inFlight--;
      if (stream.destroyed) return;
      stream.respond({':status': 200, 'content-type': 'application/json'});
      stream.end(JSON.stringify(body));
    }, 20);
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
