'use strict';
// A throwaway CA and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command-line tool in a private temporary directory at every start.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const OPENSSL_CONFIG = `
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
`;

function openssl(dir, args) {
  try {
    execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    const detail = err.stderr ? err.stderr.toString().trim() : err.message;
    throw new Error(`openssl ${args[0]} failed: ${detail}`);
  }
}

// Creates the temporary directory and the certificates in it. Returns
// {dir, caFile, certFile, keyFile}; throws when openssl is missing or fails (the directory
// is removed then).
function issueCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-sandbox-'));
  try {
    fs.writeFileSync(path.join(dir, 'openssl.cnf'), OPENSSL_CONFIG);
    const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    const serial = () => '0x' + crypto.randomBytes(16).toString('hex').replace(/^[89a-f]/, '7');
    openssl(dir, ['req', '-x509', '-config', 'openssl.cnf', ...key, '-keyout', 'ca-key.pem',
      '-out', 'ca.pem', '-days', '7', '-subj', '/CN=nimbrel sandbox throwaway CA',
      '-extensions', 'ca', '-set_serial', serial()]);
    openssl(dir, ['req', '-new', '-config', 'openssl.cnf', ...key, '-keyout', 'server-key.pem',
      '-out', 'server.csr', '-subj', '/CN=localhost']);
    openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem',
      '-set_serial', serial(), '-days', '7', '-extfile', 'openssl.cnf', '-extensions', 'server',
      '-out', 'server.pem']);
    return {
      dir,
      caFile: path.join(dir, 'ca.pem'),
      certFile: path.join(dir, 'server.pem'),
      keyFile: path.join(dir, 'server-key.pem'),
    };
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
}

module.exports = { issueCertificates };
