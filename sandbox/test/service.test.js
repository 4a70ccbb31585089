'use strict';
// The service's operations and its error envelope, against one sandbox over plain HTTP.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startSandbox, encryptPassword, onlyError, DOCUMENTS, FIXTURES } = require('./harness');

const APP = FIXTURES.developmentApplication;
const ACCOUNT = FIXTURES.developmentAccount;

let sandbox;
test.before(async () => { sandbox = await startSandbox(); });
test.after(() => sandbox.stop());

test('token exchange: the right pair gets a fresh random token, a wrong one an error entry', async () => {
  const first = await sandbox.accessToken();
  const second = await sandbox.accessToken();
  assert.match(first, /^[0-9a-f]{64}$/);
  assert.notEqual(first, second);

  const wrong = [
    { id: APP.clientId, secret: APP.appSecret.replace(/.$/, (c) => (c === '0' ? '1' : '0')) },
    { id: APP.clientId.toUpperCase(), secret: APP.appSecret },
    { id: APP.clientId, secret: '' },
    { id: '', secret: APP.appSecret },
    { id: APP.appSecret, secret: APP.clientId },
  ];
  for (const variables of wrong) {
    const answer = await sandbox.graphql(DOCUMENTS.exchange, variables);
    const entry = onlyError(answer);
    assert.equal(entry.message.code, 2001, JSON.stringify(variables));
    assert.match(entry.message.message, /invalid client ID or application secret/);
    assert.deepEqual(answer.data, { getAccessTokenByAppSecret: null });
    assert.deepEqual(Object.keys(answer), ['errors', 'data']);
  }
});

test('the exact bodies of the C++ client are accepted', async () => {
  const raw = async (body, token) => {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    const res = await sandbox.request('http', { body, headers });
    assert.equal(res.status, 200);
    assert.equal(res.json.errors, undefined, res.text);
    return res.json.data;
  };
  const exchange = await raw(`{"query":${JSON.stringify(DOCUMENTS.exchange)},"variables":` +
    `{"id":"${APP.clientId}","secret":"${APP.appSecret}"}}\n`);
  const token = exchange.getAccessTokenByAppSecret;
  const password = encryptPassword(ACCOUNT.password);
  const login = await raw(`{"query":${JSON.stringify(DOCUMENTS.login)},"variables":{"email":` +
    `"${ACCOUNT.email}","lastIP":"","password":"${password}","phone":"","registerInClient":` +
    `"${APP.clientId}","unionid":"","verifyCode":""}}\n`, token);
  const status = await raw(`{"query":${JSON.stringify(DOCUMENTS.status)},"variables":` +
    `{"token":"${login.login.token}"}}\n`, token);
  assert.deepEqual(status, { checkLoginStatus: { message: 'logged in', code: 200, status: true } });
});

test('login and status check need a valid bearer access token', async () => {
  const token = await sandbox.accessToken();
  const headersCases = [
    [{}, 2020],
    [{ Authorization: '' }, 2020],
    [{ Authorization: `Basic ${token}` }, 2021],
    [{ Authorization: 'Bearer ' }, 2021],
    [{ Authorization: `Bearer ${token}x` }, 2021],
    [{ Authorization: `Bearer ${APP.appSecret}` }, 2021],
  ];
  const statusBody = JSON.stringify({ query: DOCUMENTS.status, variables: { token: 'x' } });
  for (const [headers, code] of headersCases) {
    const res = await sandbox.request('http', { body: statusBody, headers });
    const entry = onlyError(res.json);
    assert.equal(entry.message.code, code, JSON.stringify(headers));
    assert.match(entry.message.message, /authorization required/);
    assert.deepEqual(res.json.data, { checkLoginStatus: null });
  }
  const login = await sandbox.login(undefined);
  assert.equal(onlyError(login).message.code, 2020);
  assert.deepEqual(login.data, { login: null });

  // The scheme word is matched regardless of letter case.
  const lower = await sandbox.request('http', { body: statusBody, headers: { Authorization: `bearer ${token}` } });
  assert.equal(lower.json.errors, undefined);
});

