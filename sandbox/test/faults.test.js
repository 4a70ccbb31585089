'use strict';
// The fault switches under /admin, against one sandbox started with --faults.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startSandbox, encryptPassword, onlyError, DOCUMENTS, FIXTURES } = require('./harness');

let sandbox;
test.before(async () => { sandbox = await startSandbox({ args: ['--faults'] }); });
test.after(() => sandbox.stop());
test.beforeEach(() => admin('/admin/reset', {}));

async function admin(path, settings) {
  const res = await sandbox.request('http', settings === undefined ? { method: 'GET', path }
    : { path, body: JSON.stringify(settings) });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

// One GraphQL exchange on a fresh connection; resolves to {status, headers, json} or
// {reset: true} when the connection was reset before an answer.
function post(document, variables, token) {
  const headers = token === undefined ? {} : { Authorization: `Bearer ${token}` };
  return sandbox.request('http', {
    body: `${JSON.stringify({ query: document, variables })}\n`, headers, agent: false,
  }).catch((err) => ({ reset: true, code: err.code }));
}

const status = (token, loginToken = 'x') => post(DOCUMENTS.status, { token: loginToken }, token);

test('without --faults there is no /admin route', async () => {
  const plain = await startSandbox();
  try {
    const res = await plain.request('http', { method: 'GET', path: '/admin/counts' });
    assert.equal(res.status, 404);
  } finally {
    await plain.stop();
  }
});

test('the next N requests fail with 503 or 429 and Retry-After, then the service answers', async () => {
  const token = await sandbox.accessToken();
  await admin('/admin/faults', { rules: [{ fault: '429', next: 2, retryAfter: '1' }, { fault: '503', next: 1 }] });
  const answers = [];
  for (let i = 0; i < 4; i += 1) answers.push(await status(token));
  assert.deepEqual(answers.map((a) => a.status), [429, 429, 503, 200]);
  assert.equal(answers[0].headers['retry-after'], '1');
  assert.equal(answers[2].headers['retry-after'], undefined);
  const counts = await admin('/admin/counts');
  assert.deepEqual(counts.faults, { 429: 2, 503: 1 });
  assert.equal(counts.executions.checkLoginStatus, 1);
  const log = await admin('/admin/log');
  assert.deepEqual(log.slice(-4).map((e) => e.fault), ['429', '429', '503', null]);
  for (const e of log) assert.ok(e.answeredAt >= e.arrivedAt);
});

test('a reset after the read runs nothing; a reset before the answer runs the operation', async () => {
  const token = await sandbox.accessToken();
  await admin('/admin/faults', { rules: [{ fault: 'reset-after-read', next: 1, field: 'checkLoginStatus' }] });
  assert.equal((await status(token)).reset, true);
  assert.equal((await admin('/admin/counts')).executions.checkLoginStatus, undefined);

  await admin('/admin/faults', { rules: [{ fault: 'reset-before-answer', next: 1 }] });
  assert.equal((await status(token)).reset, true);
  assert.equal((await admin('/admin/counts')).executions.checkLoginStatus, 1);
  assert.equal((await status(token)).status, 200);
});

test('a rate draws faults from a seeded sequence', async () => {
  const token = await sandbox.accessToken();
  const run = async () => {
    await admin('/admin/faults', { seed: 7, rules: [{ fault: '503', rate: 0.3 }] });
    const codes = [];
    for (let i = 0; i < 40; i += 1) codes.push((await status(token)).status);
    return codes;
  };
  const first = await run();
  assert.deepEqual(await run(), first);
  const failed = first.filter((c) => c === 503).length;
  assert.ok(failed > 4 && failed < 24, `${failed} of 40`);
});

test('tokens are refused past a maximum age, or on demand with 401', async () => {
  await admin('/admin/faults', { tokenMaxAge: 0.2 });
  const token = await sandbox.accessToken();
  assert.equal((await status(token)).status, 200);
  await new Promise((resolve) => { setTimeout(resolve, 300); });
  const old = await status(token);
  assert.equal(old.status, 200);
  assert.equal(onlyError(old.json).message.code, 2021);
  assert.match(onlyError(old.json).message.message, /expired/);

  await admin('/admin/faults', { tokenMaxAge: null, refuseStatus: 401 });
  const fresh = await sandbox.accessToken();
  assert.equal((await status(fresh)).status, 200);
  await admin('/admin/faults', { refuseTokens: true });
  const refused = await status(fresh);
  assert.equal(refused.status, 401);
  assert.equal(onlyError(refused.json).message.code, 2021);
  const renewed = await sandbox.accessToken();
  assert.equal((await status(renewed)).status, 200);
  assert.equal((await admin('/admin/counts')).exchanges, 3);
});

test('a mutation run twice with the same arguments counts as repeated', async () => {
  const token = await sandbox.accessToken();
  const variables = {
    email: FIXTURES.developmentAccount.email, lastIP: '', phone: '', unionid: '', verifyCode: '',
    password: encryptPassword(FIXTURES.developmentAccount.password),
    registerInClient: FIXTURES.developmentApplication.clientId,
  };
  await sandbox.graphql(DOCUMENTS.login, variables, { token });
  await sandbox.graphql(DOCUMENTS.login, { ...variables, lastIP: '10.0.0.1' }, { token });
  assert.deepEqual((await admin('/admin/counts')).repeated, {});
  await sandbox.graphql(DOCUMENTS.login, variables, { token });
  const counts = await admin('/admin/counts');
  assert.equal(counts.executions.login, 3);
  assert.deepEqual(counts.repeated, { login: 1 });
});

test('bad settings are refused whole', async () => {
  for (const settings of [{ rules: [{ fault: 'explode', next: 1 }] }, { rules: [{ fault: '503' }] },
    { tokenMaxAge: -1 }, { refuseStatus: 500 }, { rules: 'x' }]) {
    const res = await sandbox.request('http', { path: '/admin/faults', body: JSON.stringify(settings) });
    assert.equal(res.status, 400, JSON.stringify(settings));
  }
  const agent = new http.Agent();
  const token = await sandbox.accessToken();
  assert.equal((await sandbox.request('http', {
    body: `${JSON.stringify({ query: DOCUMENTS.status, variables: { token: 'x' } })}\n`,
    headers: { Authorization: `Bearer ${token}` }, agent,
  })).status, 200);
  agent.destroy();
});
