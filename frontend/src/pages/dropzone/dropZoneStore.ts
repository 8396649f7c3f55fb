import { createStore, type StoreApi } from "zustand/vanilla";
import { onNativeEvent, readShareEvent } from "../../lib/commands";
import { progressPercentage } from "../../lib/progress";
import { openDialog } from "../../lib/shell/dialog";
import { applyDragDrop, onDragDropEvent, type DragDropEvent } from "../../lib/shell/dragDrop";
import { currentWindow } from "../../lib/shell/window";
import { createOwnShare, NO_OWN_SHARE, shareLabel, type OwnShare, type OwnShareView } from "../../flows/windowShare";

/** Shares started here carry this name instead of the user's device name. */
export const DROPZONE_DEVICE_NAME = "DropZone";
export const CONTACTS_KEY = "quill_contacts";
export const CONTACTS_REFRESH_MS = 3000;
/** A failed drop is shown on the circle this long. */
export const DROP_ERROR_MS = 4000;

/** A saved contact whose inbox can receive a ticket. */
export interface InboxContact {
  deviceId: string;
  deviceName: string;
  /** How it came: "pairing" and "invite" the user chose; any other only wrote to this inbox (unverified). */
  origin?: "pairing" | "invite" | "message";
}

export interface DropZoneProgress {
  percentage: number;
  bytesTransferred: number;
  totalBytes: number;
}

export interface WindowSize {
  width: number;
  height: number;
}

export const CIRCLE_SIZE: WindowSize = { width: 80, height: 80 };
export const BAR_SIZE: WindowSize = { width: 480, height: 68 };
export const BAR_WITH_CONTACTS_SIZE: WindowSize = { width: 480, height: 200 };

export interface DropZoneState extends OwnShareView {
  dragOver: boolean;
  shareLabel: string | null;
  sending: boolean;
  sent: boolean;
  progress: DropZoneProgress | null;
  contacts: InboxContact[];
  contactListOpen: boolean;
  /** Contacts this share's ticket went to through the inbox. */
  sentTo: string[];

  handleDragDrop(event: DragDropEvent): void;
  sharePaths(paths: readonly string[]): Promise<void>;
  pickFiles(): Promise<void>;
  copyTicket(): Promise<void>;
  toggleContactList(): void;
  /** The ticket reached this contact's inbox. */
  markSentTo(deviceId: string): void;
  /** The close button: folds the contact list, or else stops this window's share. */
  closeOrStop(): Promise<void>;
  readContacts(): void;
  transferStarted(payload: unknown): void;
  transferProgress(payload: unknown): void;
  transferCompleted(payload: unknown): void;
  transferFailed(payload: unknown): void;
}

export type DropZoneStore = StoreApi<DropZoneState> & { dispose(): void };

/** The window's size for what it shows. */
export function windowSizeFor(state: Pick<DropZoneState, "ticket" | "contactListOpen">): WindowSize {
  if (state.ticket === null) return CIRCLE_SIZE;
  return state.contactListOpen ? BAR_WITH_CONTACTS_SIZE : BAR_SIZE;
}

/** The saved contacts; anything but a list reads as none. */
export function readStoredContacts(storage: Storage = localStorage): InboxContact[] {
  try {
    const value: unknown = JSON.parse(storage.getItem(CONTACTS_KEY) ?? "null");
    return Array.isArray(value) ? (value as InboxContact[]) : [];
  } catch {
    return [];
  }
}

/** A progress event's "done:total[:speed]"; null when it carries fewer than two parts. */
export function readDropZoneProgress(payload: string): DropZoneProgress | null {
  const [doneText, totalText] = payload.split(":");
  if (doneText === undefined || totalText === undefined) return null;
  const done = parseInt(doneText, 10);
  const total = parseInt(totalText, 10);
  return { percentage: total > 0 ? progressPercentage(done, total) : 0, bytesTransferred: done, totalBytes: total };
}

const NO_TRANSFER = { sending: false, sent: false, progress: null } as const;

