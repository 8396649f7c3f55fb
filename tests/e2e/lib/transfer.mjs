// Steps the transfer flows share: a share started on the Send page, a ticket
// entered on the Receive page, and what the two windows show along the way.
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until, waitFor } from './harness.mjs';

const interfaceMounted = 'return document.getElementById("root")?.childElementCount > 0';

// Every file under `root` by its relative path, with its bytes.
export function tree(root) {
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

// A byte count as the interface writes it: `decimals` from 10 of a unit on
// (none in previews, one on the completion screen), one decimal below.
export function sizeText(bytes, decimals = 0) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  if (bytes <= 0) return '0 B';
  const exponent = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), units.length - 1);
  const number = bytes / 1024 ** exponent;
  return `${number.toFixed(number < 10 && exponent > 0 ? 1 : decimals)} ${units[exponent]}`;
}

export async function pageShows(copy, text) {
  return copy.driver.executeScript('return document.body.innerText.includes(arguments[0])', text);
}

export async function waitForText(copy, text, timeout, what = `"${text}"`) {
  await copy.driver.wait(() => pageShows(copy, text), timeout, `${copy.name}: no ${what} on screen`);
}

export async function waitForInterface(copy) {
  await copy.driver.wait(() => copy.driver.executeScript(interfaceMounted), 30000,
    `${copy.name}: the interface did not mount`);
}

// The transfer code the Send page shows, once it shows one.
export async function shownTicket(copy, timeout = 90000) {
  return copy.driver.wait(async () => {
    const text = await copy.driver.executeScript(
      'return document.querySelector(\'[data-testid="ticket-text"]\')?.textContent.trim() || ""');
    return text !== '' ? text : null;
  }, timeout, `${copy.name}: no transfer code shown`);
}

// Starts the share of what the Send page has selected (named `name` there),
// protected by `password` when one is given; answers the transfer code.
export async function startShare(copy, name, { password = '' } = {}) {
  const { driver } = copy;
  await waitForInterface(copy);
  await waitForText(copy, name, 30000, `selection "${name}" on the Send page`);
  if (password !== '') {
    const field = await driver.wait(until.elementLocated(By.css('input[placeholder="Leave blank for no password"]')),
      10000, `${copy.name}: no password field on the Send page`);
    await copy.type(field, password);
    await waitForText(copy, 'Receiver will be asked for this password before connecting', 10000);
  }
  const start = await copy.byText(password !== '' ? 'Start Protected Transfer' : 'Start Secure Transfer', 20000);
  await driver.wait(() => start.isEnabled(), 20000, `${copy.name}: the start button stays disabled`);
  await copy.click(start);
  return shownTicket(copy);
}

export async function ticketField(copy) {
  return copy.driver.wait(until.elementLocated(By.css('textarea[placeholder="Paste transfer code here..."]')),
    20000, `${copy.name}: no field for the transfer code`);
}

// Opens the Receive page and puts `ticket` in its field, in place of any text there.
export async function enterTicket(copy, ticket) {
  await waitForInterface(copy);
  const onReceivePage = await copy.driver.executeScript(
    'return document.querySelector(\'textarea[placeholder="Paste transfer code here..."]\') !== null');
  if (!onReceivePage) await copy.click(await copy.byRole('tab', 'Receive', 20000));
  const field = await ticketField(copy);
  await field.sendKeys(Key.CONTROL, 'a');
  await field.sendKeys(Key.BACK_SPACE);
  await copy.type(field, ticket);
}

// The preview card's title and the line under it, once it shows.
export async function waitForPreview(copy, timeout = 30000) {
  return copy.driver.wait(() => copy.driver.executeScript(`
    const card = document.querySelector('[data-testid="ticket-preview"]');
    if (!card) return null;
    const title = card.querySelector('.font-semibold[title]');
    return title ? { title: title.textContent, detail: title.nextElementSibling?.textContent ?? '' } : null;`),
  timeout, `${copy.name}: no preview of the ticket`);
}

export async function hasPreview(copy) {
  return copy.driver.executeScript('return document.querySelector(\'[data-testid="ticket-preview"]\') !== null');
}

export async function pressReceive(copy, label = 'Connect & Receive') {
  const button = await copy.byText(label, 10000);
  await copy.driver.wait(() => button.isEnabled(), 10000, `${copy.name}: "${label}" stays disabled`);
  await copy.click(button);
}

// The completion screen's rows, label to value, in their order on screen.
export async function completionRows(copy) {
  // As pairs: the driver does not keep the order of an object's keys.
  return new Map(await copy.driver.executeScript(`
    return [...document.querySelectorAll('dl > div')].map((row) =>
      [row.querySelector('dt').textContent, row.querySelector('dd').textContent]);`));
}

// The open message dialog's title and text, once one is open.
export async function waitForDialog(copy, timeout) {
  return copy.driver.wait(() => copy.driver.executeScript(`
    const dialog = document.querySelector('[role="alertdialog"]');
    if (!dialog) return null;
    return { title: dialog.querySelector('h2')?.textContent ?? '', text: dialog.querySelector('p')?.textContent ?? '' };`),
  timeout, `${copy.name}: no message dialog`);
}

// Waits until `name` sits unpacked in `downloads`, identical to `source`, and
// no archive is left beside it.
export async function waitForReceivedTree(downloads, name, source, timeout = 30000) {
  const received = path.join(downloads, name);
  const expected = JSON.stringify(tree(source));
  await waitFor(() => fs.existsSync(received)
    && !fs.readdirSync(downloads).some((entry) => entry.startsWith('.quillferry-'))
    && JSON.stringify(tree(received)) === expected, timeout, `${name} unpacked in ${downloads}`).catch(() => {});
  return received;
}

// The folder archive the sender packed into its temporary folder for `name`.
export function packedArchive(tmpdir, name) {
  const prefix = `.quillferry-compressed-${name.replace(/[ /\\]/g, '_')}_`;
  const found = fs.readdirSync(tmpdir).find((entry) => entry.startsWith(prefix) && entry.endsWith('.tar.zst'));
  return found ? path.join(tmpdir, found) : null;
}
