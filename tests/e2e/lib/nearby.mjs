// Steps the flows between copies on the Nearby pages share: two copies on a
// network of their own, a device name set before start, the file chooser's
// answers, clicks on sheets and dialogs that slide, the sections of the main
// window, a device's row, and screenshots in both themes.
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { useCopies, waitFor } from './harness.mjs';
import { makeLan } from './lan.mjs';

const interfaceMounted = 'return document.getElementById("root")?.childElementCount > 0';

// The copy's device name, as the settings page would have stored it.
export function presetDeviceName(copy, name) {
  const dir = path.join(copy.env.XDG_DATA_HOME, 'com.quillferry.desktop');
  fs.mkdirSync(dir, { recursive: true });
  const record = JSON.stringify({ state: { deviceName: name }, version: 0 });
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ app_settings: record }));
}

// Alice and Bob on a small network of their own (one network namespace each,
// joined by a bridge), with the device names of `names` preset. `lan()` is
// the network once the copies are up.
export function useCopiesOnLan(before, after, group, names) {
  let lan = null;
  before(() => {
    lan = makeLan(2);
    for (const [copy, host] of [[alice, lan.hosts[0]], [bob, lan.hosts[1]]]) {
      copy.launcher = host.launcher;
      copy.driverHost = host.address;
    }
  });
  const [alice, bob] = useCopies(before, after, group, [{ name: 'alice' }, { name: 'bob' }]);
  after(() => lan?.remove());
  presetDeviceName(alice, names.alice);
  presetDeviceName(bob, names.bob);
  return { alice, bob, lan: () => lan };
}

// The copy's file chooser answers `paths` once, from the automation-only
// queue (WebDriver cannot reach the chooser's own GTK window). Answers the
// queue's file, which is empty once the chooser has read it.
export function answerChooser(copy, paths) {
  const answers = path.join(copy.dir, 'dialog-answers');
  fs.writeFileSync(answers, `${JSON.stringify(paths)}\n`);
  copy.env.QUILLFERRY_AUTOMATION_DIALOG_ANSWERS = answers;
  return answers;
}

// Presses `button`, which opens the copy's file chooser, until `shown` is on
// screen. A click that still went astray never opened the chooser: its
// answer in `answers` is then still unread, and the button is pressed again.
export async function pickWithChooser(copy, answers, button, shown) {
  for (let attempt = 1; ; attempt++) {
    await press(copy, () => copy.byText(button), `"${button}"`);
    try {
      await copy.byText(shown, 10000);
      return;
    } catch (error) {
      if (attempt >= 3 || fs.readFileSync(answers, 'utf8') === '') throw error;
    }
  }
}

// The row of the device named `name` on the copy's Nearby page, or null.
export function deviceRow(copy, name) {
  return copy.driver.executeScript(`
    return [...document.querySelectorAll('ul button')].find((b) => b.innerText.includes(arguments[0])) || null`,
  name);
}

// Switches the colour theme the way another window's change arrives.
async function setTheme(copy, theme) {
  await copy.driver.executeScript(`
    const value = JSON.stringify({state: {activeTheme: arguments[0]}, version: 0});
    localStorage.setItem('active-theme', value);
    window.dispatchEvent(new StorageEvent('storage', {key: 'active-theme', newValue: value, storageArea: localStorage}));`,
  theme);
  await copy.driver.wait(() => copy.driver.executeScript(
    'return document.documentElement.classList.contains("dark") === (arguments[0] === "dark")', theme),
  5000, `${copy.name}: the ${theme} theme did not apply`);
  // Colours change over a short transition; let it end before a screenshot.
  await sleep(400);
}

export async function screenshotBothThemes(copy, name) {
  for (const theme of ['light', 'dark']) {
    await setTheme(copy, theme);
    await copy.screenshot(`${name}-${theme}`);
  }
  await setTheme(copy, 'light');
}

// Whether an element stays where it is from one frame to the next.
async function standsStill(copy, element) {
  return copy.driver.executeAsyncScript(`
    const [element, done] = arguments;
    const box = () => JSON.stringify(element.getBoundingClientRect());
    const first = box();
    requestAnimationFrame(() => requestAnimationFrame(() => done(box() === first)));`, element);
}

// Clicks what `find` answers once it can be clicked: sheets and dialogs slide
// in and out, and WebDriver refuses a click on an element that is covered
// meanwhile. A click on an element that is still moving can land beside it,
// so the element must also stand still.
export async function press(copy, find, what) {
  const retry = new Set(['ElementNotInteractableError', 'ElementClickInterceptedError', 'StaleElementReferenceError']);
  let last = null;
  try {
    await waitFor(async () => {
      try {
        const element = await find();
        if (!(await standsStill(copy, element))) return false;
        await copy.click(element);
        return true;
      } catch (error) {
        if (!retry.has(error.name)) throw error;
        last = error;
        return false;
      }
    }, 20000, `${copy.name}: ${what} to take a click`);
  } catch (error) {
    await copy.screenshot(`no-click-${what.replace(/\W+/g, '-')}`).catch(() => {});
    error.message += ` (last refusal: ${last?.name} ${last?.message ?? ''})`;
    throw error;
  }
}

export async function openSection(copy, label) {
  const { driver } = copy;
  await driver.wait(() => driver.executeScript(interfaceMounted), 20000, `${copy.name}: the interface did not mount`);
  await press(copy, () => copy.byText(label, 10000), `the section "${label}"`);
}
