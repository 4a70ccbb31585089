'use strict';
// The two endpoints, HTTPS (production) and plain HTTP (development), on 127.0.0.1 with
// ports picked by the system; each counts the TCP connections it accepts and the
// requests it serves.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');

const HOST = '127.0.0.1';
const MAX_BODY_BYTES = 1 << 20;

function send(res, status, object, extraHeaders = {}) {
  const text = JSON.stringify(object);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    ...extraHeaders,
  });
  res.end(text);
}

function errorBody(code, message) {
  return { errors: [{ message: { code, message }, locations: [] }], data: null };
}

class Listeners {
  // service: a Service; certs: {certFile, keyFile} from issueCertificates; faults: the
  // Faults the /admin routes drive, or null for none.
  constructor(service, certs, faults = null) {
    this.service = service;
    this.faults = faults;
    this.counts = {
      https: { connections: 0, requests: 0 },
      http: { connections: 0, requests: 0 },
    };
    this.servers = {
      https: https.createServer({
        cert: fs.readFileSync(certs.certFile),
        key: fs.readFileSync(certs.keyFile),
      }),
      http: http.createServer(),
    };
    for (const [name, server] of Object.entries(this.servers)) {
      server.on('connection', (socket) => {
        this.counts[name].connections += 1;
        socket.on('error', () => {}); // a peer that resets is no concern of the service
      });
      server.on('request', (req, res) => {
        this.counts[name].requests += 1;
        this.serve(req, res);
      });
      // A failed handshake or unparsable request line only closes that connection.
      server.on('tlsClientError', (_err, socket) => socket.destroy());
    }
  }

  // Resolves to {https: port, http: port} once both listen.
  async listen() {
    const ports = {};
    for (const [name, server] of Object.entries(this.servers)) {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, HOST, () => {
          server.off('error', reject);
          resolve();
        });
      });
      ports[name] = server.address().port;
    }
    return ports;
  }

  // Stops accepting, drops open connections and resolves when both servers are closed.
  close() {
    return Promise.all(Object.values(this.servers).map((server) => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    })));
  }

  serve(req, res) {
    try {
      this.route(req, res);
    } catch (err) {
      this.fail(res, err);
    }
  }

  fail(res, err) {
    process.stderr.write(`sandbox: request failed: ${err && err.stack}\n`);
    if (!res.headersSent) send(res, 500, errorBody(500, 'internal error'));
    else res.destroy();
  }

  route(req, res) {
    const path = (req.url || '').split('?')[0];
    if (path === '/status') {
      if (req.method !== 'GET') return send(res, 405, errorBody(405, 'use GET'), { Allow: 'GET' });
      return send(res, 200, this.counts);
    }
    if (this.faults && path.startsWith('/admin/')) return this.admin(path, req, res);
    if (path !== '/graphql') return send(res, 404, errorBody(404, `no route ${path}`));
    if (req.method !== 'POST') return send(res, 405, errorBody(405, 'use POST'), { Allow: 'POST' });

    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      // Past the limit the rest is read and dropped so that the client sees the answer.
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
    });
    req.on('error', () => {});
    req.on('end', () => {
      if (size > MAX_BODY_BYTES) {
        return send(res, 413, errorBody(1001, `request body exceeds ${MAX_BODY_BYTES} bytes`));
      }
      const ctx = {
        authorization: req.headers.authorization,
        userAgent: req.headers['user-agent'],
      };
      const bodyText = Buffer.concat(chunks).toString('utf8');
      if (!this.faults) {
        this.service.handle(bodyText, ctx)
          .then((envelope) => send(res, 200, envelope))
          .catch((err) => this.fail(res, err));
        return;
      }
      this.serveWithFaults(bodyText, ctx, req, res);
    });
  }

  serveWithFaults(bodyText, ctx, req, res) {
    const { fault, entry } = this.faults.arrive(bodyText);
    const answer = (status, object, headers) => {
      this.faults.answered(entry);
      send(res, status, object, headers);
    };
    const kind = fault ? fault.fault : null;
    if (kind === '503' || kind === '429') {
      const headers = fault.retryAfter === undefined ? {} : { 'Retry-After': fault.retryAfter };
      return answer(Number(kind), errorBody(Number(kind), `fault: ${kind}`), headers);
    }
    if (kind === 'reset-after-read') return req.socket.resetAndDestroy();
    this.service.handle(bodyText, ctx)
      .then((envelope) => {
        if (kind === 'reset-before-answer') return req.socket.resetAndDestroy();
        return answer(ctx.tokenRefused ? this.faults.refuseStatus : 200, envelope);
      })
      .catch((err) => this.fail(res, err));
  }

  // GET /admin/counts, GET /admin/log, POST /admin/faults (settings), POST /admin/reset.
  admin(path, req, res) {
    if (req.method === 'GET' && path === '/admin/counts') return send(res, 200, this.faults.counts);
    if (req.method === 'GET' && path === '/admin/log') return send(res, 200, this.faults.log);
    if (req.method !== 'POST') return send(res, 405, errorBody(405, 'use GET or POST'));
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      try {
        if (path === '/admin/reset') this.faults.reset();
        else if (path === '/admin/faults') this.faults.configure(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        else return send(res, 404, errorBody(404, `no route ${path}`));
      } catch (err) {
        return send(res, 400, errorBody(400, err.message));
      }
      return send(res, 200, { ok: true });
    });
  }
}

module.exports = { Listeners };
