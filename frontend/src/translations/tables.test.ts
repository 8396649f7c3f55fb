import { describe, expect, it } from 'vitest';

// Every language table of the interface, keyed by its file path.
const modules = import.meta.glob('./*/common.json', { eager: true }) as Record<
  string,
  { default: unknown }
>;

const tables: Record<string, unknown> = {};
for (const [path, mod] of Object.entries(modules)) {
  const code = path.split('/')[1] ?? path;
  tables[code] = mod.default;
}

const LANGUAGES = [
  'ar', 'bn', 'cs', 'de', 'en', 'es', 'fa', 'fr', 'hi', 'hu', 'it', 'ja',
  'ko', 'no', 'pl', 'pt-BR', 'ru', 'sr', 'th', 'tr', 'uk', 'uz-Latn', 'zh-CN', 'zh-TW',
];

// The keys of the English table, by group.
const group = (prefix: string, names: string[]) => names.map((n) => `${prefix}.${n}`);
const SENDER_CORE = [
  ...group('sender', [
    'title', 'subtitle', 'stoppingTransmission', 'startSharing', 'startingShare',
    'stopSharing', 'shareThisTicket', 'sendThisTicket', 'keepAppOpen', 'fileLabel',
    'listeningForConnection', 'sharingInProgress', 'transferCompleted',
    'filesBeingTransmitted', 'preparingForTransport', 'pleaseWaitProcessing',
    'dropFilesHere', 'dragAndDrop', 'orBrowse', 'fileSelected', 'folderSelected',
    'itemSelected', 'browseFile', 'browseFolder', 'copyToClipboard',
  ]),
  ...group('sender.broadcastMode', [
    'index', 'on.label', 'on.description', 'off.label', 'off.description',
  ]),
];
const RECEIVER = group('receiver', [
  'title', 'subtitle', 'saveToFolder', 'noFolderSelected', 'pasteTicket',
  'ticketPlaceholder', 'howToReceive', 'instruction1', 'instruction2', 'instruction3',
  'instruction4', 'instruction5', 'keepAppOpen', 'connectingToSender',
  'downloadingInProgress', 'downloadCompleted', 'stopReceiving', 'download',
]);
const TRANSFER = group('transfer', [
  'progress', 'speed', 'eta', 'timeRemaining', 'calculating', 'complete', 'stopped',
  'newTransfer', 'done', 'open', 'wasStopped', 'successMessage', 'file', 'folder',
  'fileName', 'fileSize', 'folderSize', 'downloadPath', 'duration', 'avgSpeed',
]);
const ERRORS = group('errors', [
  'sharingFailed', 'sharingFailedDesc', 'stopSharingFailed', 'stopSharingFailedDesc',
  'copyFailed', 'copyFailedDesc', 'folderDialogFailed', 'folderDialogFailedDesc',
  'fileDialogFailed', 'fileDialogFailedDesc', 'receiveFailed', 'receiveFailedDesc',
  'openFolderFailed', 'openFolderFailedDesc',
]);
const SETTINGS = group('settings', [
  'title',
  'navItems.appearance', 'navItems.general', 'navItems.network', 'navItems.notification',
  'theme.description', 'theme.title', 'theme.light', 'theme.dark', 'theme.auto',
  'language.title', 'language.description', 'language.noResults',
  'general.title',
  'general.autoCheckUpdates.label', 'general.autoCheckUpdates.description',
  'general.systembar.title',
  'general.systembar.minimizeToTray.label', 'general.systembar.minimizeToTray.description',
  'general.systembar.showProgressOnIcon.label',
  'general.systembar.showProgressOnIcon.description',
  'general.systembar.runOnSystemStartup.label',
  'general.systembar.runOnSystemStartup.description',
  'general.systembar.contextMenu.label', 'general.systembar.contextMenu.description',
]);
const UPDATER = group('updater', [
  'newUpdateTitle', 'newVersionAvailable', 'newVersionAvailableInline', 'updateNow',
  'later', 'checkForUpdates', 'noUpdatesTitle', 'noUpdatesDescription', 'checkFailed',
  'checkFailedDesc', 'installFailed', 'installFailedDesc',
]);
const NOT_FOUND = group('notFound', ['title', 'subtitle', 'goBack', 'goHome']);

const CORE = [
  'appTitle', 'send', 'receive', 'ok', 'loading', 'browse', 'donate',
  ...SENDER_CORE, ...RECEIVER, ...TRANSFER, ...ERRORS,
];
const ALL = [
  'appTitle', 'send', 'comingSoon', 'receive', 'ok', 'undo', 'cancel', 'confirm',
  'loading', 'browse', 'donate', 'privacyPolicy', 'license',
  ...NOT_FOUND, ...SENDER_CORE, 'sender.description', ...RECEIVER, ...TRANSFER,
  ...ERRORS, ...SETTINGS, ...UPDATER,
];

const without = (keys: string[], dropped: string[]) => keys.filter((k) => !dropped.includes(k));

// Which keys each language's table holds; the rest are looked up in English.
const COVERAGE: Record<string, string[]> = Object.fromEntries(
  LANGUAGES.map((code) => [code, CORE]),
);
COVERAGE.en = ALL;
COVERAGE.hu = [...CORE, 'undo', 'cancel', 'confirm'];
COVERAGE['zh-CN'] = [...CORE, 'sender.description'];
COVERAGE['uz-Latn'] = without(ALL, [
  'sender.description',
  'settings.theme.description',
  'settings.general.systembar.contextMenu.label',
  'settings.general.systembar.contextMenu.description',
]);

