'use strict';
// The endpoints themselves: TLS with the throwaway CA, counts, routes, start-up options,
// settings and shutdown.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { startSandbox, encryptPassword, onlyError, DOCUMENTS, FIXTURES, SANDBOX_DIR } = require('./harness');

const hasTool = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;

test('production endpoint: HTTPS verified against the reported CA only', async (t) => {
  const sandbox = await startSandbox();
  t.after(() => sandbox.stop());
  assert.equal(sandbox.ready.pid, sandbox.child.pid);
  assert.ok(sandbox.ready.https > 0 && sandbox.ready.http > 0);
  assert.notEqual(sandbox.ready.https, sandbox.ready.http);

  // Both names of the certificate work, and the whole sample sequence runs over TLS.
  const token = await sandbox.accessToken('https');
  for (const host of ['127.0.0.1', 'localhost']) {
    const res = await sandbox.request('https', {
      host,
      body: JSON.stringify({ query: DOCUMENTS.status, variables: { token: '' } }),
      headers: { Authorization: `Bearer ${token}` },
    });
    assert.equal(res.json.data.checkLoginStatus.code, 2206, host);
  }
  const login = await sandbox.login(token, {}, 'https');
  assert.match(login.data.login.token, /^[0-9a-f]{64}$/);

  // Without the CA the certificate is not trusted; plain HTTP on the TLS port gets nowhere.
  await assert.rejects(sandbox.request('https', { body: '{}', ca: null }),
    /self[- ]signed|unable to (get|verify)/i);
  await assert.rejects(
    new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: sandbox.ready.https, method: 'POST',
        path: '/graphql' }, resolve);
      req.on('error', reject);
      req.end('{}');
    }));

  // An OpenSSL client finds the CA through SSL_CERT_FILE, host name checked; the sandbox
  // makes its certificates with the same tool.
  assert.ok(hasTool('openssl'), 'openssl not found');
  const result = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${sandbox.ready.https}`,
    '-verify_return_error', '-verify_hostname', 'localhost', '-brief'], {
    input: '', env: { ...process.env, SSL_CERT_FILE: sandbox.ready.caFile }, encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stderr, /Verification: OK/);
  const wrongName = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${sandbox.ready.https}`,
    '-verify_return_error', '-verify_hostname', 'example.invalid', '-brief'], {
    input: '', env: { ...process.env, SSL_CERT_FILE: sandbox.ready.caFile }, encoding: 'utf8',
  });
  assert.notEqual(wrongName.status, 0);
  if (hasTool('curl')) {
    const out = await new Promise((resolve, reject) => {
      execFile('curl', ['-sS', '--fail', '--cacert', sandbox.ready.caFile, '-d',
        JSON.stringify({ query: '{ __typename }' }), `https://localhost:${sandbox.ready.https}/graphql`],
      (err, stdout, stderr) => (err ? reject(new Error(stderr)) : resolve(stdout)));
    });
    assert.deepEqual(JSON.parse(out), { data: { __typename: 'Query' } });
  }
});

test('counts accepted connections and requests per listener', async (t) => {
  const sandbox = await startSandbox();
  t.after(() => sandbox.stop());
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const keepAliveTls = new https.Agent({ keepAlive: true, maxSockets: 1, ca: sandbox.ca });
  t.after(() => { keepAlive.destroy(); keepAliveTls.destroy(); });

  const before = await sandbox.status();
  assert.deepEqual(before, { https: { connections: 0, requests: 0 }, http: { connections: 1, requests: 1 } });

  for (let i = 0; i < 5; i += 1) {
    await sandbox.graphql('{ __typename }', undefined, { agent: keepAlive });
  }
  for (let i = 0; i < 3; i += 1) {
    await sandbox.graphql('{ __typename }', undefined, { agent: false });
  }
  for (let i = 0; i < 4; i += 1) {
    await sandbox.graphql('{ __typename }', undefined, { kind: 'https', agent: keepAliveTls });
  }
  // One connection for the five keep-alive requests, one for each of the others, and one
  // for each status request (the earlier one and this one).
  const after = await sandbox.status();
  assert.deepEqual(after, { https: { connections: 1, requests: 4 }, http: { connections: 6, requests: 10 } });

  const { code, signal } = await sandbox.stop();
  assert.equal(code, 0, signal);
  const lines = sandbox.stdout().trim().split('\n');
  assert.equal(lines.length, 2);
  assert.deepEqual(JSON.parse(lines[1]), { stopped: 'SIGTERM', ...after });
});

test('routes: /status answers GET, /graphql POST, others 404 with an error entry', async (t) => {
  const sandbox = await startSandbox();
  t.after(() => sandbox.stop());
  const cases = [
    ['GET', '/graphql', 405],
    ['PUT', '/graphql', 405],
    ['POST', '/status', 405],
    ['GET', '/', 404],
    ['POST', '/graphql/x', 404],
    ['GET', '/status', 200],
    ['GET', '/status?x=1', 200],
  ];
  for (const kind of ['http', 'https']) {
    for (const [method, urlPath, status] of cases) {
      const res = await sandbox.request(kind, { method, path: urlPath });
      assert.equal(res.status, status, `${kind} ${method} ${urlPath}`);
      assert.match(res.headers['content-type'], /^application\/json/);
      if (status !== 200) assert.ok(onlyError(res.json).message.code === status);
    }
  }
  const query = await sandbox.request('http', { path: '/graphql?x=1', body: '{"query":"{__typename}"}' });
  assert.deepEqual(query.json, { data: { __typename: 'Query' } });
});

