// A standard GraphQL server (graphql-js behind graphql-http, from sandbox/node_modules) on
// 127.0.0.1 for the client's tests against a server the project did not write.
// Usage: node graphql_server.js            HTTP/1.1 over plain TCP
//        node graphql_server.js CERT KEY   HTTP/2 over TLS (no HTTP/1.1 fallback)
// Prints the port on its first line; ends when its standard input closes.
//
// Paths:
//   POST /graphql              the schema below, answered as graphql-http answers
//   POST /status/NNN/graphql   the same, but the answer goes out with status NNN (and,
//                              for 429 and 503, "Retry-After: 1")
//   POST /auth/graphql         401 with WWW-Authenticate and an error list unless the
//                              request carries "Authorization: Bearer good"
//   GET  /stats                {"requests","inFlight","maxInFlight","sessions",
//                              "operationNames","protocols"} since the start or /reset
//   GET  /reset                zeroes the counters
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const path = require('path');
const {createRequire} = require('module');

const sandboxRequire = createRequire(path.join(__dirname, '..', '..', 'sandbox', 'package.json'));
const graphql = sandboxRequire('graphql');
const {createHandler} = sandboxRequire('graphql-http');

const sdl = `
  "An instant in RFC 3339 form, such as 2024-05-06T07:08:09Z."
  scalar DateTime

  enum Role { ADMIN EDITOR VIEWER GUEST }

  input UserFilter { nameContains: String, role: Role, minScore: Float }
  input NewUser { name: String!, role: Role!, score: Float, born: DateTime, tags: [String!] }

  type User {
    id: ID!
    name: String!
    role: Role!
    score: Float!
    born: DateTime
    email: String
    "Always fails: an error beside the rest of the data."
    secret: String
  }

  type Echo {
    int: Int
    float: Float
    id: ID
    bool: Boolean
    text: String
    role: Role
    roles: [Role!]
    at: DateTime
    user: User
  }

  "Issues, pull requests and what hangs off them: unions and interfaces."
  interface Node { id: ID! }
  interface Titled { title: String! }
  type Issue implements Node & Titled {
    id: ID!
    title: String!
    number: Int!
    timeline: [TimelineItem!]!
  }
  type PullRequest implements Node & Titled {
    id: ID!
    title: String!
    merged: Boolean!
    "The issue or other item it fixes, or null."
    fixes: SearchResult
  }
  type Discussion implements Node & Titled { id: ID!, title: String!, answered: Boolean! }
  type Comment implements Node { id: ID!, body: String! }
  type ClosedEvent implements Node { id: ID!, actor: String! }
  union SearchResult = Issue | PullRequest | Discussion
  union TimelineItem = Comment | ClosedEvent

  type Query {
    "The items whose title holds text, in a fixed order."
    search(text: String!): [SearchResult!]!
    node(id: ID!): Node
    "Each id's node, or null where there is none."
    nodes(ids: [ID!]!): [Node]!
    user(id: ID!): User
    users(filter: UserFilter): [User!]!
    "Each argument back as it was received."
    echo(int: Int, float: Float, id: ID, bool: Boolean, text: String, role: Role,
         roles: [Role!], at: DateTime, user: NewUser): Echo!
    "The name of the operation that runs, or null."
    operationName: String
    "A request header's value, or null."
    header(name: String!): String
    "The HTTP version the request came over: 1.1 or 2.0."
    protocol: String!
    "Answers after ms milliseconds."
    slow(ms: Int!): Int!
    "Always fails."
    fails: String
  }

  type Mutation {
    setRole(id: ID!, role: Role!): User!
    addUser(input: NewUser!): User!
  }
`;

const rfc3339 = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
function parseInstant(text) {
  if (typeof text !== 'string' || !rfc3339.test(text) || Number.isNaN(Date.parse(text))) {
    throw new TypeError(`DateTime cannot represent ${JSON.stringify(text)}`);
  }
  return new Date(text);
}

const schema = graphql.buildSchema(sdl);
Object.assign(schema.getType('DateTime'), {
  serialize: (d) => (d instanceof Date ? d : parseInstant(d)).toISOString().replace('.000Z', 'Z'),
  parseValue: parseInstant,
  parseLiteral: (ast) => parseInstant(ast.kind === graphql.Kind.STRING ? ast.value : undefined),
});

const comment = {__typename: 'Comment', id: 'C1', body: 'Seen on 2.0 too'};
const closed = {__typename: 'ClosedEvent', id: 'E1', actor: 'ada'};
const crash = {
  __typename: 'Issue',
  id: 'I1',
  title: 'Crash on start',
  number: 1,
  timeline: [comment, closed]
};
const slow = {__typename: 'Issue', id: 'I2', title: 'Slow search', number: 2, timeline: []};
const items = [
  crash,
  {__typename: 'PullRequest', id: 'P1', title: 'Fix the crash on start', merged: true, fixes: crash},
  {__typename: 'Discussion', id: 'D1', title: 'Crash reports wanted', answered: false},
  slow,
  {__typename: 'PullRequest', id: 'P2', title: 'Faster search', merged: false, fixes: null},
];
const nodes = new Map([...items, comment, closed].map((n) => [n.id, n]));

