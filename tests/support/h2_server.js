// An HTTP/2 server over TLS on 127.0.0.1 for the transport's multiplexing tests.
// Usage: node h2_server.js CERT_FILE KEY_FILE [MODE...]. Prints the port on its first line;
// answers every request after 20 ms with
// {"data":{"echo":BODY-AS-TEXT,"session":N,"inFlight":M}}; GET /stats answers
// {"sessions":N,"maxInFlight":M,"processed":P}. Ends when its standard input closes.
// Modes: goaway=N: a session sends GOAWAY naming its Nth request as the last it processes
// when that request arrives, answers those and closes, never answering a later one;
// late: the GOAWAY goes right after the Nth answer instead; keepopen: the session is not
// closed after its GOAWAY; drop: the Nth request is read and the session destroyed
// unanswered, right after its GOAWAY; graceful: every GOAWAY comes after one naming the
// highest stream id, as a sender announcing its shutdown does; refuse=K: every Kth request
// is reset with REFUSED_STREAM, unread; refuseafter=K: every Kth request is read (and
// counted processed) and then reset with REFUSED_STREAM, unanswered; cut=N: the Nth
// request of a session is read and its connection closed under it, with no GOAWAY;
// unprocessed=C: the first C sessions send a GOAWAY naming no stream as soon as they open
// and close, processing nothing; delay=MS: answers after MS ms.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [certFile, keyFile, ...modes] = process.argv.slice(2);
// The number of mode `name`=N, or `otherwise` when it is not given.
const mode = (name, otherwise = 0) => {
  const given = modes.find((m) => m.startsWith(name + '='));
  return given ? Number(given.split('=')[1]) : otherwise;
};
const goawayAfter = mode('goaway');
const refuseEvery = mode('refuse');
const refuseAfterEvery = mode('refuseafter');
const cutAt = mode('cut');
const unprocessedSessions = mode('unprocessed');
const late = modes.includes('late');
const delay = mode('delay', 20);
// A GOAWAY naming `last` as the last stream processed, after one naming every stream in
// graceful mode.
const sendGoaway = (session, last) => {
  if (modes.includes('graceful')) session.goaway(http2.constants.NGHTTP2_NO_ERROR, 2 ** 31 - 1);
  session.goaway(http2.constants.NGHTTP2_NO_ERROR, last);
};
let sessions = 0;
let inFlight = 0;
let maxInFlight = 0;
let processed = 0;
let ended = 0;  // requests read whole, for refuseafter
// The TLS sockets under the sessions, by the client's port: a session's own socket cannot
// be closed from outside it without a GOAWAY.
const sockets = new Map();

// Thousands of streams at once on one session need more than node's default 10 MB, past
// which it refuses new streams.
const server = http2.createSecureServer({cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile),
                                         maxSessionMemory: 256});
server.on('secureConnection', (socket) => {
  const port = socket.remotePort;
  sockets.set(port, socket);
  socket.on('close', () => sockets.delete(port));
});
server.on('session', (session) => {
  session.on('error', (e) => console.error('session error: ' + e.message));
  session.on('goaway', (code) => console.error('goaway ' + code));
  session.number = ++sessions;
  session.streams = 0;
  if (session.number <= unprocessedSessions) {
    // Before any stream arrived: a GOAWAY naming none, so every stream counts as unprocessed.
    sendGoaway(session, 0);
    session.close();
  }
});
server.on('stream', (stream, headers) => {
  if (headers[':path'] === '/stats') {
    stream.respond({':status': 200, 'content-type': 'application/json'});
    stream.end(JSON.stringify({sessions, maxInFlight, processed}));
    return;
  }
  stream.on('error', () => {});  // a stream the client reset is no fault of the server's
  const session = stream.session;
  const nth = ++session.streams;
  if (refuseEvery && nth % refuseEvery === 0) {
    stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
    return;
  }
  const last = goawayAfter && nth === goawayAfter;
  const goaway = () => {
    sendGoaway(session, stream.id);
    if (!modes.includes('keepopen')) session.close();
  };
  if (last && !late) {
    goaway();
  } else if (goawayAfter && nth > goawayAfter) {
    return;  // past the last one processed: never answered
  }
  inFlight++;
  maxInFlight = Math.max(maxInFlight, inFlight);
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    processed++;
    if (refuseAfterEvery && ++ended % refuseAfterEvery === 0) {
      inFlight--;
      stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
      return;
    }
    if (cutAt && nth === cutAt) {
      inFlight--;
      sockets.get(session.socket.remotePort).destroy();
      return;
    }
    if (last && modes.includes('drop')) {
      inFlight--;
      setTimeout(() => session.destroy(), 50);  // the GOAWAY sent first
      return;
    }
    setTimeout(() => {
      const body = {data: {echo: Buffer.concat(chunks).toString(), session: session.number, inFlight}};
      inFlight--;
      if (stream.destroyed) return;
      stream.respond({':status': 200, 'content-type': 'application/json'});
      stream.end(JSON.stringify(body), () => { if (last && late) goaway(); });
    }, delay);
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
