'use strict';
// Starts the sandbox as a child process and talks to it: a small client for both endpoints
// and the three documents that the C++ client sends.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');

const SANDBOX_DIR = path.resolve(__dirname, '..');
const SERVER = path.join(SANDBOX_DIR, 'server.js');
const FIXTURES = JSON.parse(fs.readFileSync(path.join(SANDBOX_DIR, 'fixtures.json'), 'utf8'));
const PUBLIC_KEY = fs.readFileSync(path.join(SANDBOX_DIR, 'keys/development-public-key.pem'));
const START_TIMEOUT_MS = 20000;

const DOCUMENTS = {
  exchange:
    'query($id:String!$secret:String!){getAccessTokenByAppSecret(secret: $secret, clientId: $id)}',
  login:
    'mutation($email:String!$lastIP:String!$password:String!$phone:String!' +
    '$registerInClient:String!$unionid:String!$verifyCode:String!)' +
    '{login(unionid: $unionid, email: $email, phone: $phone, password: $password, ' +
    'lastIP: $lastIP, registerInClient: $registerInClient, verifyCode: $verifyCode)' +
    '{_id,email,emailVerified,username,nickname,company,photo,browser,token,tokenExpiredAt,' +
    'loginsCount,lastLogin,signedUp,blocked,isDeleted}}',
  status: 'query($token:String!){checkLoginStatus(token: $token){message,code,status}}',
};

function encryptPassword(password, publicKey = PUBLIC_KEY) {
  return crypto
    .publicEncrypt({ key: publicKey, padding: crypto.constants.RSA_PKCS1_PADDING },
      Buffer.from(password, 'utf8'))
    .toString('base64');
}

// Resolves to a running sandbox: {ready, url(kind), request(...), stop()}.
function startSandbox({ env = {}, args = [] } = {}) {
  const child = spawn(process.execPath, [SERVER, ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { stderr += text; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`sandbox not ready after ${START_TIMEOUT_MS} ms: ${stderr}`));
    }, START_TIMEOUT_MS);
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`sandbox exited with ${code} before it was ready: ${stderr}`));
    });
    child.stdout.on('data', function onData(text) {
      stdout += text;
      const end = stdout.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.stdout.on('data', (more) => { stdout += more; });
      const ready = JSON.parse(stdout.slice(0, end));
      resolve(new Sandbox(child, ready, exited, () => stdout, () => stderr));
    });
  });
}

class Sandbox {
  constructor(child, ready, exited, stdout, stderr) {
    this.child = child;
    this.ready = ready;
    this.exited = exited;
    this.stdout = stdout;
    this.stderr = stderr;
    this.ca = fs.readFileSync(ready.caFile);
  }

  // One HTTP exchange. kind: 'http' or 'https'. Resolves to {status, headers, text, json}.
  request(kind, { method = 'POST', path: urlPath = '/graphql', body, headers = {},
    host = '127.0.0.1', agent, ca = this.ca } = {}) {
    const module = kind === 'https' ? https : http;
    const options = { host, port: this.ready[kind], method, path: urlPath, headers: { ...headers } };
    if (kind === 'https') {
      options.ca = ca;
      options.servername = host === '127.0.0.1' ? undefined : host;
    }
    if (agent !== undefined) options.agent = agent;
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.headers['Content-Length'] = Buffer.byteLength(body);
    }
    return new Promise((resolve, reject) => {
      const req = module.request(options, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try { json = JSON.parse(text); } catch { json = undefined; }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  // Posts {"query","variables"} as the C++ client writes it (a line feed after the object).
  async graphql(document, variables, { kind = 'http', token, agent } = {}) {
    const headers = token === undefined ? {} : { Authorization: `Bearer ${token}` };
    const body = `${JSON.stringify(variables ? { query: document, variables } : { query: document })}\n`;
    const res = await this.request(kind, { body, headers, agent });
    if (res.status !== 200 || res.json === undefined) {
      throw new Error(`unexpected answer ${res.status}: ${res.text}`);
    }
    return res.json;
  }

  async accessToken(kind = 'http') {
    const app = FIXTURES.developmentApplication;
    const answer = await this.graphql(DOCUMENTS.exchange, { id: app.clientId, secret: app.appSecret },
      { kind });
    return answer.data.getAccessTokenByAppSecret;
  }

  login(token, fields = {}, kind = 'http') {
    const account = FIXTURES.developmentAccount;
    const variables = {
      email: account.email,
      lastIP: '',
      password: encryptPassword(account.password),
      phone: '',
      registerInClient: FIXTURES.developmentApplication.clientId,
      unionid: '',
      verifyCode: '',
      ...fields,
    };
    return this.graphql(DOCUMENTS.login, variables, { kind, token });
  }

  async status() {
    const res = await this.request('http', { method: 'GET', path: '/status', agent: false });
    return res.json;
  }

  // Sends SIGTERM and resolves to the exit {code, signal} once the process ended.
  stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }
}

// The single error entry of an answer, checked for the service's shape.
function onlyError(answer) {
  if (!Array.isArray(answer.errors) || answer.errors.length !== 1) {
    throw new Error(`expected one error entry: ${JSON.stringify(answer)}`);
  }
  const [entry] = answer.errors;
  if (typeof entry.message !== 'object' || !Number.isInteger(entry.message.code) ||
      typeof entry.message.message !== 'string' || !Array.isArray(entry.locations)) {
    throw new Error(`error entry not in the service's shape: ${JSON.stringify(entry)}`);
  }
  return entry;
}

module.exports = { startSandbox, encryptPassword, onlyError, DOCUMENTS, FIXTURES, SANDBOX_DIR, PUBLIC_KEY };
