// A GraphQL over WebSocket server (graphql-ws, graphql-transport-ws) on 127.0.0.1 for the
// subscription tests. Usage: node ws_server.js [PORT] [FIRST] [TOKEN] [CERT KEY]: over TLS
// when given a certificate and its key; when TOKEN is not "-", a connection_init without
// {"token": TOKEN} is refused (4403). Prints the port on its first line. Subscriptions:
//   ticks(count, delayMs, failAt): count events {n} from FIRST on (default 1), then complete;
//     the event at failAt comes with an error and null data;
//   forever(delayMs): events without end;
//   refused: an error message instead of events.
// GET /stats answers {"active":N,"started":M,"connections":C,"tokens":[...],"ids":[...],
// "open":O}: the tokens of every connection_init and the ids of every subscribe, in order,
// and the sockets open now. Ends when its standard input closes.
'use strict';
const path = require('path');
const fs = require('fs');
const http = require('http');
const https = require('https');
const sandbox = path.join(__dirname, '..', '..', 'sandbox', 'node_modules');
const {buildSchema, GraphQLError} = require(path.join(sandbox, 'graphql'));
const {WebSocketServer} = require(path.join(sandbox, 'ws'));
const {useServer} = require(path.join(sandbox, 'graphql-ws', 'dist', 'use', 'ws.cjs'));
const [, , portArg, firstArg, tokenArg, certFile, keyFile] = process.argv;

const port = Number(portArg || 0);
const first = Number(firstArg || 1);
const token = tokenArg && tokenArg !== '-' ? tokenArg : null;
const stats = {active: 0, started: 0, connections: 0, tokens: [], ids: []};

const schema = buildSchema(`
  type Tick { n: Int! }
  type Query { hello: String }
  type Subscription {
    ticks(count: Int!, delayMs: Int, failAt: Int): Tick
    forever(delayMs: Int): Tick
    refused: Tick
  }
`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function* counted(count, delayMs) {
  stats.active++;
  stats.started++;
  try {
    for (let i = 0; count < 0 || i < count; i++) {
      if (delayMs) await sleep(delayMs);
      yield first + i;
    }
  } finally {
    stats.active--;
  }
}

const payload = (field, n, failAt) => ({
  [field]: n === failAt ?
      () => {
        throw new Error(`tick ${n} failed`);
      } :
      {n},
});
const roots = {
  subscription: {
    ticks: ({count, delayMs, failAt}) => (async function*() {
      for await (const n of counted(count, delayMs)) yield payload('ticks', n, failAt);
    })(),
    forever: ({delayMs}) => (async function*() {
      for await (const n of counted(-1, delayMs || 10)) yield payload('forever', n);
    })(),
  },
};

const serve = (req, res) => {
  if (req.url === '/stats') {
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify({...stats, open: wss.clients.size}));
    return;
  }
  res.writeHead(404).end();
};
const server = certFile && keyFile ?
    https.createServer({cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)}, serve) :
    http.createServer(serve);
const wss = new WebSocketServer({server, path: '/graphql'});
wss.on('connection', () => stats.connections++);
useServer(
    {
      schema,
      roots,
      onConnect: (ctx) => {
        const sent = ctx.connectionParams && ctx.connectionParams.token;
        stats.tokens.push(sent === undefined ? null : sent);
        return token === null || sent === token;
      },
      onSubscribe: (ctx, id, params) => {
        stats.ids.push(id);
        if (/\brefused\b/.test(params.query)) return [new GraphQLError('not allowed here')];
      },
    },
    wss, 500);
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
