// The cloud features between two copies of the test build, against the cloud
// service stand-in on the port that build talks to: bob shows a pair code and
// alice adds bob with it; alice sends a password-protected folder to bob's
// inbox, and bob's conversation shows it with its password and receives the
// same folder; with auto-receive on, alice's tickets (the one listed, then a
// new one whose hint follows it) arrive without a click while one from a
// device bob never paired with does not; bob's drop
// zone sends its share to alice's inbox; an account is created, signed
// into (shown an invitation led by the inviter's confirmed user name),
// renamed and deleted through the account page; and a stranger who
// knows both device ids gets nothing on trust.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { useCopies, screenshotScreen, waitFor, By, until } from '../lib/harness.mjs';
import { startStandin } from '../../cloud-standin/server.mjs';
import { tree } from '../lib/transfer.mjs';

// The address the test build's interface was built with.
const CLOUD_PORT = 47802;
const interfaceMounted = 'return document.getElementById("root")?.childElementCount > 0';
const folderName = 'field-notes';
const password = 'otter-42';

const pageShows = (copy, text) => copy.driver.executeScript('return document.body.innerText.includes(arguments[0])', text);

// On a time-out the page is kept as a screenshot ("missing-<text>").
async function waitForText(copy, text, timeout = 20000) {
  try {
    await copy.driver.wait(() => pageShows(copy, text), timeout, `${copy.name}: "${text}" never shown`);
  } catch (error) {
    await copy.screenshot(`missing-${text.replace(/[^A-Za-z0-9]+/g, '-')}`).catch((e) => console.log(`${copy.name}: no screenshot: ${e}`));
    console.log(`${copy.name} shows:`, await copy.driver.executeScript('return location.pathname + "\\n" + document.body.innerText')
      .catch((e) => `(unreadable: ${e})`));
    throw error;
  }
}

const byCss = (copy, css, timeout = 10000) => copy.driver.wait(until.elementLocated(By.css(css)), timeout, `${copy.name}: no ${css}`);

// Turns a settings switch on (a switch already on stays on).
async function switchOn(copy, label) {
  const toggle = await byCss(copy, `[role="switch"][aria-label="${label}"]`, 20000);
  // The settings scroll inside their own pane, which WebDriver does not scroll.
  await copy.driver.executeScript('arguments[0].scrollIntoView({block: "center"})', toggle);
  if (await toggle.getAttribute('aria-checked') !== 'true') await copy.click(toggle);
  await copy.driver.wait(async () => await toggle.getAttribute('aria-checked') === 'true', 5000, `${copy.name}: "${label}" stays off`);
}

// A click through the page itself: the drop zone's window may be unmapped,
// which WebDriver's pointer refuses.
const jsClick = (copy, element) => copy.driver.executeScript('arguments[0].click()', element);

// A section of the sidebar (Settings is a link, the others buttons).
async function openSection(copy, label) {
  await copy.clickRole(label === 'Settings' ? 'link' : 'button', label, 10000);
}

// This copy's device id (its inbox's address), from its settings file once
// the interface made it.
function settingsFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && e.name === 'settings.json').map((e) => path.join(e.parentPath, e.name));
}
async function deviceIdOf(copy) {
  let id = null;
  await waitFor(() => {
    for (const file of settingsFiles(copy.env.HOME)) {
      try {
        id = JSON.parse(fs.readFileSync(file, 'utf8')).device_id ?? null;
      } catch {
        id = null;
      }
      if (typeof id === 'string' && id !== '') return true;
    }
    return false;
  }, 20000, `${copy.name}: a device id in its settings file`);
  return id;
}

// Sends the copy's current share to a contact through the "Send via Inbox"
// dialog, with the share's password.
async function sendViaInbox(copy, contact) {
  await copy.clickText('Send via Inbox', 10000);
  const dialog = await byCss(copy, '[role="dialog"][aria-label="Send via Quill Inbox"]');
  // The Send page forgets the typed password when the user goes to another
  // section (it is the page's own state); the dialog then asks for it again.
  const passwordField = await byCss(copy, 'input[placeholder="Leave empty to send without password..."]');
  if (await passwordField.getAttribute('value') !== password) {
    await passwordField.clear();
    await copy.type(passwordField, password);
  }
  const row = await copy.driver.wait(until.elementLocated(By.xpath(
    `//*[@role="dialog"]//button[.//*[normalize-space(.)="${contact}"] or normalize-space(.)="${contact}"]`)),
  20000, `${copy.name}: ${contact} is not among the contacts`);
  await copy.driver.wait(() => row.isEnabled(), 20000, `${copy.name}: ${contact}'s row stays disabled`);
  await copy.click(row);
  await copy.driver.wait(until.stalenessOf(dialog), 20000, `${copy.name}: the send dialog stays open`);
}

