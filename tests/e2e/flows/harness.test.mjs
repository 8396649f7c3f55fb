// Drives two copies of a plain WebKitGTK browser (QF_APP) side by side: the
// display session, the drivers and the element helpers work end to end.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { useCopies, screenshotScreen } from '../lib/harness.mjs';

const page = `data:text/html,${encodeURIComponent(`<!doctype html>
  <title>harness</title>
  <h1>Two copies</h1>
  <label>Name <input id="name"></label>
  <button aria-label="Greet" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value">Say hello</button>
  <p id="out"></p>`)}`;

describe('session', () => {
  it('lets nothing leave: only loopback, no route out', async () => {
    const links = spawnSync('ip', ['-o', 'link', 'show', 'up'], { encoding: 'utf8' }).stdout;
    assert.deepEqual([...links.matchAll(/^\d+: ([^:@]+)/gm)].map((m) => m[1]), ['lo']);
    const socket = dgram.createSocket('udp4');
    await new Promise((resolve) => socket.bind(0, resolve));
    socket.setBroadcast(true);
    const sent = await new Promise((resolve) => socket.send('x', 54321, '255.255.255.255', resolve));
    socket.close();
    assert.match(String(sent?.code), /ENETUNREACH|EHOSTUNREACH/);
  });
});

describe('harness', () => {
  const [left, right] = useCopies(before, after, 'harness', [{ name: 'left' }, { name: 'right' }]);

  it('drives two copies independently', async () => {
    for (const copy of [left, right]) await copy.driver.get(page);
    await left.type(await left.byRole('textbox', 'Name'), 'left copy');
    await left.clickRole('button', 'Greet');
    assert.equal(await (await left.byText('Hello left copy')).getTagName(), 'p');
    assert.equal(await right.driver.executeScript('return document.getElementById("out").textContent'), '');
    assert.ok(await right.byText('Say hello'));
    await left.screenshot('greeted');
    screenshotScreen('harness', 'screen');
  });

  it('gets promise results and errors from executeScript', async () => {
    assert.equal(await left.driver.executeScript('return Promise.resolve(41).then((v) => v + 1)'), 42);
    await assert.rejects(left.driver.executeScript('return Promise.reject(new Error("nope"))'), /nope/);
  });
});
