'use strict';
// The sandbox's application, account and key: the development fixtures, each value
// replaceable by a SANDBOX_* setting so that a script can run it with its own.

const fs = require('node:fs');
const path = require('node:path');

const SANDBOX_DIR = path.resolve(__dirname, '..');
const FIXTURES_FILE = path.join(SANDBOX_DIR, 'fixtures.json');

const SETTINGS = {
  SANDBOX_CLIENT_ID: 'the application client ID (24 lowercase hexadecimal digits)',
  SANDBOX_APP_SECRET: 'the application secret (32 lowercase hexadecimal digits)',
  SANDBOX_EMAIL: "the account's e-mail address",
  SANDBOX_PASSWORD: "the account's password (may be empty)",
  SANDBOX_PRIVATE_KEY_FILE: 'PEM file of the RSA private key that decrypts login passwords',
};

// Returns {clientId, appSecret, account, privateKeyPem, privateKeyFile} or throws an Error
// whose message says which setting or file is wrong.
function loadConfig(env = process.env) {
  const fixtures = JSON.parse(fs.readFileSync(FIXTURES_FILE, 'utf8'));
  const app = fixtures.developmentApplication;
  const account = { ...fixtures.developmentAccount };

  const pick = (name, fallback) => (env[name] !== undefined ? env[name] : fallback);
  const clientId = pick('SANDBOX_CLIENT_ID', app.clientId);
  const appSecret = pick('SANDBOX_APP_SECRET', app.appSecret);
  account.email = pick('SANDBOX_EMAIL', account.email);
  account.password = pick('SANDBOX_PASSWORD', account.password);
  const privateKeyFile = path.resolve(
    SANDBOX_DIR,
    pick('SANDBOX_PRIVATE_KEY_FILE', fixtures.developmentPrivateKeyFile),
  );

  if (!/^[0-9a-f]{24}$/.test(clientId)) {
    throw new Error('SANDBOX_CLIENT_ID must be 24 lowercase hexadecimal digits');
  }
  if (!/^[0-9a-f]{32}$/.test(appSecret)) {
    throw new Error('SANDBOX_APP_SECRET must be 32 lowercase hexadecimal digits');
  }
  if (account.email === '') {
    throw new Error('SANDBOX_EMAIL must not be empty');
  }
  let privateKeyPem;
  try {
    privateKeyPem = fs.readFileSync(privateKeyFile, 'utf8');
  } catch (err) {
    throw new Error(`cannot read private key ${privateKeyFile}: ${err.message}`);
  }
  return { clientId, appSecret, account, privateKeyPem, privateKeyFile };
}

module.exports = { loadConfig, SETTINGS };
