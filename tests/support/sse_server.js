// A GraphQL over server-sent events server (graphql-sse, distinct connections mode) on
// 127.0.0.1 for the subscription tests. Usage: node sse_server.js [PORT] [FIRST] [CERT KEY]:
// over HTTP/2 and TLS when given a certificate and its key. Prints the port on its first
// line. Subscriptions:
//   ticks(count, delayMs, failAt): count events {n} from FIRST on (default 1), then complete;
//     the event at failAt comes with an error and null data;
//   forever(delayMs): events without end.
// GET /stats answers {"active":N,"started":M,"sessions":S} (S: HTTP/2 connections). Ends when its standard input closes.
'use strict';
const path = require('path');
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const sandbox = path.join(__dirname, '..', '..', 'sandbox', 'node_modules');
const {buildSchema, parse} = require(path.join(sandbox, 'graphql'));
const [, , portArg, firstArg, certFile, keyFile] = process.argv;
const useHttp2 = Boolean(certFile && keyFile);
const {createHandler} =
    require(path.join(sandbox, 'graphql-sse', 'lib', 'use', useHttp2 ? 'http2' : 'http'));

const port = Number(portArg || 0);
const first = Number(firstArg || 1);
let active = 0;
let started = 0;
let sessions = 0;

const schema = buildSchema(`
  type Tick { n: Int! }
  type Query { hello: String }
  type Subscription { ticks(count: Int!, delayMs: Int, failAt: Int): Tick, forever(delayMs: Int): Tick }
`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function* counted(count, delayMs) {
  active++;
  started++;
  try {
    for (let i = 0; count < 0 || i < count; i++) {
      if (delayMs) await sleep(delayMs);
      yield first + i;
    }
  } finally {
    active--;
  }
}

// The payload of each event: its field's value, or a resolver that fails.
const payload = (field, n, failAt) => ({
  [field]: n === failAt ?
      () => {
        throw new Error(`tick ${n} failed`);
      } :
      {n},
});
const rootValue = {
  ticks: ({count, delayMs, failAt}) => (async function*() {
    for await (const n of counted(count, delayMs)) yield payload('ticks', n, failAt);
  })(),
  forever: ({delayMs}) => (async function*() {
    for await (const n of counted(-1, delayMs || 10)) yield payload('forever', n);
  })(),
};

const handler = createHandler({
  schema,
  onSubscribe: (req, params) => ({
    schema,
    document: parse(params.query),
    variableValues: params.variables,
    operationName: params.operationName,
    rootValue,
  }),
});
const serve = async (req, res) => {
  if (req.url === '/stats') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ active, started, sessions }));
    return;
  }
  try {
    await handler(req, res);
  } catch (err) {
    res.writeHead(500).end(String(err));
  }
};
const server = useHttp2
  ? http2.createSecureServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, serve)
  : http.createServer(serve);
server.on('session', () => sessions++);
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