test('login answers the fifteen-field record with a fresh login token', async () => {
  const token = await sandbox.accessToken();
  const before = Date.now();
  const first = (await sandbox.login(token)).data.login;
  const second = await sandbox.login(token, { email: ACCOUNT.email.toUpperCase(), lastIP: '10.0.0.1' });
  assert.equal(second.errors, undefined);
  const user = second.data.login;

  assert.deepEqual(Object.keys(user), ['_id', 'email', 'emailVerified', 'username', 'nickname',
    'company', 'photo', 'browser', 'token', 'tokenExpiredAt', 'loginsCount', 'lastLogin',
    'signedUp', 'blocked', 'isDeleted']);
  assert.equal(user._id, ACCOUNT._id);
  assert.equal(user.email, ACCOUNT.email);
  assert.equal(user.emailVerified, true);
  assert.equal(user.blocked, false);
  assert.equal(user.isDeleted, false);
  assert.equal(user.signedUp, ACCOUNT.signedUp);
  assert.match(user.token, /^[0-9a-f]{64}$/);
  assert.notEqual(user.token, first.token);
  assert.equal(user.loginsCount, first.loginsCount + 1);
  const expires = Date.parse(user.tokenExpiredAt);
  const days = (expires - before) / 86400000;
  assert.ok(days > 14.9 && days < 15.1, user.tokenExpiredAt);
  assert.ok(Date.parse(user.lastLogin) >= before - 1000, user.lastLogin);
  for (const name of ['username', 'nickname', 'company', 'photo', 'browser']) {
    assert.equal(typeof user[name], 'string', name);
  }
});

test('login failures: an error entry with a clear message and a null login', async () => {
  const token = await sandbox.accessToken();
  const cases = [
    [{ password: encryptPassword(`${ACCOUNT.password}x`) }, 2006, /wrong password/],
    [{ password: encryptPassword('') }, 2006, /wrong password/],
    [{ email: 'someone-else@sandbox.invalid' }, 2004, /no account/],
    [{ email: '' }, 2004, /no account/],
    [{ registerInClient: '' }, 2005, /registerInClient/],
    [{ registerInClient: 'ffffffffffffffffffffffff' }, 2005, /registerInClient/],
    [{ password: ACCOUNT.password }, 2003, /Base64/],
    [{ password: '' }, 2003, /cannot be decrypted/],
    [{ password: encryptPassword(ACCOUNT.password).replace(/=$/, '') }, 2003, /Base64/],
    [{ password: Buffer.alloc(128, 0xff).toString('base64') }, 2003, /modulus/],
    [{ password: Buffer.alloc(64, 1).toString('base64') }, 2003, /64 bytes, expected 128/],
  ];
  for (const [fields, code, message] of cases) {
    const answer = await sandbox.login(token, fields);
    const entry = onlyError(answer);
    assert.equal(entry.message.code, code, JSON.stringify(fields));
    assert.match(entry.message.message, message);
    assert.deepEqual(answer.data, { login: null });
    assert.deepEqual(entry.path, ['login']);
    assert.equal(entry.locations.length, 1);
  }
});

test('checkLoginStatus: true for a live login token, false for any other', async () => {
  const token = await sandbox.accessToken();
  const loginToken = (await sandbox.login(token)).data.login.token;
  const check = async (value) => {
    const answer = await sandbox.graphql(DOCUMENTS.status, { token: value }, { token });
    assert.equal(answer.errors, undefined);
    return answer.data.checkLoginStatus;
  };
  assert.deepEqual(await check(loginToken), { message: 'logged in', code: 200, status: true });
  for (const other of ['', `${loginToken}0`, token, 'not a token']) {
    assert.deepEqual(await check(other), { message: 'not logged in', code: 2206, status: false });
  }
  // A login token of one access token stays valid under another: tokens belong to the account.
  const otherAccess = await sandbox.accessToken();
  const again = await sandbox.graphql(DOCUMENTS.status, { token: loginToken }, { token: otherAccess });
  assert.equal(again.data.checkLoginStatus.status, true);
});

