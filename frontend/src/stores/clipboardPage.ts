import { create } from "zustand";
import { isBusyRefusal, MAX_CLIP_CHARS, postClip } from "../lib/nearby/http";
import { outcomeOf } from "../lib/outcome";
import type { NearbyPeer } from "../lib/nearby/types";
import { tokenFor } from "./trustedClip";

// The Clipboard page: a text sent by hand to one nearby device at a time.

export const CLIP_MAX_LENGTH = MAX_CLIP_CHARS;
/** How long a device shows that the text reached it. */
export const SENT_SHOWN_MS = 2500;

export interface ClipboardPageState {
  text: string;
  sendingId: string | null;
  sentId: string | null;
  sendError: string | null;
  pasteError: string | null;
  setText(text: string): void;
  /** Fills the text from the system clipboard through the given reader. */
  paste(read: () => Promise<string>): Promise<void>;
  sendTo(peer: NearbyPeer, senderName: string): Promise<void>;
}

let sentTimer: ReturnType<typeof setTimeout> | undefined;

export const useClipboardPageStore = create<ClipboardPageState>()((set, get) => ({
  text: "",
  sendingId: null,
  sentId: null,
  sendError: null,
  pasteError: null,
  setText(text) {
    set({ text, sendError: null, sentId: null, pasteError: null });
  },
  async paste(read) {
    // A clipboard that cannot be read is not an empty one.
    const pasted = await outcomeOf(read);
    if (!pasted.ok) {
      set({ pasteError: "Could not read clipboard" });
    } else if (typeof pasted.value === "string" && pasted.value !== "") {
      set({ text: pasted.value, sendError: null, sentId: null, pasteError: null });
    } else {
      set({ pasteError: "Clipboard is empty" });
    }
  },
  async sendTo(peer, senderName) {
    const { text, sendingId } = get();
    const trimmed = text.trim();
    if (trimmed === "" || sendingId !== null) return;
    clearTimeout(sentTimer);
    set({ sendingId: peer.id, sendError: null, sentId: null });
    try {
      await postClip(peer, { text: trimmed, senderName, token: tokenFor(peer.name) });
      set({ sentId: peer.id });
      sentTimer = setTimeout(() => {
        if (get().sentId === peer.id) set({ sentId: null });
      }, SENT_SHOWN_MS);
    } catch (error) {
      set({ sendError: isBusyRefusal(error) ? `${peer.name} is busy and refused the text. Try again later.` : `Failed to reach ${peer.name}` });
    } finally {
      set({ sendingId: null });
    }
  },
}));
