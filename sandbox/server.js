'use strict';
// The sandbox: a local stand-in of the identity service. Prints one JSON line when both
// endpoints listen, {"https":PORT,"http":PORT,"caFile":PATH,"pid":PID}, and one line of
// counts when it stops on SIGTERM or SIGINT.

const fs = require('node:fs');
const path = require('node:path');
const { loadConfig, SETTINGS } = require('./lib/config');
const { issueCertificates } = require('./lib/certs');
const { Service } = require('./lib/service');
const { Listeners } = require('./lib/listeners');
const { Faults } = require('./lib/faults');

const USAGE = `usage: node server.js [--ready-file PATH] [--faults]

  --ready-file PATH   also write the ready line to PATH (written whole, by rename)
  --faults            serve the fault switches and counts under /admin (for tests)

Settings (environment variables; the development fixtures in fixtures.json otherwise):
${Object.entries(SETTINGS).map(([name, text]) => `  ${name.padEnd(26)}${text}`).join('\n')}
`;

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(USAGE);
      process.exit(0);
    } else if (arg === '--faults') {
      options.faults = true;
    } else if (arg === '--ready-file' && i + 1 < argv.length) {
      options.readyFile = path.resolve(argv[(i += 1)]);
    } else if (arg.startsWith('--ready-file=')) {
      options.readyFile = path.resolve(arg.slice('--ready-file='.length));
    } else {
      process.stderr.write(`sandbox: unknown or incomplete option ${arg}\n${USAGE}`);
      process.exit(2);
    }
  }
  return options;
}

function writeAtomically(file, text) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, text);
  fs.renameSync(temporary, file);
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  let config;
  try {
    config = loadConfig();
  } catch (err) {
    process.stderr.write(`sandbox: ${err.message}\n`);
    process.exit(2);
  }

  const faults = options.faults ? new Faults() : null;
  const service = new Service(config, faults);
  const certs = issueCertificates();
  const removeCerts = () => fs.rmSync(certs.dir, { recursive: true, force: true });
  process.on('exit', removeCerts);

  const listeners = new Listeners(service, certs, faults);
  const ports = await listeners.listen();

  let stopping = false;
  const stop = (signal) => {
    if (stopping) process.exit(1);
    stopping = true;
    listeners.close().then(() => {
      // The line first: a caller that sees the certificates gone may read it at once.
      const counts = { stopped: signal, ...listeners.counts };
      process.stdout.write(`${JSON.stringify(counts)}\n`);
      removeCerts();
      process.exit(0);
    });
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  // Whatever slips past the request handlers is reported; the service keeps serving.
  process.stdout.on('error', () => {}); // a reader that went away must not stop the service
  process.on('uncaughtException', (err) => {
    process.stderr.write(`sandbox: unexpected error: ${err && err.stack}\n`);
  });

  const ready = `${JSON.stringify({ ...ports, caFile: certs.caFile, pid: process.pid })}\n`;
  if (options.readyFile) writeAtomically(options.readyFile, ready);
  process.stdout.write(ready);
}

main().catch((err) => {
  process.stderr.write(`sandbox: cannot start: ${err && err.message}\n`);
  process.exit(1);
});
