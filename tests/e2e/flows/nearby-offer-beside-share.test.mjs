// Alice shares a file from her Send page and then, on her Nearby page, offers
// Bob two other files. While those are still being bundled, Bob downloads the
// Send-page share and it completes: the offer is not reported complete by that
// share's completion. The Send-page share is stopped, the bundling goes on,
// Bob accepts the offer, and the offer completes by its own share's events.
//
// Two copies on a network of their own (lib/lan.mjs), so that each finds the
// other by its presence broadcasts. The order matters and must not depend on
// how fast a disk copies: the page's call that bundles the offered files is
// held in alice's page until the other share has completed there (everything
// else, the bundling included, is the program's own).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from '../lib/harness.mjs';
import { answerChooser, deviceRow, openSection, pickWithChooser, press, screenshotBothThemes, useCopiesOnLan } from '../lib/nearby.mjs';
import { pageShows, startShare, waitForText } from '../lib/transfer.mjs';

const names = { alice: 'Alice Desk', bob: 'Bob Laptop' };

// Holds the page's next bundle_files_for_transfer on its way to the program
// until window.__qfReleaseBundle() is called; window.__qfBundleHeld tells
// that it has been asked for.
const holdNextBundle = `
  const channel = window.webkit.messageHandlers.quill;
  const post = channel.postMessage.bind(channel);
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  window.__qfReleaseBundle = () => release();
  window.__qfBundleHeld = false;
  channel.postMessage = (message) => {
    if (message && message.kind === 'invoke' && message.cmd === 'bundle_files_for_transfer' && !window.__qfBundleHeld) {
      window.__qfBundleHeld = true;
      return released.then(() => post(message));
    }
    return post(message);
  };`;

describe('nearby-offer-beside-share', () => {
  const { alice, bob } = useCopiesOnLan(before, after, 'nearby-offer-beside-share', names);

  // The Send page's file comes as a launch intent; the two offered files
  // through the file chooser's automation answers.
  const shared = path.join(alice.env.HOME, 'send-page.bin');
  fs.writeFileSync(shared, crypto.randomBytes(96 * 1024));
  alice.args = [shared];
  const offered = ['first.txt', 'second.bin'].map((name) => path.join(alice.env.HOME, name));
  fs.writeFileSync(offered[0], 'Offered from the Nearby page.\n');
  fs.writeFileSync(offered[1], crypto.randomBytes(32 * 1024));
  const answers = answerChooser(alice, offered);
  const downloads = bob.env.XDG_DOWNLOAD_DIR;

  const bobRow = () => deviceRow(alice, names.bob);

  it('a share finishing while an offer is bundled does not complete the offer; its own share does', async () => {
    const ticket = await startShare(alice, path.basename(shared));

    await openSection(bob, 'Nearby');
    await openSection(alice, 'Nearby');
    await alice.driver.wait(bobRow, 30000, `alice: ${names.bob} is not listed`);
    await press(alice, bobRow, `the row of ${names.bob}`);
    await pickWithChooser(alice, answers, 'Browse Files', '2 items selected');

    await alice.driver.executeScript(holdNextBundle);
    await alice.listenForEvents();
    await press(alice, () => alice.byText(`Send to ${names.bob}`), `"Send to ${names.bob}"`);
    await waitFor(() => alice.driver.executeScript('return window.__qfBundleHeld'), 10000, 'alice: the bundle asked for');
    await waitForText(alice, 'Preparing transfer…', 10000);

    // Bob takes the Send-page share; its completion reaches alice's page.
    const received = await bob.invoke('receive_file', { ticket, outputPath: downloads });
    assert.ok(received.ok, `bob: the Send-page share was not received: ${received.error}`);
    const completed = await alice.waitForEvent('quill:transfer-completed', 15000);
    assert.deepEqual(completed.payload, { ticket }, 'the completion names the Send-page share');
    // Two frames after it, the sheet has drawn whatever the event changed.
    await alice.driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
    assert.ok(await pageShows(alice, 'Preparing transfer…'), 'alice: the offer left its preparation');
    assert.ok(!(await pageShows(alice, 'Transfer complete')), 'alice: the offer was reported complete');
    await screenshotBothThemes(alice, 'offer-preparing-beside-completed-share');

    // The window ends the completed Send-page share though the Nearby page is
    // on screen, and its header no longer says a share awaits a receiver.
    await waitFor(async () => (await alice.invoke('get_sharing_status')).value === null, 10000,
      'alice: the completed Send-page share still runs');
    await alice.driver.wait(async () => !(await pageShows(alice, 'Awaiting')), 10000, 'alice: the header still reads Awaiting');
    await alice.driver.executeScript('window.__qfReleaseBundle()');
    await bob.byText('Incoming file', 30000);
    assert.ok(await pageShows(bob, '2 items'), 'bob: the offer names its two items');
    assert.ok(!(await pageShows(alice, 'Transfer complete')), 'alice: complete before bob accepted');
    await press(bob, () => bob.byRole('button', 'Accept'), '"Accept"');
    await bob.byText('Received!', 60000);
    await alice.byText('Transfer complete', 30000);
    assert.ok(await pageShows(alice, `2 items sent to ${names.bob}`));
    const own = (await alice.events()).filter((e) => e.event === 'quill:transfer-completed').map((e) => e.payload.ticket);
    assert.equal(own.length, 2, 'one completion for each share');
    assert.notEqual(own[1], ticket);
    await waitFor(() => fs.readdirSync(downloads).length === 3, 10000, 'bob: the offered files in Downloads');
    assert.deepEqual(fs.readdirSync(downloads).sort(), ['first.txt', 'second.bin', 'send-page.bin']);
    for (const file of [...offered, shared]) {
      assert.ok(fs.readFileSync(path.join(downloads, path.basename(file))).equals(fs.readFileSync(file)), file);
    }
    await alice.screenshot('offer-complete');
  });
});
