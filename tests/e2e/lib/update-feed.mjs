// A release feed for the program's test build (tests/e2e/CMakeLists.txt):
// serves /latest.json and the package it names on 127.0.0.1:47801, with
// minisign signatures made by the test key in fixtures/ (or another key, or
// over other bytes, to see a bad signature refused).
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const fixtures = path.join(import.meta.dirname, '..', 'fixtures');
export const FEED_PORT = 47801;

// The running target's name in the manifest, as the updater looks it up.
export const feedTarget = `linux-${{ x64: 'x86_64', arm64: 'aarch64', ia32: 'i686' }[process.arch] ?? 'unknown'}`;

export function testKey() {
  const pub = fs.readFileSync(path.join(fixtures, 'updater-test.pub'), 'utf8').split('\n')[1];
  return {
    keyId: Buffer.from(pub, 'base64').subarray(2, 10),
    privateKey: crypto.createPrivateKey(fs.readFileSync(path.join(fixtures, 'updater-test-key.pem'))),
  };
}

// A key the program does not trust, with an id of its own.
export function otherKey() {
  return { keyId: crypto.randomBytes(8), privateKey: crypto.generateKeyPairSync('ed25519').privateKey };
}

// A minisign signature of `bytes` (pre-hashed with BLAKE2b-512, as minisign
// signs by default), as the text of a .minisig file.
export function minisign(bytes, { keyId, privateKey }, trusted = 'timestamp:0\tfile:quillferry') {
  const digest = crypto.createHash('blake2b512').update(bytes).digest();
  const signature = crypto.sign(null, digest, privateKey);
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
  return ['untrusted comment: signature from the test key',
    Buffer.concat([Buffer.from('ED'), keyId, signature]).toString('base64'),
    `trusted comment: ${trusted}`,
    global.toString('base64'), ''].join('\n');
}

// Starts the feed. `feed.offer({version, pkg, signature})` makes it offer a
// release (the manifest carries the signature base64-encoded, as the feed's
// publisher writes it); `feed.fail(status)` makes /latest.json answer that
// HTTP status; `feed.checks` counts the requests for /latest.json so far.
export async function startUpdateFeed(port = FEED_PORT) {
  let state = { status: 404 };
  let checks = 0;
  const server = http.createServer((req, res) => {
    if (req.url === '/latest.json') checks += 1;
    if (req.url === '/latest.json' && state.status !== 200) {
      res.writeHead(state.status, { 'content-type': 'text/plain' }).end('no release here\n');
    } else if (req.url === '/latest.json') {
      const manifest = {
        version: state.version,
        notes: state.notes,
        pub_date: '2026-12-01T10:00:00Z',
        platforms: {
          [feedTarget]: {
            url: `http://127.0.0.1:${port}/quillferry-${state.version}`,
            signature: Buffer.from(state.signature).toString('base64'),
          },
        },
      };
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(manifest));
    } else if (state.status === 200 && req.url === `/quillferry-${state.version}`) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': state.pkg.length })
        .end(state.pkg);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    offer({ version, pkg, signature, notes = `Release ${version}.` }) {
      state = { status: 200, version, pkg, signature, notes };
    },
    fail(status) {
      state = { status };
    },
    get checks() {
      return checks;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
