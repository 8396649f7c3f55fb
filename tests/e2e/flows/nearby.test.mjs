// Two copies on a small network of their own (one network namespace each,
// joined by a bridge), so that their presence broadcasts to
// 255.255.255.255:54321 really cross and each binds the presence port alone.
// Alice finds Bob on her Nearby page and offers him a folder; Bob accepts in
// the offer dialog and the folder arrives identical in his Downloads folder.
// A second offer Bob declines reaches Alice as declined. A text Alice sends
// from her Clipboard page pops up in Bob's window.
//
// The folder is picked through the shell's file chooser, answered from the
// automation-only queue (QUILLFERRY_AUTOMATION_DIALOG_ANSWERS): WebDriver
// cannot reach the chooser's own GTK window.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { screenshotScreen, waitFor } from '../lib/harness.mjs';
import { answerChooser, deviceRow, openSection, pickWithChooser, press, screenshotBothThemes, useCopiesOnLan } from '../lib/nearby.mjs';
import { pageShows, tree } from '../lib/transfer.mjs';

const group = 'nearby';
const folderName = 'holiday-notes';
const names = { alice: 'Alice Desk', bob: 'Bob Laptop' };
const clipText = 'https://example.org/agenda?day=2';

describe('nearby', () => {
  const { alice, bob, lan } = useCopiesOnLan(before, after, group, names);

  // The folder alice offers, and the chooser's answer that picks it.
  const source = path.join(alice.env.HOME, folderName);
  fs.mkdirSync(path.join(source, 'nested', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(source, 'readme.txt'), 'A folder offered from alice to bob.\n');
  fs.writeFileSync(path.join(source, 'random.bin'), crypto.randomBytes(64 * 1024));
  fs.writeFileSync(path.join(source, 'nested', 'notes.md'), '# Notes\n\n- one\n- two\n');
  fs.writeFileSync(path.join(source, 'nested', 'deeper', 'bytes.dat'), crypto.randomBytes(3000));
  const answers = answerChooser(alice, [source]);
  const downloads = bob.env.XDG_DOWNLOAD_DIR;

  const bobRow = () => deviceRow(alice, names.bob);

  it('each copy lists the other, at its address on the network, on the Nearby page', async () => {
    await openSection(alice, 'Nearby');
    await openSection(bob, 'Nearby');
    // One broadcast interval (5 s) plus the page's scan period (10 s).
    await alice.driver.wait(bobRow, 30000, `alice: ${names.bob} is not listed`);
    const peersOf = async (copy) => (await copy.invoke('scan_nearby_peers')).value;
    await waitFor(async () => (await peersOf(bob)).length === 1, 15000, `bob: ${names.alice} in the peer table`);
    const [fromAlice] = await peersOf(alice);
    const [fromBob] = await peersOf(bob);
    assert.equal(fromAlice.name, names.bob);
    assert.equal(fromAlice.ip, lan().hosts[1].address);
    assert.equal(fromBob.name, names.alice);
    assert.equal(fromBob.ip, lan().hosts[0].address);
    // The port announced is each copy's local endpoint.
    assert.equal(fromAlice.port, (await bob.invoke('get_local_server_port')).value);
    assert.equal(fromBob.port, (await alice.invoke('get_local_server_port')).value);
    await screenshotBothThemes(alice, 'nearby-page');
  });

  it('alice offers a folder, bob accepts, and it arrives identical in his Downloads folder', async () => {
    await press(alice, bobRow, `the row of ${names.bob}`);
    await pickWithChooser(alice, answers, 'Browse Folder', folderName);
    await alice.byText('1 item selected');
    assert.equal(fs.readFileSync(answers, 'utf8'), '', 'the chooser took its answer');
    await alice.screenshot('send-sheet');
    await press(alice, () => alice.byText(`Send to ${names.bob}`), `"Send to ${names.bob}"`);

    await bob.byText('Incoming file', 30000);
    assert.ok(await pageShows(bob, names.alice), 'bob: the offer names alice');
    assert.ok(await pageShows(bob, folderName), 'bob: the offer names the folder');
    screenshotScreen(group, 'screen-offer');
    await screenshotBothThemes(bob, 'offer-dialog');
    await press(bob, () => bob.byRole('button', 'Accept'), '"Accept"');

    await bob.byText('Received!', 60000);
    await alice.byText('Transfer complete', 30000);
    const received = path.join(downloads, folderName);
    await waitFor(() => fs.existsSync(received)
      && !fs.readdirSync(downloads).some((name) => name.startsWith('.quillferry-compressed-'))
      && JSON.stringify(tree(received)) === JSON.stringify(tree(source)), 20000,
    `the folder unpacked in ${downloads}`).catch(() => {});
    assert.deepEqual(fs.readdirSync(downloads), [folderName]);
    assert.deepEqual(tree(received), tree(source));
    await bob.screenshot('received');
    await alice.screenshot('sent');
    await press(bob, () => bob.byRole('button', 'Done'), '"Done"');
  });

  it('a second offer that bob declines reaches alice as declined', async () => {
    await press(alice, () => alice.byText('Send more', 10000), '"Send more"');
    await press(alice, () => alice.byText(`Send to ${names.bob}`), `"Send to ${names.bob}"`);
    await bob.byText('Incoming file', 30000);
    await press(bob, () => bob.byRole('button', 'Decline'), '"Decline"');
    await alice.byText(`${names.bob} declined the transfer`, 15000);
    await alice.screenshot('declined');
    await bob.driver.wait(async () => !(await pageShows(bob, 'Incoming file')), 10000, 'bob: the offer dialog stays open');
    assert.deepEqual(fs.readdirSync(downloads), [folderName], 'nothing more arrived');
    await press(alice, () => alice.byRole('button', 'Close'), 'the send sheet\'s "Close"');
    await alice.driver.wait(async () => !(await pageShows(alice, 'Browse Folder')), 10000, 'alice: the send sheet stays open');
  });

  it('a text alice sends from her Clipboard page pops up in bob\'s window', async () => {
    await openSection(alice, 'Clipboard');
    await alice.type(await alice.byRole('textbox', 'Text to send'), clipText);
    const device = await alice.driver.wait(() => alice.driver.executeScript(`
      return [...document.querySelectorAll('button')].find((b) => b.innerText.includes(arguments[0]) && !b.disabled) || null`,
    names.bob), 30000, `alice: no enabled button for ${names.bob} on the Clipboard page`);
    await press(alice, async () => device, `the button of ${names.bob}`);
    const popupText = () => bob.driver.executeScript(
      'return [...document.querySelectorAll(\'[role="status"]\')].map((el) => el.innerText).join("\\n")');
    await bob.driver.wait(async () => (await popupText()).includes(clipText), 15000, 'bob: no clip popup')
      .catch(async (error) => {
        throw new Error(`${error.message}; bob's page shows:\n${await bob.driver.executeScript('return document.body.innerText')}`);
      });
    const shown = await popupText();
    assert.match(shown, new RegExp(`clip from ${names.alice}`, 'i'));
    assert.match(shown, /Open URL/);
    screenshotScreen(group, 'screen-at-end');
    await screenshotBothThemes(bob, 'clip-popup');
  });
});
