// Two copies exchange a folder through their windows: alice is started with
// the folder as its launch argument and shares it, bob receives it with the
// transfer code alice's window shows, into its Downloads folder, where the
// folder arrives unpacked and identical.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { useCopies, screenshotScreen, waitFor, By, until } from '../lib/harness.mjs';

const interfaceMounted = 'return document.getElementById("root")?.childElementCount > 0';
const folderName = 'holiday-notes';

// Every file under `root` by its relative path, with its bytes.
function tree(root) {
  const files = {};
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        files[`${path.relative(root, full)}/`] = null;
        walk(full);
      } else {
        files[path.relative(root, full)] = fs.readFileSync(full).toString('base64');
      }
    }
  };
  walk(root);
  return files;
}

async function pageShows(copy, text) {
  return copy.driver.executeScript('return document.body.innerText.includes(arguments[0])', text);
}

describe('transfer', () => {
  const [alice, bob] = useCopies(before, after, 'transfer', [{ name: 'alice' }, { name: 'bob' }]);

  // The folder alice sends, made before the copies start.
  const source = path.join(alice.env.HOME, folderName);
  fs.mkdirSync(path.join(source, 'nested', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(source, 'readme.txt'), 'A folder sent from alice to bob.\n');
  fs.writeFileSync(path.join(source, 'random.bin'), crypto.randomBytes(48 * 1024));
  fs.writeFileSync(path.join(source, 'nested', 'notes.md'), '# Notes\n\n- one\n- two\n');
  fs.writeFileSync(path.join(source, 'nested', 'deeper', 'bytes.dat'), crypto.randomBytes(3000));
  alice.args = [source];
  const downloads = bob.env.XDG_DOWNLOAD_DIR;

  it('alice shares the folder it was started with and shows a transfer code', async () => {
    const { driver } = alice;
    await driver.wait(() => driver.executeScript(interfaceMounted), 20000, 'alice: the interface did not mount');
    await driver.wait(() => pageShows(alice, folderName), 20000, 'alice: the send screen does not show the folder');
    const start = await alice.byText('Start Secure Transfer', 20000);
    await driver.wait(() => start.isEnabled(), 20000, 'alice: the start button stays disabled');
    await alice.click(start);
  });

  it('bob receives the folder with that code into its Downloads folder', async () => {
    const ticketText = await alice.driver.wait(async () => {
      const text = await alice.driver.executeScript(
        'return document.querySelector(\'[data-testid="ticket-text"]\')?.textContent.trim() || ""');
      return text !== '' ? text : null;
    }, 30000, 'alice: no transfer code shown');
    await alice.screenshot('sharing');

    const { driver } = bob;
    await driver.wait(() => driver.executeScript(interfaceMounted), 20000, 'bob: the interface did not mount');
    await bob.click(await bob.byRole('tab', 'Receive', 20000));
    const field = await driver.wait(until.elementLocated(By.css('textarea[placeholder="Paste transfer code here..."]')),
      20000, 'bob: no field for the transfer code');
    await bob.type(field, ticketText);
    await driver.wait(async () => (await driver.executeScript(
      'return document.querySelector(\'[data-testid="ticket-preview"]\')?.innerText || ""')).includes(folderName),
    30000, 'bob: no preview of the folder');
    const receive = await bob.byText('Connect & Receive', 10000);
    await driver.wait(() => receive.isEnabled(), 10000, 'bob: "Connect & Receive" stays disabled');
    await bob.click(receive);
    await driver.wait(() => pageShows(bob, 'Transfer Completed Successfully'), 45000,
      'bob: no completion screen');
  });

  it('the received folder is the sent one, byte for byte', async () => {
    const received = path.join(downloads, folderName);
    const expected = tree(source);
    // The folder is unpacked on arrival; the archive goes once it is.
    await waitFor(() => fs.existsSync(received)
      && !fs.readdirSync(downloads).some((name) => name.startsWith('.quillferry-compressed-'))
      && JSON.stringify(tree(received)) === JSON.stringify(expected), 20000,
    `the folder unpacked in ${downloads}`).catch(() => {});
    assert.deepEqual(fs.readdirSync(downloads), [folderName]);
    assert.deepEqual(tree(received), expected);

    await alice.screenshot('end');
    await bob.screenshot('end');
    screenshotScreen('transfer', 'screen-at-end');
  });
});
