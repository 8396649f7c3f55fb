// Eight hosts on the local network (loopback addresses 127.0.0.11-18 of the
// session) each offer bob a file once a second, inside the rate an address is
// allowed, and keep doing so. Meanwhile bob takes the transfer code alice's
// window shows and receives it through the Receive page: the offers wait in a
// card of their own and leave the rest of the window usable. Bob declines one
// of them: the host answers nothing, so the card says the decline was not
// delivered; once Bob closes it, that host's later offers are refused instead
// of shown.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { useCopies } from '../lib/harness.mjs';
import { enterTicket, pressReceive, startShare, waitForPreview, waitForText } from '../lib/transfer.mjs';

const fileName = 'ferry-timetable.pdf';
const hosts = Array.from({ length: 8 }, (_, i) => `127.0.0.${11 + i}`);

// One offer from `host` to the endpoint at `port`; answers the status.
function offer(host, port, n) {
  const body = JSON.stringify({
    ticket: `blobfake${host.replaceAll('.', '')}x${n}`, senderName: `Intruder ${host.split('.')[3]}`,
    senderPort: 9, fileName: 'free-prize.exe', fileSize: 4096,
  });
  return new Promise((resolve) => {
    const request = http.request({
      host: '127.0.0.1', port, path: '/receive', method: 'POST', localAddress: host, timeout: 5000,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on('error', () => resolve('error'));
    request.on('timeout', () => request.destroy());
    request.end(body);
  });
}

// The hosts' flood: each offers again every second until stopped.
function startFlood(port) {
  const statuses = new Map(hosts.map((host) => [host, []]));
  let n = 0;
  const round = () => hosts.forEach((host) => offer(host, port, n++).then((status) => statuses.get(host).push(status)));
  round();
  const timer = setInterval(round, 1000);
  return { statuses, stop: () => clearInterval(timer) };
}

describe('nearby-flood', () => {
  const [alice, bob] = useCopies(before, after, 'nearby-flood', [{ name: 'alice' }, { name: 'bob' }]);
  const source = path.join(alice.env.HOME, fileName);
  fs.writeFileSync(source, crypto.randomBytes(200 * 1024));
  alice.args = [source];
  let flood = null;
  after(() => flood?.stop());

  const cardText = () => bob.driver.executeScript(
    'return document.querySelector(\'[role="dialog"]\')?.innerText ?? ""');

  it('bob receives through the Receive page while eight hosts keep offering', async () => {
    const ticket = await startShare(alice, fileName);
    const port = (await bob.invoke('get_local_server_port')).value;
    assert.ok(port > 0, 'bob has a local endpoint');
    flood = startFlood(port);

    await bob.driver.wait(async () => /Incoming file/.test(await cardText()), 30000, 'bob: no offer card');
    // Each host's offer waits behind the one shown (the shown host's newer one too).
    await bob.driver.wait(async () => Number((await cardText()).match(/(\d+) more waiting/)?.[1] ?? 0) >= 7, 30000,
      'bob: the other offers do not wait');
    await bob.screenshotThemes('offer-card');

    await enterTicket(bob, ticket);
    await waitForPreview(bob);
    await pressReceive(bob);
    await waitForText(bob, 'Transfer Completed Successfully', 60000, 'completion screen');
    assert.deepEqual(fs.readdirSync(bob.env.XDG_DOWNLOAD_DIR), [fileName]);
    assert.ok(fs.readFileSync(path.join(bob.env.XDG_DOWNLOAD_DIR, fileName)).equals(fs.readFileSync(source)));
    // The offers were still there, waiting, all along.
    assert.match(await cardText(), /Incoming file/);
    await bob.screenshotThemes('received-beside-offers');
  });

  it('a host whose offer bob declined is refused from then on, not shown', async () => {
    const shown = (await cardText()).match(/Intruder (\d+)/)?.[1];
    assert.ok(shown, 'the card names a host');
    const host = `127.0.0.${shown}`;
    await bob.click(await bob.byRole('button', 'Decline'));
    // The hosts listen for no decline.
    await bob.driver.wait(async () => /Decline not delivered/.test(await cardText()), 10000,
      'bob: the undelivered decline is not shown');
    assert.match(await cardText(), new RegExp(`Intruder ${shown} could not be reached`));
    await bob.screenshotThemes('decline-not-delivered');
    await bob.click(await bob.byRole('button', 'Close'));
    const refusedFrom = flood.statuses.get(host).length;
    await bob.driver.wait(async () => flood.statuses.get(host).slice(refusedFrom).filter((s) => s === 429).length >= 3,
      20000, `bob: the offers of ${host} are not refused`);
    // Neither its later offers nor one it sent before the decline are shown.
    assert.ok(!(await cardText()).includes(`Intruder ${shown}`), `bob: ${host} is shown again`);
    flood.stop();
  });
});