export function createDropZoneStore(): DropZoneStore {
  const share: OwnShare = createOwnShare({
    deviceName: () => DROPZONE_DEVICE_NAME,
    update: (patch) => store.setState(patch),
    errorMs: DROP_ERROR_MS,
    onStarted: (_ticket, paths) => store.setState({ shareLabel: shareLabel(paths), ...NO_TRANSFER, sentTo: [] }),
    onCleared: () => store.setState({ shareLabel: null, ...NO_TRANSFER, sentTo: [], contactListOpen: false }),
  });
  const store = createStore<DropZoneState>()((set, get) => {
    // Progress names no share: while this window holds none it is another
    // window's, and this one has nothing to show of it.
    const whileOwnShare = (patch: Partial<DropZoneState>) => {
      if (get().ticket !== null) set(patch);
    };
    // A share's start, completion and failure name it: only this window's count.
    const ifOwnShare = (payload: unknown, patch: Partial<DropZoneState>) => {
      if (get().ticket !== null && readShareEvent(payload) === get().ticket) set(patch);
    };
    return {
      ...NO_OWN_SHARE,
      dragOver: false,
      shareLabel: null,
      ...NO_TRANSFER,
      contacts: [],
      contactListOpen: false,
      sentTo: [],

      handleDragDrop(event) {
        applyDragDrop(event, get().dragOver, (dragOver) => set({ dragOver }), (paths) => void get().sharePaths(paths));
      },
      async sharePaths(paths) {
        await share.share(paths);
      },
      async pickFiles() {
        if (get().processing || get().ticket !== null) return;
        let picked: string[] | string | null;
        try {
          picked = await openDialog({ multiple: true });
        } catch (error) {
          console.error("Failed to open the file dialog:", error);
          return;
        }
        // A single answer is taken as a list of one, whatever form the dialog gave it.
        const paths: string[] = picked === null ? [] : typeof picked === "string" ? [picked] : picked;
        if (paths.length > 0) await get().sharePaths(paths);
      },
      copyTicket: () => share.copy(),
      toggleContactList() {
        if (get().ticket === null) return;
        set({ contactListOpen: !get().contactListOpen });
      },
      markSentTo(deviceId) {
        if (get().ticket === null) return;
        const sentTo = get().sentTo.includes(deviceId) ? get().sentTo : [...get().sentTo, deviceId];
        set({ sentTo, contactListOpen: false });
      },
      async closeOrStop() {
        if (get().contactListOpen) {
          set({ contactListOpen: false });
          return;
        }
        await share.stop();
      },
      readContacts() {
        const contacts = readStoredContacts();
        // Read every few seconds: an unchanged list is not a change.
        if (JSON.stringify(contacts) !== JSON.stringify(get().contacts)) set({ contacts });
      },
      transferStarted: (payload) => ifOwnShare(payload, { sending: true, sent: false, progress: { percentage: 0, bytesTransferred: 0, totalBytes: 0 } }),
      transferProgress(payload) {
        if (typeof payload !== "string") {
          console.error("Failed to read transfer progress:", payload);
          return;
        }
        const progress = readDropZoneProgress(payload);
        if (progress) whileOwnShare({ sending: true, sent: false, progress });
      },
      transferCompleted: (payload) => ifOwnShare(payload, { sending: false, sent: true, progress: { percentage: 100, bytesTransferred: 100, totalBytes: 100 } }),
      // The share still runs after a receiver's download failed: back to waiting for one.
      transferFailed: (payload) => ifOwnShare(payload, { ...NO_TRANSFER }),
    };
  });
  return Object.assign(store, { dispose: () => share.dispose() });
}

/** Grows or shrinks the window to the view; a window that refuses keeps its size. */
async function applyWindowSize(size: WindowSize): Promise<void> {
  try {
    if (size !== CIRCLE_SIZE) await currentWindow.setResizable(true);
  } catch {
    // Sizing is still worth a try.
  }
  try {
    await currentWindow.setSize(size.width, size.height);
  } catch {
    // The view changes either way.
  }
}

/**
 * What the page does while it is shown: follow the transfer events and the
 * shell's drag and drop, keep the contacts fresh, and size the window to the
 * view. Returns the function that undoes it.
 */
export function connectDropZone(store: DropZoneStore): () => void {
  const state = () => store.getState();
  const unlisten = [
    onNativeEvent("quill:transfer-started", (payload) => state().transferStarted(payload)),
    onNativeEvent("quill:transfer-progress", (payload) => state().transferProgress(payload)),
    onNativeEvent("quill:transfer-completed", (payload) => state().transferCompleted(payload)),
    onNativeEvent("quill:transfer-failed", (payload) => state().transferFailed(payload)),
    onDragDropEvent((event) => state().handleDragDrop(event)),
  ];
  state().readContacts();
  const onStorage = (event: StorageEvent) => {
    if (event.key === null || event.key === CONTACTS_KEY) state().readContacts();
  };
  window.addEventListener("storage", onStorage);
  const contactsTimer = setInterval(() => state().readContacts(), CONTACTS_REFRESH_MS);

  let size = windowSizeFor(state());
  void applyWindowSize(size);
  const unsubscribe = store.subscribe((next) => {
    const wanted = windowSizeFor(next);
    if (wanted === size) return;
    size = wanted;
    void applyWindowSize(wanted);
  });

  return () => {
    for (const stop of unlisten) stop();
    window.removeEventListener("storage", onStorage);
    clearInterval(contactsTimer);
    unsubscribe();
  };
}
