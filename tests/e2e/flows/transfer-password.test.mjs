// A share protected by a password: alice sets it on the Send page; bob's
// wrong password is refused in bob's window without anything reaching alice,
// the right one unlocks the ticket and shows its preview, and only bob's next
// press receives the folder unchanged. Before that, a text that is no ticket
// is refused as it is typed.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { useCopies, screenshotScreen, Key } from '../lib/harness.mjs';
import {
  completionRows, enterTicket, hasPreview, pageShows, pressReceive, startShare, tree, waitForPreview, waitForReceivedTree,
  waitForText,
} from '../lib/transfer.mjs';

const folderName = 'tax-papers';
const password = 'correct horse';

describe('transfer with a password', () => {
  const [alice, bob] = useCopies(before, after, 'transfer-password', [{ name: 'alice' }, { name: 'bob' }]);

  const source = path.join(alice.env.HOME, folderName);
  fs.mkdirSync(path.join(source, '2025'), { recursive: true });
  fs.writeFileSync(path.join(source, 'summary.txt'), 'Only for bob.\n');
  fs.writeFileSync(path.join(source, '2025', 'receipts.bin'), crypto.randomBytes(20 * 1024));
  alice.args = [source];
  const downloads = bob.env.XDG_DOWNLOAD_DIR;
  let ticket = '';

  it('alice starts a protected share and shows its code locked under the password', async () => {
    ticket = await startShare(alice, folderName, { password });
    assert.match(ticket, /^blob::pw:v1\.[\w-]+\.[\w-]+\.[\w-]+$/);
    await waitForText(alice, 'Password protected', 10000, 'password badge');
    await alice.listenForEvents();
    await alice.screenshotThemes('sharing');
  });

  it('bob types a text that is no ticket: it is said at once and nothing can be started', async () => {
    await enterTicket(bob, 'blobthis-is-not-a-ticket');
    await waitForText(bob, 'This is not a transfer code.', 10000, 'refusal of the garbage text');
    const button = await bob.byText('Connect & Receive', 10000);
    assert.equal(await button.isEnabled(), false);
    assert.equal(await hasPreview(bob), false);
    await bob.screenshotThemes('garbage-ticket');
  });

  it('bob is asked for the password and a wrong one is refused before any connection', async () => {
    await enterTicket(bob, ticket);
    await waitForText(bob, 'Password protected transfer', 10000, 'password box');
    // Nothing of the offer shows while the ticket is locked.
    assert.equal(await hasPreview(bob), false);
    await bob.type(await bob.byRole('textbox', 'Password', 10000), 'wrong horse');
    await pressReceive(bob, 'Unlock');
    await waitForText(bob, 'Incorrect password. Please try again.', 20000, 'refusal of the wrong password');
    await bob.screenshotThemes('wrong-password');
    assert.equal(await hasPreview(bob), false);
    assert.equal(fs.readdirSync(downloads).length, 0);
    // Alice heard of no receiver: no connection was made.
    const heard = (await alice.events()).map((e) => e.event);
    assert.deepEqual(heard.filter((name) => /^quill:(transfer|active-connection)/.test(name)), []);
    assert.doesNotMatch(await alice.driver.executeScript('return document.body.innerText'), /Transferring/);
  });

  it('the right password shows the preview, and bob connects with a second press', async () => {
    const field = await bob.byRole('textbox', 'Password', 10000);
    await field.sendKeys(Key.CONTROL, 'a');
    await field.sendKeys(Key.BACK_SPACE);
    await bob.type(field, password);
    await pressReceive(bob, 'Unlock');
    const preview = await waitForPreview(bob);
    assert.equal(preview.title, folderName);
    assert.match(await bob.driver.executeScript(
      'return document.querySelector(\'[data-testid="ticket-preview"]\').textContent'), /linux/);
    // Unlocking reached alice for the preview only: no transfer has started.
    assert.equal(await pageShows(bob, 'Transfer Completed Successfully'), false);
    await bob.screenshotThemes('unlocked-preview');
    await pressReceive(bob, 'Connect & Receive');
    await waitForText(bob, 'Transfer Completed Successfully', 60000, 'completion screen');
    assert.equal((await completionRows(bob)).get('Folder'), folderName);
    // The same watch over alice's events does see this connection.
    await alice.waitForEvent('quill:transfer-started', 10000);
    await bob.screenshotThemes('completed');
    const received = await waitForReceivedTree(downloads, folderName, source);
    assert.deepEqual(fs.readdirSync(downloads), [folderName]);
    assert.deepEqual(tree(received), tree(source));
    screenshotScreen('transfer-password', 'screen-at-end');
  });

});