test('SIGINT stops it too; the ready file is written and the temporary directory removed', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const readyFile = path.join(dir, 'ready.json');
  const sandbox = await startSandbox({ args: ['--ready-file', readyFile] });
  assert.deepEqual(JSON.parse(fs.readFileSync(readyFile, 'utf8')), sandbox.ready);
  const certDir = path.dirname(sandbox.ready.caFile);
  assert.ok(fs.existsSync(certDir));
  assert.equal(fs.statSync(certDir).mode & 0o077, 0);

  // An open keep-alive connection does not hold up the shutdown.
  const agent = new http.Agent({ keepAlive: true });
  t.after(() => agent.destroy());
  await sandbox.graphql('{ __typename }', undefined, { agent });
  sandbox.child.kill('SIGINT');
  const { code } = await sandbox.exited;
  assert.equal(code, 0);
  assert.equal(JSON.parse(sandbox.stdout().trim().split('\n')[1]).stopped, 'SIGINT');
  assert.ok(!fs.existsSync(certDir));
});

test('settings replace the development fixtures; bad settings stop the start', async (t) => {
  const env = {
    SANDBOX_CLIENT_ID: '0123456789abcdef01234567',
    SANDBOX_APP_SECRET: 'fedcba9876543210fedcba9876543210',
    SANDBOX_EMAIL: 'other@example.invalid',
    SANDBOX_PASSWORD: 'pässwörd ✓',
  };
  const sandbox = await startSandbox({ env });
  t.after(() => sandbox.stop());
  const app = FIXTURES.developmentApplication;
  const old = await sandbox.graphql(DOCUMENTS.exchange, { id: app.clientId, secret: app.appSecret });
  assert.equal(onlyError(old).message.code, 2001);
  const exchanged = await sandbox.graphql(DOCUMENTS.exchange,
    { id: env.SANDBOX_CLIENT_ID, secret: env.SANDBOX_APP_SECRET });
  const token = exchanged.data.getAccessTokenByAppSecret;
  const login = (fields) => sandbox.login(token, { registerInClient: env.SANDBOX_CLIENT_ID, ...fields });
  assert.equal(onlyError(await login({})).message.code, 2004); // the fixture account is gone
  const user = (await login({ email: env.SANDBOX_EMAIL, password: encryptPassword(env.SANDBOX_PASSWORD) }))
    .data.login;
  assert.equal(user.email, env.SANDBOX_EMAIL);
  const wrong = await login({ email: env.SANDBOX_EMAIL, password: encryptPassword('pässwörd') });
  assert.equal(onlyError(wrong).message.code, 2006);

  // An empty password is a valid setting.
  const empty = await startSandbox({ env: { SANDBOX_PASSWORD: '' } });
  t.after(() => empty.stop());
  const emptyToken = await empty.accessToken();
  assert.ok((await empty.login(emptyToken, { password: encryptPassword('') })).data.login.token);

  for (const [name, value, message] of [
    ['SANDBOX_CLIENT_ID', 'ABCDEF0123456789abcdef01', /SANDBOX_CLIENT_ID/],
    ['SANDBOX_APP_SECRET', 'short', /SANDBOX_APP_SECRET/],
    ['SANDBOX_EMAIL', '', /SANDBOX_EMAIL/],
    ['SANDBOX_PRIVATE_KEY_FILE', '/nonexistent/key.pem', /cannot read private key/],
    ['SANDBOX_PRIVATE_KEY_FILE', path.join(SANDBOX_DIR, 'fixtures.json'), /cannot start/],
  ]) {
    await assert.rejects(startSandbox({ env: { [name]: value } }), message, name);
  }
});

test('start.sh starts it in the background and prints the ready line', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, 'sandbox.log');
  const result = spawnSync('sh', [path.join(SANDBOX_DIR, 'start.sh')], {
    env: { ...process.env, SANDBOX_LOG: log }, encoding: 'utf8', timeout: 30000,
  });
  assert.equal(result.status, 0, result.stderr);
  const ready = JSON.parse(result.stdout);
  t.after(() => { try { process.kill(ready.pid, 'SIGKILL'); } catch { /* already gone */ } });

  const res = await new Promise((resolve, reject) => {
    https.get({ host: 'localhost', port: ready.https, path: '/status', ca: fs.readFileSync(ready.caFile) },
      (r) => { r.resume(); r.on('end', () => resolve(r.statusCode)); }).on('error', reject);
  });
  assert.equal(res, 200);

  process.kill(ready.pid, 'SIGTERM');
  // A loaded machine can take seconds to run the exit handler.
  for (let i = 0; i < 400 && fs.existsSync(ready.caFile); i += 1) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(!fs.existsSync(ready.caFile));
  assert.match(fs.readFileSync(log, 'utf8'), /"stopped":"SIGTERM"/);

  // A sandbox that cannot start makes start.sh fail with the reason.
  const failed = spawnSync('sh', [path.join(SANDBOX_DIR, 'start.sh')], {
    env: { ...process.env, SANDBOX_CLIENT_ID: 'x' }, encoding: 'utf8', timeout: 30000,
  });
  assert.notEqual(failed.status, 0);
  assert.match(failed.stderr, /SANDBOX_CLIENT_ID/);
  assert.equal(failed.stdout, '');
});
