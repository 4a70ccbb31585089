// GraphQL over WebSocket servers from npm (graphql-transport-ws) on 127.0.0.1 for the
// subscription tests, all over one schema. Usage:
//   node ws_server.js [--kind=KIND] [PORT] [FIRST] [TOKEN] [CERT KEY]
// KIND is one of
//   graphql-ws  graphql-ws's own server on a bare HTTP server (the default);
//   apollo      Apollo Server 5 on express, its subscriptions by graphql-ws as it documents;
//   mercurius   fastify with Mercurius's subscription support;
//   yoga        graphql-yoga, its subscriptions by graphql-ws as it documents.
// Over TLS when given a certificate and its key; when TOKEN is not "-", a connection_init
// without {"token": TOKEN} is refused. Prints the port on its first line. Subscriptions:
//   ticks(count, delayMs, failAt): count events {n} from FIRST on (default 1), then complete;
//     the event at failAt comes with an error and null data;
//   forever(delayMs): events without end.
// GET /stats answers {"active":N,"started":M,"connections":C,"tokens":[...],"ids":[...],
// "open":O}: the tokens of every connection_init and the ids of every subscribe, in order,
// and the sockets open now. GET /expire?token=NEW lets the token expire: NEW is the one
// wanted from now on, and every open socket closes with 4403. Ends when its standard input
// closes.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const {createRequire} = require('module');

const sandboxRequire = createRequire(path.join(__dirname, '..', '..', 'sandbox', 'package.json'));
const kindArg = process.argv.find((a) => a.startsWith('--kind='));
const kind = kindArg ? kindArg.slice('--kind='.length) : 'graphql-ws';
const [portArg, firstArg, tokenArg, certFile, keyFile] =
    process.argv.slice(2).filter((a) => a !== kindArg);

const port = Number(portArg || 0);
const first = Number(firstArg || 1);
let token = tokenArg && tokenArg !== '-' ? tokenArg : null;
const tls = certFile && keyFile ?
    {cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)} :
    null;
const stats = {active: 0, started: 0, connections: 0, tokens: [], ids: []};

const typeDefs = `
  type Tick { n: Int! }
  type Query { hello: String }
  type Subscription {
    ticks(count: Int!, delayMs: Int, failAt: Int): Tick
    forever(delayMs: Int): Tick
  }
`;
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

// A GraphQLError, which graphql-yoga passes on unmasked.
const {GraphQLError} = sandboxRequire('graphql');
const tick = (n, {failAt}) => {
  if (n === failAt) throw new GraphQLError(`tick ${n} failed`);
  return {n};
};
const resolvers = {
  Query: {hello: () => 'hi'},
  Subscription: {
    ticks: {subscribe: (_, {count, delayMs}) => counted(count, delayMs), resolve: tick},
    forever: {subscribe: (_, {delayMs}) => counted(-1, delayMs || 10), resolve: tick},
  },
};

// What every kind records, from its own hooks.
const accepts = (params) => {
  const sent = params ? params.token : undefined;
  stats.tokens.push(sent === undefined ? null : sent);
  return token === null || sent === token;
};
const subscribed = (id) => stats.ids.push(id);

let wss;  // the server's sockets
// The answer to a request of the test's, or null for any other.
const control = (url) => {
  const {pathname, searchParams} = new URL(url, 'http://127.0.0.1');
  if (pathname === '/stats') return JSON.stringify({...stats, open: wss.clients.size});
  if (pathname !== '/expire') return null;
  token = searchParams.get('token');
  for (const socket of wss.clients) socket.close(4403, 'Forbidden');
  return '{}';
};
// A bare HTTP(S) server that answers the test's requests and hands others to `next`.
const listener = (next) => {
  const serve = (req, res) => {
    const text = control(req.url);
    if (text === null) return next(req, res);
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(text);
  };
  return tls ? https.createServer(tls, serve) : http.createServer(serve);
};
const onSocket = (server) => {
  const {WebSocketServer} = sandboxRequire('ws');
  wss = new WebSocketServer({server, path: '/graphql'});
  wss.on('connection', () => stats.connections++);
};
// graphql-ws pings every second and drops a socket whose pong does not come by the next.
const useGraphqlWs = (options) => {
  const {useServer} = sandboxRequire('graphql-ws/use/ws');
  return useServer(
      {
        ...options,
        onConnect: (ctx) => accepts(ctx.connectionParams),
        onSubscribe: (ctx, id, params) => {
          subscribed(id);
          return options.onSubscribe ? options.onSubscribe(ctx, id, params) : undefined;
        },
      },
      wss, 1000);
};
const listen = (server) => new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));

