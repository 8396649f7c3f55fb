// Two copies exchange a folder through their windows: alice is started with
// the folder as its launch argument and shares it (and saves the code's QR
// image), bob previews the transfer code alice's window shows and receives it
// into its Downloads folder, where the folder arrives unpacked and identical.
// The folder's name carries a right-to-left override, as a sender hiding a
// name's real ending would: every screen shows the character, never its effect.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { useCopies, screenshotScreen } from '../lib/harness.mjs';
import {
  completionRows, enterTicket, packedArchive, pageShows, pressReceive, sizeText, startShare, tree,
  waitForPreview, waitForReceivedTree, waitForText,
} from '../lib/transfer.mjs';

const folderName = 'holiday-notes\u202Egnp.exe';
// How the screens show it.
const shownName = 'holiday-notes\\u{202E}gnp.exe';
const qrName = 'quillferry-ticket-qr.png';

describe('transfer', () => {
  const [alice, bob] = useCopies(before, after, 'transfer', [{ name: 'alice' }, { name: 'bob' }]);

  // The folder alice sends, made before the copies start.
  const source = path.join(alice.env.HOME, folderName);
  fs.mkdirSync(path.join(source, 'nested', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(source, 'readme.txt'), 'A folder sent from alice to bob.\n');
  fs.writeFileSync(path.join(source, 'random.bin'), crypto.randomBytes(48 * 1024));
  fs.writeFileSync(path.join(source, 'nested', 'notes.md'), '# Notes\n\n- one\n- two\n');
  fs.writeFileSync(path.join(source, 'nested', 'deeper', 'bytes.dat'), crypto.randomBytes(3000));
  // Text packs small: the archive is far smaller than the folder.
  fs.writeFileSync(path.join(source, 'letters.txt'), 'Dear bob, the ferry leaves at noon.\n'.repeat(1200));
  alice.args = [source];
  // The folder's own size, which every screen shows on both sides.
  const contentSize = Object.values(tree(source)).reduce((sum, base64) => sum + (base64 ? Buffer.from(base64, 'base64').length : 0), 0);
  const downloads = bob.env.XDG_DOWNLOAD_DIR;
  let ticket = '';

  it('alice shares the folder it was started with and shows a transfer code', async () => {
    ticket = await startShare(alice, folderName);
    await alice.screenshotThemes('sharing');
  });

  it('alice saves the code as a QR image: "Saved!" once the file is written, byte for byte the drawn code', async () => {
    await alice.clickRole('button', 'Show QR Code', 10000);
    const drawn = async () => Buffer.from((await alice.driver.executeScript(
      'return document.querySelector(\'[data-testid="ticket-qr"]\').toDataURL("image/png")')).split(',')[1], 'base64');
    const saves = alice.env.XDG_DOWNLOAD_DIR;
    for (const savedAs of [qrName, 'quillferry-ticket-qr (1).png']) {
      await alice.clickText('Save QR Image', 10000);
      await waitForText(alice, 'Saved!', 10000, 'saved confirmation');
      // Shown only once the shell has written the file.
      assert.ok(fs.readFileSync(path.join(saves, savedAs)).equals(await drawn()), `${savedAs} is not the drawn code`);
      if (savedAs === qrName) await alice.screenshotThemes('qr-saved');
    }
    assert.deepEqual(fs.readdirSync(saves).sort(), [qrName, 'quillferry-ticket-qr (1).png'].sort());
    await alice.clickRole('button', 'Close', 10000);
  });

  it('bob sees what the code offers: the folder by its name and its size, not its archive\'s', async () => {
    await enterTicket(bob, ticket);
    const preview = await waitForPreview(bob);
    // A folder travels packed into one archive; the preview tells the folder's size.
    const archive = packedArchive(alice.env.TMPDIR, folderName);
    assert.ok(archive, `alice packed no archive of ${folderName} in ${alice.env.TMPDIR}`);
    assert.notEqual(sizeText(fs.statSync(archive).size), sizeText(contentSize));
    assert.deepEqual(preview, { title: shownName, detail: `${sizeText(contentSize)} · Ready` });
    await bob.screenshotThemes('preview');
  });

  it('bob receives it into its Downloads folder; both completion screens name the folder with the same size', async () => {
    await pressReceive(bob);
    await waitForText(bob, 'Transfer Completed Successfully', 60000, 'completion screen');
    const rows = await completionRows(bob);
    assert.deepEqual([...rows.keys()], ['Folder', 'Saved to', 'Total size', 'Duration', 'Avg speed']);
    assert.equal(rows.get('Folder'), shownName);
    assert.equal(rows.get('Saved to'), downloads);
    assert.equal(rows.get('Total size'), sizeText(contentSize));
    await bob.screenshotThemes('completed');
    await waitForText(alice, 'Transfer Completed Successfully', 30000, 'completion screen');
    await alice.driver.wait(async () => (await completionRows(alice)).get('Total size') === sizeText(contentSize), 10000,
      'alice: the completion screen shows another size');
    await alice.screenshotThemes('completed');
  });

  it('bob\'s History shows the name as the screens do', async () => {
    await bob.clickRole('button', 'History', 10000);
    await waitForText(bob, shownName, 10000, 'the received folder in History');
    assert.equal(await pageShows(bob, folderName), false);
    await bob.screenshotThemes('history');
  });

  it('the received folder is the sent one, byte for byte', async () => {
    const received = await waitForReceivedTree(downloads, folderName, source);
    assert.deepEqual(fs.readdirSync(downloads), [folderName]);
    assert.deepEqual(tree(received), tree(source));
    screenshotScreen('transfer', 'screen-at-end');
  });
});