describe('cloud', () => {
  let standin;
  let keyring = false;
  before(async () => {
    standin = await startStandin({ port: CLOUD_PORT });
  });
  // Each copy gets its own session bus with its own Secret Service (its
  // keyring in its own HOME, unlocked with a test password), as two users'
  // machines would: the account token and the hint key are per device.
  before(() => {
    keyring = [alice, bob].every((copy) => {
      // The keyring daemon finds a running one through the runtime folder.
      copy.env.XDG_RUNTIME_DIR = path.join(copy.dir, 'runtime');
      fs.mkdirSync(copy.env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
      const bus = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1'], { env: copy.env, encoding: 'utf8' });
      const address = bus.stdout.split('\n')[0];
      if (bus.status !== 0 || !address) return false;
      copy.env.DBUS_SESSION_BUS_ADDRESS = address;
      return spawnSync('sh', ['-c',
        'printf test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null && gnome-keyring-daemon --start --components=secrets >/dev/null'],
      { env: copy.env }).status === 0;
    });
  });
  const [alice, bob] = useCopies(before, after, 'cloud', [
    { name: 'alice', env: { USER: 'alice' } },
    { name: 'bob', env: { USER: 'bob' } },
  ]);
  after(async () => {
    await standin?.close();
  });

  const source = path.join(alice.env.HOME, folderName);
  fs.mkdirSync(path.join(source, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(source, 'log.txt'), 'Sent through the inbox.\n');
  fs.writeFileSync(path.join(source, 'sub', 'data.bin'), crypto.randomBytes(20 * 1024));
  alice.args = [source];
  const downloads = bob.env.XDG_DOWNLOAD_DIR;

  const ids = {};
  let ticket = '';

  it('bob shows a pair code and alice adds bob with it', async () => {
    for (const copy of [alice, bob]) {
      await copy.driver.wait(() => copy.driver.executeScript(interfaceMounted), 20000, `${copy.name}: the interface did not mount`);
    }
    // Alice shares the folder she was started with, under a password.
    await waitForText(alice, folderName);
    await alice.type(await byCss(alice, '#send-password'), password);
    const start = await alice.byText('Start Protected Transfer', 20000);
    await alice.driver.wait(() => start.isEnabled(), 20000, 'alice: the start button stays disabled');
    await alice.click(start);
    await alice.driver.wait(async () => {
      const text = await alice.driver.executeScript('return document.querySelector(\'[data-testid="ticket-text"]\')?.textContent.trim() || ""');
      return text !== '';
    }, 30000, 'alice: no transfer code shown');
    // Bob takes the folder more than once (by hand, then automatically).
    await switchOn(alice, 'Multi-receive');

    await openSection(bob, 'Quill Inbox');
    await bob.clickText('Generate', 20000);
    const code = await bob.driver.wait(async () => {
      const text = await bob.driver.executeScript('return document.querySelector(\'[data-testid="pair-code"]\')?.textContent || ""');
      return /^\d{4}$/.test(text) ? text : null;
    }, 20000, 'bob: no pair code shown');
    await bob.screenshotThemes('pair-code');

    await openSection(alice, 'Quill Inbox');
    await alice.clickRole('button', 'Add contact', 20000);
    ids.alice = await deviceIdOf(alice);
    ids.bob = await deviceIdOf(bob);
    assert.notEqual(ids.alice, ids.bob);
    for (const [i, digit] of [...code].entries()) {
      await alice.type(await byCss(alice, `input[aria-label="Digit ${i + 1}"]`), digit);
    }
    await alice.clickText('Verify & Add');
    await alice.clickText('Add bob', 20000);
    await alice.screenshot('pair-added');
    // Bob hears of alice through its inbox and lists her.
    await waitForText(bob, 'alice', 30000);
    await alice.driver.wait(async () => !(await pageShows(alice, 'Verify & Add')), 20000, 'alice: the add dialog stays open');
    await bob.screenshot('pairing-connected');
    // Each device keeps its own hint key, in its own protected storage. The
    // interface writes it once the keyring has answered, which on a busy
    // machine can come after the pairing shows.
    if (keyring) {
      let keys = [];
      const stored = (k) => k.ok && typeof k.value === 'string' && k.value !== '';
      await waitFor(async () => {
        keys = await Promise.all([alice, bob].map((copy) => copy.invoke('get_secret', { name: 'hint_private_key' })));
        return keys.every(stored);
      }, 30000, 'both hint keys in protected storage').catch((error) => {
        assert.fail(`${error.message}: ${JSON.stringify(keys.map((k) => k.ok))}`);
      });
      assert.notEqual(keys[0].value, keys[1].value);
    }
  });

  it('alice sends a protected folder to bob\'s inbox, and bob sees it with its password and receives it', async () => {
    await openSection(alice, 'Send & Receive');
    await waitForText(alice, 'Send via Inbox');

    await sendViaInbox(alice, 'bob');
    // The ticket and its hint went to bob's inbox, the password only sealed.
    const sends = () => standin.state.log.filter((r) => r.path === '/api/inbox/send' && r.body?.to_device_id === ids.bob);
    const sent = (prefix) => sends().filter((r) => r.body.token.startsWith(prefix));
    await waitFor(() => sent('blob').length === 1 && sent('PWDHINT:').length === 1, 10000, 'the ticket and its hint sent to bob\'s inbox');
    // The ticket whole (the page shows it shortened).
    ticket = sent('blob')[0].body.token;
    assert.match(ticket, /::pw:/);
    assert.ok(sends().every((r) => !JSON.stringify(r.body).includes(password)), 'the password travels sealed');

    // Bob's conversation with alice shows the ticket and the opened password.
    await bob.clickText('alice', 20000);
    await waitForText(bob, 'Transfer Ticket');
    await waitForText(bob, password);
    await bob.screenshotThemes('conversation');
    await bob.clickText('Receive');
    const receive = await bob.byText('Connect & Receive', 20000);
    await bob.driver.wait(() => receive.isEnabled(), 20000, 'bob: "Connect & Receive" stays disabled');
    await bob.click(receive);
    await waitForText(bob, 'Transfer Completed Successfully', 45000);
    const received = path.join(downloads, folderName);
    await waitFor(() => fs.existsSync(received) && JSON.stringify(tree(received)) === JSON.stringify(tree(source)), 20000,
      'the folder unpacked in bob\'s Downloads').catch(() => {});
    assert.deepEqual(tree(received), tree(source));
    // Out of the way of the next receive of the same folder.
    fs.renameSync(received, path.join(bob.dir, 'first-copy'));
  });

  it('with auto-receive on, bob takes alice\'s tickets without a click and leaves an unknown sender\'s', async () => {
    const inbox = () => standin.state.inboxes.get(ids.bob) ?? [];
    const triedIds = () => bob.driver.executeScript('return localStorage.getItem("quill_auto_received_ids") || ""');
    const received = path.join(downloads, folderName);
    const arrivedWhole = () => waitFor(() => fs.existsSync(received) && JSON.stringify(tree(received)) === JSON.stringify(tree(source)),
      20000, 'the auto-received folder').catch(() => {});

    await openSection(bob, 'Settings');
    await switchOn(bob, 'Auto-receive from Inbox');
    await switchOn(bob, 'Enable Floating DropZone');
    // Back in the inbox, the listed protected ticket from alice is taken at
    // once, its password opened from the hint.
    await openSection(bob, 'Quill Inbox');
    await waitForText(bob, 'File saved', 45000);
    await bob.screenshotThemes('auto-received');
    await arrivedWhole();
    assert.deepEqual(tree(received), tree(source));
    const protectedId = inbox().find((m) => m.token.startsWith('blob')).id;
    assert.ok((await triedIds()).includes(protectedId));
    fs.renameSync(received, path.join(bob.dir, 'second-copy'));
    await bob.driver.wait(async () => !(await pageShows(bob, 'File saved')), 20000, 'bob: the toast stays');

    // A stranger's ticket is listed but never fetched; alice's next one,
    // arriving after it (and a moment before its hint), is.
    const stranger = await fetch(`http://127.0.0.1:${CLOUD_PORT}/api/inbox/send`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ to_device_id: ids.bob, sender_name: 'mallory', sender_id: crypto.randomUUID(), token: ticket }),
    });
    assert.equal(stranger.status, 200);
    const strangerId = inbox().at(-1).id;
    await bob.clickText('mallory', 20000);
    await waitForText(bob, 'Password Protected');
    await sendViaInbox(alice, 'bob');
    const secondId = inbox().findLast((m) => m.senderId === ids.alice && m.token.startsWith('blob')).id;
    assert.notEqual(secondId, protectedId);
    await waitForText(bob, 'File saved', 45000);
    await arrivedWhole();
    assert.deepEqual(tree(received), tree(source));
    assert.deepEqual(fs.readdirSync(downloads).filter((n) => !n.startsWith('.')), [folderName]);
    const tried = await triedIds();
    assert.ok(tried.includes(secondId), tried);
    assert.ok(!tried.includes(strangerId), tried);
  });

  it('bob\'s drop zone sends its share to alice\'s inbox', async () => {
    const windows = await bob.windowsByPath();
    assert.ok(windows['/dropzone'], 'bob has a drop zone window');
    const main = await bob.driver.getWindowHandle();
    await bob.driver.switchTo().window(windows['/dropzone']);
    try {
      const file = path.join(bob.env.HOME, 'postcard.txt');
      fs.writeFileSync(file, 'From the drop zone.\n');
      // The shell's drop event, as a drag of the file onto the window gives it.
      await bob.driver.executeScript(`window.dispatchEvent(new CustomEvent('quill:native-event', {detail: {
        event: 'quill://drag-drop', payload: {type: 'drop', paths: [arguments[0]], position: {x: 0, y: 0}}}}))`, file);
      await waitForText(bob, 'Ready to receive', 20000);
      await jsClick(bob, await byCss(bob, '[title="Select contact to send via Inbox"]'));
      const send = await bob.driver.wait(until.elementLocated(By.xpath('//li[.//*[normalize-space(.)="alice"]]//button')), 10000,
        'bob: alice is not in the drop zone\'s list');
      await bob.screenshotThemes('dropzone-contacts');
      await jsClick(bob, send);
      // The ticket (its proof, a hint, follows it: the two devices are paired).
      const toAlice = () => (standin.state.inboxes.get(ids.alice) ?? []).filter((m) => m.senderName === 'QuillFerry' && m.token.startsWith('blob'));
      await waitFor(() => toAlice().length === 1, 10000, 'the drop zone\'s ticket in alice\'s inbox');
      assert.equal(toAlice()[0].senderId, ids.bob);
      assert.ok(toAlice()[0].token.startsWith('blob'));
      await waitForText(bob, 'Ready to receive');
      await jsClick(bob, await byCss(bob, '[title="Stop & Close"]'));
    } finally {
      await bob.driver.switchTo().window(main);
    }
  });

  it('an account is created, signed into, renamed and deleted through the account page', async () => {
    const email = 'ana@example.test';
    const secret = 'correct horse 9';
    await alice.clickText('Sign in / Create account', 10000);
    await alice.clickText('Create Account', 20000);
    await alice.type(await byCss(alice, 'input[placeholder="Enter username"]'), 'ana');
    await alice.type(await byCss(alice, 'input[placeholder="Enter your email"]'), email);
    await alice.type(await byCss(alice, 'input[placeholder="Enter your password"]'), secret);
    await alice.clickText('Continue');
    await waitFor(() => standin.state.otps.has(email), 10000, 'a verification code');
    await alice.type(await byCss(alice, 'input[placeholder="123456"]'), standin.state.otps.get(email));
    await alice.clickText('Verify & Create Account');
    await waitForText(alice, '@ana');
    await alice.clickText('Sign Out');

    await alice.type(await byCss(alice, 'input[placeholder="Enter your email or username"]', 20000), 'ana');
    await alice.type(await byCss(alice, 'input[placeholder="Enter your password"]'), secret);
    const submit = await alice.driver.findElement(By.xpath('(//button[normalize-space(.)="Sign In"])[last()]'));
    await alice.click(submit);
    await waitForText(alice, '@ana');
    // With a Secret Service the token is kept there; without one, in memory
    // only, and the page says so.
    assert.equal(await pageShows(alice, 'No protected storage is available on this system'), !keyring);
    // Either way the token is written nowhere in the clear.
    const tokens = [...standin.state.tokens.keys()];
    assert.ok(tokens.length > 0);
    const stored = [await alice.driver.executeScript('return JSON.stringify(Object.entries(localStorage))'),
      ...settingsFiles(alice.env.HOME).map((file) => fs.readFileSync(file, 'utf8'))];
    assert.ok(tokens.every((token) => stored.every((text) => !text.includes(token))), 'a token stored in the clear');
    await alice.screenshotThemes('account');

    // An invitation from an account that chose another person's name leads
    // with the user name the service confirms; the chosen name is its own word.
    const call = (method, route, body, token) => fetch(`http://127.0.0.1:${CLOUD_PORT}${route}`, {
      method, headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) }, body: JSON.stringify(body),
    }).then((answer) => answer.json());
    const malloryDevice = crypto.randomUUID();
    await call('POST', '/api/auth/send-register-otp', { username: 'mallory', email: 'm@example.test' });
    const mallory = await call('POST', '/api/auth/register', {
      username: 'mallory', email: 'm@example.test', password: 'pw-mallory-1', device_id: malloryDevice, otp: standin.state.otps.get('m@example.test'), fcm_token: null,
    });
    await call('PATCH', '/api/auth/profile', { displayName: 'bob' }, mallory.token);
    await call('POST', '/api/inbox/send', { receiver_id: ids.alice, sender_name: 'bob', sender_id: malloryDevice, token: `INVITE:mallory:${mallory.user.uid}`, file_size: 0 });
    await alice.clickText('Invited');
    await waitForText(alice, 'Wants to connect · their chosen name: bob');
    assert.ok(await pageShows(alice, '@mallory'));
    await alice.screenshotThemes('verified-invite');
    await alice.clickText('Profile');

    await alice.clickRole('button', 'Edit name');
    const name = await byCss(alice, 'input[maxlength="32"]');
    await name.clear();
    await alice.type(name, 'Ana Ferry');
    await alice.clickRole('button', 'Save');
    await waitForText(alice, 'Ana Ferry');
    assert.equal([...standin.state.accounts.values()].find((a) => a.username === 'ana')?.displayName, 'Ana Ferry');

    await alice.clickText('Delete Account');
    await alice.type(await byCss(alice, 'input[placeholder="Type \'delete\'"]'), 'delete');
    await alice.type(await byCss(alice, 'input[type="password"][placeholder="Enter your password"]'), secret);
    await alice.clickText('Confirm Delete');
    await waitForText(alice, 'Email or Username');
    assert.equal([...standin.state.accounts.values()].some((a) => a.username === 'ana'), false);
    screenshotScreen('cloud', 'screen-at-end');
  });

  it('a stranger who knows the device ids gets nothing on trust: no ticket fetched, no pairing, no false name', async () => {
    const post = (body) => fetch(`http://127.0.0.1:${CLOUD_PORT}/api/inbox/send`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const inbox = () => standin.state.inboxes.get(ids.bob) ?? [];
    const triedIds = () => bob.driver.executeScript('return localStorage.getItem("quill_auto_received_ids") || ""');
    const received = path.join(downloads, folderName);
    fs.renameSync(received, path.join(bob.dir, 'third-copy'));
    await openSection(bob, 'Quill Inbox');

    // Mallory writes alice's id and name on a ticket, with a hint she sealed
    // herself: it is listed in alice's conversation as unverified, and not fetched.
    const forged = await post({ to_device_id: ids.bob, sender_name: 'alice', sender_id: ids.alice, token: ticket });
    assert.equal(forged.status, 200);
    const forgedId = inbox().at(-1).id;
    const hint = `PWDHINT:${forgedId}:${crypto.randomBytes(64).toString('base64')}`;
    assert.equal((await post({ to_device_id: ids.bob, sender_name: 'alice', sender_id: ids.alice, token: hint })).status, 200);
    await bob.clickText('alice', 20000);
    await waitForText(bob, 'Unverified sender');
    // Alice's own next ticket, proven, is fetched; Mallory's never was.
    await openSection(alice, 'Send & Receive');
    await waitForText(alice, 'Send via Inbox');
    await sendViaInbox(alice, 'bob');
    const genuineId = inbox().findLast((m) => m.senderId === ids.alice && m.token.startsWith('blob') && m.id !== forgedId).id;
    await waitForText(bob, 'File saved', 45000);
    const tried = await triedIds();
    assert.ok(tried.includes(genuineId), tried);
    assert.ok(!tried.includes(forgedId), tried);
    await bob.screenshot('unverified-ticket');

    // While bob shows a code, a stranger who knows bob's id sends a note: any
    // group element is one (here the group's base point), made with whatever
    // code it guessed. Bob answers that one note; the stranger cannot confirm
    // it, and its made-up confirmation ends the code: no second guess.
    await bob.clickText('Generate', 20000);
    await bob.driver.wait(async () => {
      const text = await bob.driver.executeScript('return document.querySelector(\'[data-testid="pair-code"]\')?.textContent || ""');
      return /^\d{4}$/.test(text);
    }, 20000, 'bob: no pair code shown');
    const mallory = crypto.randomUUID();
    const share = Buffer.from('e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76', 'hex').toString('base64url');
    assert.equal((await post({ to_device_id: ids.bob, sender_name: 'mallory', sender_id: mallory, token: `__PAIR__:${share}:` })).status, 200);
    await waitFor(() => (standin.state.inboxes.get(mallory) ?? []).some((m) => m.token.startsWith('__PAIR_ACK__:')), 20000, 'bob answers the note');
    const madeUp = `__PAIR_CONFIRM__:${crypto.randomBytes(32).toString('base64url')}`;
    assert.equal((await post({ to_device_id: ids.bob, sender_name: 'mallory', sender_id: mallory, token: madeUp })).status, 200);
    await waitForText(bob, 'This code was used. Generate a new one.');
    await bob.screenshotThemes('pair-code-used');
    const contacts = JSON.parse(await bob.driver.executeScript('return localStorage.getItem("quill_contacts") || "[]"'));
    assert.ok(!contacts.some((c) => c.deviceId === mallory), JSON.stringify(contacts));
    assert.ok(!(await pageShows(bob, 'Connected!')));
    // A note under alice's id, alice being a contact, is refused by name.
    await bob.clickText('New Code', 20000);
    await bob.driver.wait(async () => {
      const text = await bob.driver.executeScript('return document.querySelector(\'[data-testid="pair-code"]\')?.textContent || ""');
      return /^\d{4}$/.test(text);
    }, 20000, 'bob: no new pair code shown');
    assert.equal((await post({ to_device_id: ids.bob, sender_name: 'alice', sender_id: ids.alice, token: `__PAIR__:${share}:` })).status, 200);
    await waitForText(bob, 'alice is already a contact. Remove it to pair again.');
    await bob.screenshotThemes('pair-known-contact');
    await bob.clickText('Cancel', 10000);

    // An invitation whose sender writes a false name shows only what the
    // service confirms: bob is signed out, so nothing is confirmed.
    const invite = { receiver_id: ids.bob, sender_name: 'Your Bank', sender_id: mallory, token: `INVITE:frank:${crypto.randomUUID()}`, file_size: 0 };
    assert.equal((await post(invite)).status, 200);
    await waitForText(bob, 'Claims to be @frank', 30000);
    assert.ok(await pageShows(bob, 'Unverified invitation'));
    assert.ok(!(await pageShows(bob, 'Your Bank')));
    await bob.screenshot('unverified-invite');

    // A service that takes the connection and never answers: the sign-in
    // leaves "Wait…" with the time-out's text.
    standin.hang('*');
    try {
      await alice.clickText('Sign in / Create account', 10000).catch(() => {});
      await alice.type(await byCss(alice, 'input[placeholder="Enter your email or username"]', 20000), 'nobody');
      await alice.type(await byCss(alice, 'input[placeholder="Enter your password"]'), 'pw');
      await alice.click(await alice.driver.findElement(By.xpath('(//button[normalize-space(.)="Sign In"])[last()]')));
      await waitForText(alice, 'The cloud service did not answer in time', 30000);
      assert.ok(!(await pageShows(alice, 'Wait…')));
    } finally {
      standin.answerAgain();
    }
  });
});
