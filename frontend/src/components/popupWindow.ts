import { useEffect, type DragEvent } from "react";
import { useStore, type StoreApi } from "zustand";
import type { ExtractState } from "zustand/vanilla";
import { useTransparentWindow } from "./useTransparentWindow";

// The small windows of their own (the drop zone, the tray pop-up): each is built
// once at start-up and only hidden and shown after that, so its page state lives
// as long as the window does and is made on first use.

/** The getter of a window's one store, made the first time it is asked for. */
export function perWindowStore<S>(create: () => S): () => S {
  let made: S | undefined;
  return () => (made ??= create());
}

const cancelWebviewDrop = (event: DragEvent) => event.preventDefault();

/**
 * Handlers for an element files are dropped on: the webview must not open the
 * files itself; the shell's drag and drop events bring their paths.
 */
export const keepDropFromWebview = {
  onDragEnter: cancelWebviewDrop,
  onDragOver: cancelWebviewDrop,
  onDrop: cancelWebviewDrop,
} as const;

/**
 * A transparent window's page over its store: `connect` runs while the page is
 * shown and answers what undoes it. Answers the store's state.
 */
export function usePopupWindow<T extends StoreApi<unknown>>(store: T, connect: (store: T) => () => void): ExtractState<T> {
  useTransparentWindow();
  useEffect(() => connect(store), [store, connect]);
  return useStore(store);
}
