// Alice stops her share while bob downloads it: bob's receive ends in the
// Receive page's failure message and its entry comes back with the code kept;
// alice then shares another file, picked in her file dialog, and bob receives
// that one whole.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { useCopies, screenshotScreen, chooseInFileDialog, limitLoopback, waitFor } from '../lib/harness.mjs';
import {
  completionRows, enterTicket, hasPreview, pageShows, pressReceive, sizeText, startShare, ticketField,
  waitForDialog, waitForPreview, waitForText,
} from '../lib/transfer.mjs';

// The download of this file over the capped loopback (about a minute) surely
// still runs when the stop comes; sparse, so it costs no disk on alice's side.
const bigName = 'disk-image.raw';
const bigSize = 256 * 1024 * 1024;
const loopbackMbit = 32;
const smallName = 'after-the-stop.bin';

// The bytes done of the progress card, as shown ("12.34 / 768.00 MB").
async function shownProgress(copy) {
  return copy.driver.executeScript(`
    const card = document.querySelector('[data-testid="transfer-progress"]');
    const match = card && /([\\d.]+) (B|KB|MB|GB) \\/ ([\\d.]+ (?:B|KB|MB|GB))/.exec(card.textContent);
    const unit = { B: 1, KB: 1024, MB: 1048576, GB: 1073741824 };
    return match ? { done: Number(match[1]) * unit[match[2]], total: match[3] } : null;`);
}

describe('transfer stopped by the sender', () => {
  const [alice, bob] = useCopies(before, after, 'transfer-stop', [{ name: 'alice' }, { name: 'bob' }]);

  const big = path.join(alice.env.TMPDIR, bigName);
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, bigSize);
  const small = path.join(alice.env.HOME, smallName);
  fs.writeFileSync(small, crypto.randomBytes(200 * 1024));
  alice.args = [big];
  const downloads = bob.env.XDG_DOWNLOAD_DIR;
  let stoppedTicket = '';

  it('bob previews the large file and starts downloading it', async () => {
    const ticket = await startShare(alice, bigName, {});
    stoppedTicket = ticket;
    limitLoopback(loopbackMbit);
    await enterTicket(bob, ticket);
    assert.deepEqual(await waitForPreview(bob), { title: bigName, detail: `${sizeText(bigSize)} · Ready` });
    await pressReceive(bob);
    let progress = null;
    await bob.driver.wait(async () => (progress = await shownProgress(bob)) !== null && progress.done > 0, 60000,
      'bob: no progress of the download');
    // The total reads as the preview's size did.
    assert.equal(progress.total, sizeText(bigSize));
    assert.ok(progress.done < bigSize, `the download ended before the stop: ${JSON.stringify(progress)}`);
    // Alice's window follows the download too.
    await waitForText(alice, 'Transferring', 30000, 'transferring badge');
    await bob.screenshotThemes('downloading');
    await alice.screenshotThemes('sending');
  });

  it('alice stops the share; bob\'s download ends in the failure message', async () => {
    await alice.clickRole('button', 'Stop', 10000);
    await waitForText(alice, 'Transfer Cancelled', 20000, 'cancelled completion screen');
    assert.equal(await pageShows(bob, 'Transfer Completed Successfully'), false);
    const dialog = await waitForDialog(bob, 60000);
    // The native side words the sender's stop as the lost connection, so the
    // message is about the sender, never about bob's save folder.
    assert.equal(dialog.title, 'Transfer Failed');
    assert.equal(dialog.text,
      'The connection to the sender was lost. They may have stopped sharing or gone offline. Try again, or ask them to share again.');
    await bob.screenshotThemes('stopped-message');
    await alice.screenshotThemes('stopped');
    await bob.clickText('OK', 10000);
    // Back at the entry, the code still in its field to try again.
    assert.ok((await (await ticketField(bob)).getAttribute('value')).length > 0);
    assert.equal(fs.existsSync(path.join(downloads, bigName))
      && fs.statSync(path.join(downloads, bigName)).size === bigSize, false, 'the stopped file arrived whole');
    await bob.screenshotThemes('after-stop');
    limitLoopback(null);
  });

  it('the code of the stopped share reads as no longer reachable at once', async () => {
    // Nothing listens where the share was, and alice's host says so: the
    // preview and the connect end within 2 s instead of waiting out their limits.
    await enterTicket(bob, stoppedTicket);
    await waitForText(bob, 'The sender could not be reached.', 2000, 'the stopped share unreachable within 2 s');
    assert.equal(await hasPreview(bob), false);
    await bob.screenshotThemes('stopped-share-code');
    await pressReceive(bob);
    const dialog = await waitForDialog(bob, 2000);
    assert.equal(dialog.title, 'Transfer Failed');
    assert.match(dialog.text, /^The sender could not be reached\./);
    await bob.screenshotThemes('stopped-share-receive');
    await bob.clickText('OK', 10000);
  });

  it('alice shares another file picked in her file dialog, and bob receives it whole', async () => {
    await alice.clickText('New Transfer', 10000);
    await alice.clickText('Browse File', 10000);
    await chooseInFileDialog('Choose a file', small).catch((error) => {
      screenshotScreen('transfer-stop', 'file-dialog');
      throw error;
    });
    const ticket = await startShare(alice, smallName, {});
    await enterTicket(bob, ticket);
    assert.deepEqual(await waitForPreview(bob), { title: smallName, detail: `${sizeText(200 * 1024)} · Ready` });
    await pressReceive(bob);
    await waitForText(bob, 'Transfer Completed Successfully', 60000, 'completion screen');
    const rows = await completionRows(bob);
    assert.equal(rows.get('File'), smallName);
    assert.equal(rows.get('File size'), sizeText(200 * 1024), 'the size the preview showed');
    const received = path.join(downloads, smallName);
    await waitFor(() => fs.existsSync(received) && fs.statSync(received).size === 200 * 1024, 20000, received);
    assert.ok(fs.readFileSync(received).equals(fs.readFileSync(small)), 'the received file differs from the sent one');
    await bob.screenshotThemes('completed');
    screenshotScreen('transfer-stop', 'screen-at-end');
  });
});
