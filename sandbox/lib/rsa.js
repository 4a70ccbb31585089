'use strict';
// RSAES-PKCS1-v1_5 decryption with BigInt arithmetic over the key's JWK parameters.
// Node refuses PKCS #1 v1.5 private decryption in its crypto module, so the sandbox does
// the modular exponentiation (with the Chinese remainder theorem) and the padding check
// itself.

const crypto = require('node:crypto');

function bigFromBytes(bytes) {
  return bytes.length === 0 ? 0n : BigInt('0x' + Buffer.from(bytes).toString('hex'));
}

function bigFromBase64url(text) {
  return bigFromBytes(Buffer.from(text, 'base64url'));
}

// The big-endian bytes of x, left-padded with zeros to exactly length bytes.
function bytesOf(x, length) {
  let hex = x.toString(16);
  if (hex.length % 2) hex = '0' + hex;
  const raw = Buffer.from(hex, 'hex');
  if (raw.length > length) throw new RangeError('integer too large');
  return Buffer.concat([Buffer.alloc(length - raw.length), raw]);
}

function modPow(base, exponent, modulus) {
  let result = 1n;
  let b = base % modulus;
  let e = exponent;
  while (e > 0n) {
    if (e & 1n) result = (result * b) % modulus;
    b = (b * b) % modulus;
    e >>= 1n;
  }
  return result;
}

function mod(a, m) {
  const r = a % m;
  return r < 0n ? r + m : r;
}

class DecryptionError extends Error {}

// Parses a PEM private key (PKCS #8 or PKCS #1) into the numbers the decryption needs.
// Throws when the text is not an RSA private key.
function loadPrivateKey(pem) {
  const key = crypto.createPrivateKey(pem);
  if (key.asymmetricKeyType !== 'rsa') {
    throw new Error(`expected an RSA private key, found ${key.asymmetricKeyType}`);
  }
  const jwk = key.export({ format: 'jwk' });
  const n = bigFromBase64url(jwk.n);
  const k = Buffer.from(jwk.n, 'base64url').length;
  return {
    n,
    p: bigFromBase64url(jwk.p),
    q: bigFromBase64url(jwk.q),
    dp: bigFromBase64url(jwk.dp),
    dq: bigFromBase64url(jwk.dq),
    qi: bigFromBase64url(jwk.qi),
    k,
  };
}

// Raw RSA decryption primitive (RSADP) by CRT: c^d mod n.
function rsadp(key, c) {
  const m1 = modPow(c, key.dp, key.p);
  const m2 = modPow(c, key.dq, key.q);
  const h = mod(key.qi * (m1 - m2), key.p);
  return m2 + h * key.q;
}

// Decrypts a PKCS #1 v1.5 ciphertext of exactly k bytes and returns the message bytes.
// Throws DecryptionError for a ciphertext of the wrong length, one not below the modulus,
// or an encoded message that is not 00 02 PS 00 M with at least 8 non-zero bytes of PS.
function decryptPkcs1v15(key, ciphertext) {
  if (ciphertext.length !== key.k) {
    throw new DecryptionError(`ciphertext is ${ciphertext.length} bytes, expected ${key.k}`);
  }
  const c = bigFromBytes(ciphertext);
  if (c >= key.n) throw new DecryptionError('ciphertext is not below the modulus');
  const em = bytesOf(rsadp(key, c), key.k);
  if (em[0] !== 0x00 || em[1] !== 0x02) throw new DecryptionError('bad padding');
  const separator = em.indexOf(0x00, 2);
  if (separator < 0) throw new DecryptionError('bad padding');
  if (separator - 2 < 8) throw new DecryptionError('bad padding');
  return em.subarray(separator + 1);
}

module.exports = { loadPrivateKey, decryptPkcs1v15, DecryptionError };