const kinds = {
  'graphql-ws': async () => {
    const {makeExecutableSchema} = sandboxRequire('@graphql-tools/schema');
    const server = listener((req, res) => res.writeHead(404).end());
    onSocket(server);
    useGraphqlWs({schema: makeExecutableSchema({typeDefs, resolvers})});
    await listen(server);
    return server.address().port;
  },

  apollo: async () => {
    const express = sandboxRequire('express');
    const {ApolloServer} = sandboxRequire('@apollo/server');
    const {expressMiddleware} = sandboxRequire('@as-integrations/express5');
    const {ApolloServerPluginDrainHttpServer} =
        sandboxRequire('@apollo/server/plugin/drainHttpServer');
    const {makeExecutableSchema} = sandboxRequire('@graphql-tools/schema');
    const app = express();
    const server = tls ? https.createServer(tls, app) : http.createServer(app);
    onSocket(server);
    const schema = makeExecutableSchema({typeDefs, resolvers});
    const cleanup = useGraphqlWs({schema});
    const apollo = new ApolloServer({
      schema,
      plugins: [
        ApolloServerPluginDrainHttpServer({httpServer: server}),
        {serverWillStart: async () => ({drainServer: () => cleanup.dispose()})},
      ],
    });
    await apollo.start();
    app.use((req, res, next) => {
      const text = control(req.url);
      return text === null ? next() : res.type('json').send(text);
    });
    app.use('/graphql', express.json(), expressMiddleware(apollo));
    await listen(server);
    return server.address().port;
  },

  // Mercurius keeps alive with protocol pings (every second) and refuses an init with a
  // connection_error message, then a close without a code.
  mercurius: async () => {
    const fastify = sandboxRequire('fastify');
    const mercurius = sandboxRequire('mercurius');
    const app = fastify(tls ? {https: tls} : {});
    // Registered here rather than by Mercurius, for its socket server to be seen.
    await app.register(sandboxRequire('@fastify/websocket'));
    await app.register(mercurius, {
      schema: typeDefs,
      resolvers,
      subscription: {onConnect: ({payload}) => accepts(payload), keepAlive: 1000},
    });
    const answer = async (req, reply) => reply.type('application/json').send(control(req.url));
    app.get('/stats', answer);
    app.get('/expire', answer);
    await app.ready();
    wss = app.websocketServer;
    wss.on('connection', () => stats.connections++);
    app.graphql.addHook('preSubscriptionExecution', async (_schema, _document, _context, id) => {
      subscribed(id);
    });
    await app.listen({port, host: '127.0.0.1'});
    return app.server.address().port;
  },

  yoga: async () => {
    const {createYoga, createSchema} = sandboxRequire('graphql-yoga');
    const yoga = createYoga({schema: createSchema({typeDefs, resolvers}), logging: false});
    const server = listener(yoga);
    onSocket(server);
    useGraphqlWs({
      execute: (args) => args.rootValue.execute(args),
      subscribe: (args) => args.rootValue.subscribe(args),
      onSubscribe: async (ctx, _id, params) => {
        const {schema, execute, subscribe, contextFactory, parse, validate} = yoga.getEnveloped(
            {...ctx, req: ctx.extra.request, socket: ctx.extra.socket, params});
        const args = {
          schema,
          operationName: params.operationName,
          document: parse(params.query),
          variableValues: params.variables,
          contextValue: await contextFactory(),
          rootValue: {execute, subscribe},
        };
        const errors = validate(args.schema, args.document);
        return errors.length ? errors : args;
      },
    });
    await listen(server);
    return server.address().port;
  },
};

if (!kinds[kind]) {
  process.stderr.write(`unknown kind ${kind}\n`);
  process.exit(2);
}
kinds[kind]().then((p) => console.log(p), (err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
