// Alice shares a file and presses Stop, and the stop is refused: her Send
// page says so and keeps showing the share, which the program indeed still
// runs; pressed again, the stop goes through and only then does the page
// leave the share.
//
// The program ends a share whenever asked, so the refusal is made here: the
// page's channel to the program answers the first `stop_sharing` with an
// error, as a refusing program would, and passes every other call on.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useCopies } from '../lib/harness.mjs';
import { pageShows, startShare, waitForDialog, waitForText } from '../lib/transfer.mjs';

const fileName = 'minutes.txt';
const refusal = 'Task join error: the stop could not run';

const refuseFirstStop = `
  const [text] = arguments;
  const handler = window.webkit.messageHandlers.quill;
  const send = handler.postMessage.bind(handler);
  window.__qfStopsRefused = 0;
  // Held, or the collector may drop this wrapper (and the override with it) for a fresh one.
  window.__qfHandler = handler;
  handler.postMessage = (message) => {
    if (message && message.cmd === 'stop_sharing' && window.__qfStopsRefused === 0) {
      window.__qfStopsRefused += 1;
      return Promise.reject(new Error(text));
    }
    return send(message);
  };`;

describe('a refused stop', () => {
  const [alice] = useCopies(before, after, 'stop-refused', [{ name: 'alice' }]);
  const file = path.join(alice.env.HOME, fileName);
  fs.writeFileSync(file, 'Nothing to report.\n');
  alice.args = [file];

  it('keeps the share on screen with the error, and stops it when asked again', async () => {
    const ticket = await startShare(alice, fileName);
    await alice.driver.executeScript(refuseFirstStop, refusal);

    await alice.clickRole('button', 'Stop', 10000);
    const dialog = await waitForDialog(alice, 10000);
    assert.deepEqual(dialog, { title: 'Could Not Stop', text: `Failed to stop the transfer: ${refusal}` });
    await alice.screenshotThemes('refused-message');
    // The program still runs the share the page keeps showing.
    assert.deepEqual(await alice.invoke('get_sharing_status'), { ok: true, value: ticket });

    await alice.clickText('Cancel', 10000);
    await alice.driver.wait(async () => !(await pageShows(alice, 'Could Not Stop')), 10000, 'alice: the message stays open');
    assert.equal(await pageShows(alice, 'Awaiting connection...'), true);
    assert.equal(await pageShows(alice, ticket), true);
    await alice.screenshotThemes('still-sharing');

    await alice.clickRole('button', 'Stop', 10000);
    await alice.driver.wait(async () => !(await pageShows(alice, 'Awaiting connection...')), 10000,
      'alice: the page still shows the share after the stop went through');
    await waitForText(alice, 'Browse File', 10000, 'the idle Send page');
    assert.deepEqual(await alice.invoke('get_sharing_status'), { ok: true, value: null });
    assert.equal(await alice.driver.executeScript('return window.__qfStopsRefused'), 1);
    assert.equal(await pageShows(alice, 'Could Not Stop'), false);
  });
});
