'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { loadPrivateKey, decryptPkcs1v15, DecryptionError } = require('../lib/rsa');
const { SANDBOX_DIR, PUBLIC_KEY } = require('./harness');

const devKey = loadPrivateKey(
  fs.readFileSync(path.join(SANDBOX_DIR, 'keys/development-private-key.pem'), 'utf8'));

const encrypt = (publicKey, bytes) =>
  crypto.publicEncrypt({ key: publicKey, padding: crypto.constants.RSA_PKCS1_PADDING }, bytes);

// Encrypts an encoded message of our own making, to reach the padding checks.
const rawEncrypt = (encoded) =>
  crypto.publicEncrypt({ key: PUBLIC_KEY, padding: crypto.constants.RSA_NO_PADDING }, encoded);

// The 128-byte encoded message first second PS [00] message, PS being padLength non-zero bytes.
function encoded(first, second, padLength, separator, messageLength) {
  const em = Buffer.concat([
    Buffer.from([first, second]),
    Buffer.alloc(padLength, 0x5a),
    Buffer.alloc(separator ? 1 : 0),
    Buffer.alloc(messageLength, 0x79),
  ]);
  assert.equal(em.length, 128);
  return em;
}

test('decrypts what the public key encrypts, from empty to 117 bytes', () => {
  assert.equal(devKey.k, 128);
  for (const message of ['', 'a', 'pässwörd 密码', 'x'.repeat(117), Buffer.alloc(40, 0)]) {
    const bytes = Buffer.from(message);
    for (let round = 0; round < 3; round += 1) {
      assert.deepEqual(decryptPkcs1v15(devKey, encrypt(PUBLIC_KEY, bytes)), bytes);
    }
  }
});

test('works for other key sizes and for PKCS #1 PEM', () => {
  for (const modulusLength of [512, 2048]) {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength });
    const pem = privateKey.export({ type: 'pkcs1', format: 'pem' });
    const key = loadPrivateKey(pem);
    assert.equal(key.k, modulusLength / 8);
    const message = Buffer.from('secret of some length');
    assert.deepEqual(decryptPkcs1v15(key, encrypt(publicKey, message)), message);
  }
});

test('rejects ciphertexts and encodings that are not PKCS #1 v1.5', () => {
  const good = encrypt(PUBLIC_KEY, Buffer.from('pw'));
  const n = Buffer.from(crypto.createPublicKey(PUBLIC_KEY).export({ format: 'jwk' }).n, 'base64url');
  const cases = [
    ['short ciphertext', good.subarray(1)],
    ['long ciphertext', Buffer.concat([Buffer.alloc(1), good])],
    ['empty ciphertext', Buffer.alloc(0)],
    ['ciphertext equal to the modulus', n],
    ['ciphertext above the modulus', Buffer.alloc(128, 0xff)],
    ['block type 1', rawEncrypt(encoded(0x00, 0x01, 10, true, 115))],
    ['first byte not zero', rawEncrypt(encoded(0x01, 0x02, 10, true, 115))],
    ['seven padding bytes', rawEncrypt(encoded(0x00, 0x02, 7, true, 118))],
    ['no padding at all', rawEncrypt(encoded(0x00, 0x02, 0, true, 125))],
    ['no separator', rawEncrypt(encoded(0x00, 0x02, 126, false, 0))],
  ];
  for (const [name, ciphertext] of cases) {
    assert.throws(() => decryptPkcs1v15(devKey, ciphertext), DecryptionError, name);
  }
  // Exactly eight padding bytes is the shortest valid padding.
  const shortest = rawEncrypt(encoded(0x00, 0x02, 8, true, 117));
  assert.deepEqual(decryptPkcs1v15(devKey, shortest), Buffer.alloc(117, 0x79));
});

test('refuses a key that is not RSA', () => {
  const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  assert.throws(() => loadPrivateKey(privateKey.export({ type: 'pkcs8', format: 'pem' })),
    /expected an RSA private key, found ec/);
});