test('bodies and documents that do not validate get one error entry in the service shape', async () => {
  const cases = [
    ['not JSON', 'query { x }', 1001],
    ['empty body', '', 1001],
    ['JSON null', 'null', 1001],
    ['JSON array', '[]', 1001],
    ['no query', '{"variables":{}}', 1001],
    ['query not a string', '{"query":7}', 1001],
    ['variables an array', JSON.stringify({ query: DOCUMENTS.status, variables: [] }), 1001],
    ['variables a string', JSON.stringify({ query: DOCUMENTS.status, variables: 'x' }), 1001],
    ['operationName a number', JSON.stringify({ query: DOCUMENTS.status, operationName: 1 }), 1001],
    ['syntax error', JSON.stringify({ query: 'query {' }), 1002],
    ['empty document', JSON.stringify({ query: '' }), 1002],
    ['deep nesting', JSON.stringify({ query: `${'{a'.repeat(20000)}${'}'.repeat(20000)}` }), 1002],
    ['unknown field', JSON.stringify({ query: '{ getUser }' }), 1003],
    ['unknown argument', JSON.stringify({ query: '{ checkLoginStatus(token: "", x: 1) { code } }' }), 1003],
    ['missing argument', JSON.stringify({ query: '{ checkLoginStatus { code } }' }), 1003],
    ['no selection on an object', JSON.stringify({ query: '{ checkLoginStatus(token: "") }' }), 1003],
    ['subscription', JSON.stringify({ query: 'subscription { x }' }), 1005],
    ['login as a query', JSON.stringify({ query: DOCUMENTS.login.replace(/^mutation/, 'query') }), 1003],
    ['variable of the wrong type', JSON.stringify({ query: DOCUMENTS.status, variables: { token: 5 } }), 1004],
    ['variable missing', JSON.stringify({ query: DOCUMENTS.status, variables: {} }), 1004],
    ['variable null', JSON.stringify({ query: DOCUMENTS.status, variables: { token: null } }), 1004],
    ['two operations, no name', JSON.stringify({ query: 'query a { __typename } query b { __typename }' }), 1005],
    ['unknown operationName', JSON.stringify({ query: '{ __typename }', operationName: 'x' }), 1005],
  ];
  for (const [name, body, code] of cases) {
    const res = await sandbox.request('http', { body });
    assert.equal(res.status, 200, name);
    const entry = res.json.errors[0];
    assert.ok(res.json.errors.length >= 1, name);
    assert.deepEqual(onlyError({ errors: [entry] }), entry, name);
    assert.equal(entry.message.code, code, `${name}: ${res.text}`);
    assert.ok(entry.message.message.length > 0, name);
    assert.equal(res.json.data, null, name);
  }
  // Locations point into the document.
  const located = await sandbox.request('http', { body: JSON.stringify({ query: '{\n  nope\n}' }) });
  assert.deepEqual(onlyError(located.json).locations, [{ line: 2, column: 3 }]);
  // Several validation errors all come back.
  const several = await sandbox.request('http', { body: JSON.stringify({ query: '{ a b }' }) });
  assert.equal(several.json.errors.length, 2);
});

test('a named operation among several runs; introspection works', async () => {
  const body = JSON.stringify({ query: 'query a { __typename } query b { t: __typename }', operationName: 'b' });
  const res = await sandbox.request('http', { body });
  assert.deepEqual(res.json, { data: { t: 'Query' } });
  const schema = await sandbox.graphql('{ __schema { mutationType { name } } }');
  assert.deepEqual(schema.data, { __schema: { mutationType: { name: 'Mutation' } } });
});

test('garbage on the wire never stops the service', async () => {
  const garbage = [
    'garbage\r\n\r\n',
    'POST /graphql HTTP/1.1\r\nContent-Length: 5\r\n\r\n\xff\xfe\x00{[',
    'POST /graphql HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n{',
    'POST /graphql HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n',
    '\x16\x03\x01\x00\x05hello',
  ];
  for (const bytes of garbage) {
    await new Promise((resolve) => {
      const socket = net.connect(sandbox.ready.http, '127.0.0.1', () => {
        socket.end(Buffer.from(bytes, 'latin1'));
      });
      socket.on('data', () => {});
      socket.on('error', resolve);
      socket.on('close', resolve);
    });
  }
  // Invalid UTF-8 inside a JSON string and a body over the size limit.
  const invalid = Buffer.concat([Buffer.from('{"query":"{ __typename }","variables":{"x":"'),
    Buffer.from([0xc3, 0x28, 0xff]), Buffer.from('"}}')]);
  const res = await sandbox.request('http', { body: invalid.toString('latin1') });
  assert.equal(res.status, 200);
  const big = await sandbox.request('http', { body: `{"query":"${' '.repeat(2 << 20)}"}` });
  assert.equal(big.status, 413);
  assert.equal(onlyError(big.json).message.code, 1001);

  assert.ok(await sandbox.accessToken());
  assert.equal(sandbox.stderr(), '');
});