const users = new Map();
function resetUsers() {
  users.clear();
  for (const u
           of [{
             id: '1',
             name: 'Ada',
             role: 'ADMIN',
             score: 9.5,
             born: new Date('1815-12-10T00:00:00Z'),
             email: 'ada@example.test'
           },
               {id: '2', name: 'Brian', role: 'EDITOR', score: 7.25, born: null, email: null},
               {
                 id: '3',
                 name: 'Cleo',
                 role: 'GUEST',
                 score: 0.5,
                 born: null,
                 email: 'cleo@example.test'
               },
  ]) {
    users.set(u.id, {...u});
  }
}
resetUsers();

function userValue(u) {
  return {
    ...u,
    secret: () => {
      throw new Error('secret is not for you');
    }
  };
}

const root = {
  search: ({text}) => items.filter((i) => i.title.includes(text)),
  node: ({id}) => nodes.get(id) || null,
  nodes: ({ids}) => ids.map((id) => nodes.get(id) || null),
  user: ({id}) => (users.has(id) ? userValue(users.get(id)) : null),
  users: ({filter}) => [...users.values()]
                           .filter(
                               (u) => !filter ||
                                   ((filter.nameContains == null ||
                                     u.name.includes(filter.nameContains)) &&
                                    (filter.role == null || u.role === filter.role) &&
                                    (filter.minScore == null || u.score >= filter.minScore)))
                           .map(userValue),
  echo: (args) => ({...args, user: args.user ? {id: 'echo', score: 0, ...args.user} : null}),
  operationName: (_args, _ctx, info) => (info.operation.name ? info.operation.name.value : null),
  header: ({name}, ctx) => {
    const v = ctx.headers[name.toLowerCase()];
    return v === undefined ? null : String(v);
  },
  protocol: (_args, ctx) => ctx.httpVersion,
  slow: ({ms}) => new Promise((resolve) => setTimeout(() => resolve(ms), ms)),
  fails: () => {
    throw new Error('this field always fails');
  },
  setRole: ({id, role}) => {
    const u = users.get(id);
    if (!u) throw new Error(`no user ${id}`);
    u.role = role;
    return userValue(u);
  },
  addUser: ({input}) => {
    const u = {id: String(users.size + 1), score: 0, born: null, email: null, ...input};
    users.set(u.id, u);
    return userValue(u);
  },
};

let stats;
function resetStats() {
  stats =
      {requests: 0, inFlight: 0, maxInFlight: 0, sessions: 0, operationNames: [], protocols: []};
}
resetStats();

const handler = createHandler({
  schema,
  rootValue: root,
  context: (req) => ({headers: req.raw.headers, httpVersion: req.raw.httpVersion}),
  onSubscribe: (_req, params) => {
    stats.operationNames.push(params.operationName === undefined ? null : params.operationName);
  },
});

function send(req, res, status, headers, body) {
  if (req.httpVersion === '2.0') {
    res.writeHead(status, headers);
  } else {
    res.writeHead(status, http.STATUS_CODES[status] || 'Unknown', headers);
  }
  res.end(body == null ? undefined : body);
}

async function serveGraphQL(req, res, body, status) {
  stats.requests++;
  stats.inFlight++;
  stats.maxInFlight = Math.max(stats.maxInFlight, stats.inFlight);
  stats.protocols.push(req.httpVersion);
  try {
    const [answer, init] = await handler({
      method: req.method,
      url: req.url,
      headers: req.headers,
      body,
      raw: req,
      context: null,
    });
    const headers = {...(init.headers || {})};
    if (status === 429 || status === 503) headers['retry-after'] = '1';
    send(req, res, status || init.status, headers, answer);
  } catch (err) {
    send(req, res, 500, {'content-type': 'text/plain'}, String(err));
  } finally {
    stats.inFlight--;
  }
}

function route(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    const url = req.url.split('?')[0];
    if (url === '/stats') {
      send(req, res, 200, {'content-type': 'application/json'}, JSON.stringify(stats));
      return;
    }
    if (url === '/reset') {
      resetStats();
      resetUsers();
      send(req, res, 204, {}, null);
      return;
    }
    if (url === '/graphql') {
      serveGraphQL(req, res, body, 0);
      return;
    }
    const status = /^\/status\/(\d{3})\/graphql$/.exec(url);
    if (status) {
      serveGraphQL(req, res, body, Number(status[1]));
      return;
    }
    if (url === '/auth/graphql') {
      if (req.headers.authorization === 'Bearer good') {
        serveGraphQL(req, res, body, 0);
        return;
      }
      stats.requests++;
      send(
          req, res, 401, {
            'content-type': 'application/graphql-response+json; charset=utf-8',
            'www-authenticate': 'Bearer realm="nimbrel-test", error="invalid_token"',
          },
          JSON.stringify(
              {errors: [{message: 'not authenticated', extensions: {code: 'UNAUTHENTICATED'}}]}));
      return;
    }
    send(req, res, 404, {'content-type': 'text/plain'}, 'no such path');
  });
}

const [certFile, keyFile] = process.argv.slice(2);
const server = certFile ?
    http2.createSecureServer(
        {cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)}, route) :
    http.createServer(route);
server.on(certFile ? 'session' : 'connection', () => stats.sessions++);
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
