// Two GraphQL servers from npm (sandbox/node_modules) on one port of 127.0.0.1, for the
// client's persisted documents and GET queries, with counts of what reached each.
// Usage: node persisted_server.js
// Prints the port on its first line; ends when its standard input closes.
//
// Paths:
//   /apq/graphql     @apollo/server with its persisted-query cache (GET and POST)
//   /noapq/graphql   @apollo/server with persisted queries turned off
//   /ids/graphql     graphql-yoga that runs only the documents of its store, by documentId
//   GET /stats       per path: {"requests","gets","posts","withDocument","withHash",
//                    "withId","mutations"} since the start or /reset
//   GET /reset       zeroes the counters and forgets the persisted queries
'use strict';
const http = require('http');
const path = require('path');
const {createRequire} = require('module');

const sandboxRequire = createRequire(path.join(__dirname, '..', '..', 'sandbox', 'package.json'));
const {ApolloServer, HeaderMap} = sandboxRequire('@apollo/server');
const {createYoga, createSchema} = sandboxRequire('graphql-yoga');
const {usePersistedOperations} = sandboxRequire('@graphql-yoga/plugin-persisted-operations');

const typeDefs = `
  type User { id: ID!, name: String! }
  type Query { user(id: ID!): User, hello: String! }
  type Mutation { rename(id: ID!, name: String!): User! }
`;
let users;
function resetUsers() {
  users = new Map([['1', {id: '1', name: 'Ada'}], ['2', {id: '2', name: 'Brian'}]]);
}
resetUsers();
const resolvers = {
  Query: {user: (_p, {id}) => users.get(id) || null, hello: () => 'hi'},
  Mutation: {
    rename: (_p, {id, name}) => {
      const u = users.get(id);
      if (!u) throw new Error(`no user ${id}`);
      u.name = name;
      return u;
    },
  },
};

// The documents the id server runs, by id.
const store = {
  'user-by-id': 'query User($id: ID!) { user(id: $id) { name } }',
  'rename-user': 'mutation Rename($id: ID!, $name: String!) { rename(id: $id, name: $name) { name } }',
};

let apq;
let noApq;
async function startApollo() {
  // A new server forgets every persisted query.
  apq = new ApolloServer({typeDefs, resolvers, csrfPrevention: false, includeStacktraceInErrorResponses: false});
  noApq = new ApolloServer({typeDefs, resolvers, csrfPrevention: false,
    includeStacktraceInErrorResponses: false, persistedQueries: false});
  await Promise.all([apq.start(), noApq.start()]);
}

const yoga = createYoga({
  schema: createSchema({typeDefs, resolvers}),
  graphqlEndpoint: '/ids/graphql',
  logging: false,
  plugins: [usePersistedOperations({
    getPersistedOperation: (id) => store[id] || null,
    // A GET's parameters reach the plugin without documentId: it is read from the URL.
    extractPersistedOperationId: (params, request) =>
        params.documentId || new URL(request.url).searchParams.get('documentId'),
  })],
});

let stats;
function resetStats() {
  stats = {};
  for (const p of ['/apq/graphql', '/noapq/graphql', '/ids/graphql']) {
    stats[p] = {
      requests: 0,
      gets: 0,
      posts: 0,
      withDocument: 0,
      withHash: 0,
      withId: 0,
      mutations: 0
    };
  }
}
resetStats();

// The request's GraphQL parameters, from its body or its URL.
function paramsOf(req, url, body) {
  if (req.method === 'GET') {
    const p = {};
    for (const [k, v] of url.searchParams) {
      p[k] = k === 'variables' || k === 'extensions' ? JSON.parse(v) : v;
    }
    return p;
  }
  try {
    return JSON.parse(body);
  } catch (_e) {
    return {};
  }
}

function count(pathname, req, params) {
  const s = stats[pathname];
  s.requests++;
  if (req.method === 'GET') s.gets++;
  if (req.method === 'POST') s.posts++;
  if (params.query) s.withDocument++;
  if (params.extensions && params.extensions.persistedQuery) s.withHash++;
  if (params.documentId) s.withId++;
  const doc = params.query || store[params.documentId] || '';
  if (/^\s*mutation\b/.test(doc)) s.mutations++;
}

async function serveApollo(server, req, res, url, body) {
  const headers = new HeaderMap();
  for (const [k, v] of Object.entries(req.headers)) headers.set(k, String(v));
  const answer = await server.executeHTTPGraphQLRequest({
    httpGraphQLRequest: {
      method: req.method,
      headers,
      search: url.search,
      body: req.method === 'POST' && body ? JSON.parse(body) : undefined,
    },
    context: async () => ({}),
  });
  const out = {};
  for (const [k, v] of answer.headers) out[k] = v;
  res.writeHead(answer.status || 200, out);
  if (answer.body.kind === 'complete') {
    res.end(answer.body.string);
  } else {
    for await (const chunk of answer.body.asyncIterator) res.write(chunk);
    res.end();
  }
}

async function serveYoga(req, res, url, body) {
  const answer = await yoga.fetch(url.href, {
    method: req.method,
    headers: req.headers,
    body: req.method === 'POST' ? body : undefined,
  });
  const out = {};
  answer.headers.forEach((v, k) => {
    out[k] = v;
  });
  res.writeHead(answer.status, out);
  res.end(await answer.text());
}

function route(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks).toString();
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      if (url.pathname === '/stats') {
        res.writeHead(200, {'content-type': 'application/json'});
        res.end(JSON.stringify(stats));
        return;
      }
      if (url.pathname === '/reset') {
        resetStats();
        resetUsers();
        await Promise.all([apq.stop(), noApq.stop()]);
        await startApollo();
        res.writeHead(204);
        res.end();
        return;
      }
      if (!stats[url.pathname]) {
        res.writeHead(404, {'content-type': 'text/plain'});
        res.end('no such path');
        return;
      }
      count(url.pathname, req, paramsOf(req, url, body));
      if (url.pathname === '/ids/graphql') {
        await serveYoga(req, res, url, body);
      } else {
        await serveApollo(url.pathname === '/apq/graphql' ? apq : noApq, req, res, url, body);
      }
    } catch (err) {
      res.writeHead(500, {'content-type': 'text/plain'});
      res.end(String(err && err.stack || err));
    }
  });
}

startApollo().then(() => {
  const server = http.createServer(route);
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
});