type Problem = string;

// Flattens a table into dotted paths; anything that is not an object of
// objects and non-empty texts is reported.
function flatten(node: unknown, prefix: string, out: Map<string, string>, problems: Problem[]) {
  if (node === null || typeof node !== 'object' || Array.isArray(node)) {
    problems.push(`${prefix || '(root)'} is not an object`);
    return;
  }
  const entries = Object.entries(node as Record<string, unknown>);
  if (entries.length === 0) problems.push(`${prefix || '(root)'} is an empty group`);
  for (const [name, value] of entries) {
    const path = prefix ? `${prefix}.${name}` : name;
    if (name === '' || name.includes('.')) problems.push(`${path}: bad key name`);
    if (typeof value === 'string') {
      if (value.trim() === '') problems.push(`${path} is empty`);
      out.set(path, value);
    } else {
      flatten(value, path, out, problems);
    }
  }
}

function leaves(code: string): Map<string, string> {
  const out = new Map<string, string>();
  const problems: Problem[] = [];
  flatten(tables[code], '', out, problems);
  expect(problems).toEqual([]);
  return out;
}

const placeholders = (text: string) =>
  [...text.matchAll(/\{\{([A-Za-z0-9_]+)\}\}/g)].map((m) => m[1]).sort();

describe('translation tables', () => {
  it('exist for exactly the supported languages', () => {
    expect(Object.keys(tables).sort()).toEqual([...LANGUAGES].sort());
  });

  it('English holds exactly the documented keys', () => {
    expect([...leaves('en').keys()].sort()).toEqual([...ALL].sort());
  });

  it.each(LANGUAGES)('%s is a tree of groups and non-empty texts', (code) => {
    leaves(code);
  });

  it.each(LANGUAGES)('%s holds the keys its language covers and none English lacks', (code) => {
    const keys = [...leaves(code).keys()];
    const english = new Set(leaves('en').keys());
    expect(keys.filter((k) => !english.has(k))).toEqual([]);
    expect(keys.sort()).toEqual([...(COVERAGE[code] ?? [])].sort());
  });

  it.each(LANGUAGES)('%s keeps the placeholders of every English text', (code) => {
    const english = leaves('en');
    const mismatched: string[] = [];
    for (const [key, text] of leaves(code)) {
      const want = placeholders(english.get(key) ?? '');
      if (JSON.stringify(placeholders(text)) !== JSON.stringify(want)) mismatched.push(key);
    }
    expect(mismatched).toEqual([]);
  });

  it.each(LANGUAGES)('%s keeps the product name', (code) => {
    const table = leaves(code);
    expect(table.get('appTitle')).toBe('QuillFerry');
    const lost: string[] = [];
    for (const [key, text] of leaves('en')) {
      if (text.includes('QuillFerry') && table.has(key) && !table.get(key)!.includes('QuillFerry')) {
        lost.push(key);
      }
    }
    expect(lost).toEqual([]);
  });

  it.each([
    ['ok', 'OK'],
    ['cancel', 'Cancel'],
    ['sender.stopSharing', 'Stop Transfer'],
    ['receiver.downloadCompleted', 'Download complete'],
    ['transfer.eta', 'ETA'],
    ['errors.sharingFailed', 'Transfer Setup Failed'],
    ['errors.sharingFailedDesc', 'Could not start the transfer'],
    ['errors.stopSharingFailed', 'Could Not Stop'],
    ['errors.stopSharingFailedDesc', 'Failed to stop the transfer'],
    ['errors.copyFailed', 'Copy Failed'],
    ['errors.copyFailedDesc', 'Could not copy the transfer code'],
    ['errors.folderDialogFailed', 'Folder Selection Failed'],
    ['errors.folderDialogFailedDesc', 'Could not open the folder picker'],
    ['errors.fileDialogFailed', 'File Selection Failed'],
    ['errors.fileDialogFailedDesc', 'Could not open the file picker'],
    ['settings.theme.title', 'Appearance'],
    ['settings.theme.description', 'Personalize how QuillFerry looks'],
    ['notFound.title', 'Page Not Found'],
    ['notFound.subtitle', "This page doesn't exist or has been moved."],
    ['notFound.goBack', 'Go Back'],
    ['notFound.goHome', 'Home'],
    ['appTitle', 'QuillFerry'],
    ['updater.newVersionAvailable', 'Version {{version}} is ready to install.'],
    ['updater.newVersionAvailableInline', 'A new version is available — {{version}}'],
    ['settings.general.systembar.contextMenu.label', 'File manager context menu'],
    [
      'settings.general.systembar.contextMenu.description',
      "Add 'Send with QuillFerry' to the right-click menu in your file manager",
    ],
    ['settings.general.systembar.showProgressOnIcon.label', 'Show live transfer progress on app icon'],
    [
      'settings.general.systembar.showProgressOnIcon.description',
      'Show live transfer progress on app icon',
    ],
  ])('English %s reads %j', (key, text) => {
    expect(leaves('en').get(key)).toBe(text);
  });

  it('English uses placeholders only in the update offers', () => {
    const withPlaceholders = [...leaves('en')]
      .filter(([, text]) => text.includes('{{'))
      .map(([key]) => key)
      .sort();
    expect(withPlaceholders).toEqual([
      'updater.newVersionAvailable',
      'updater.newVersionAvailableInline',
    ]);
  });
});
