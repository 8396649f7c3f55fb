import { invokeCommand, listenEvent, type Unlisten } from "./bridge";

// The application's own commands and events, typed once for every screen.
// Arguments are camelCase; a failure rejects with the native error text.

/** The text of a share's ticket; it begins with "blob" and is otherwise opaque. */
export type TransferTicket = string;

/** "done:total:speedMilli", three decimal integers. */
export type ProgressPayload = string;

/** What a ticket offers, as the sharing copy describes it. */
export interface FileMetadata {
  file_name: string;
  size: number;
  thumbnail?: string;
  mime_type?: string;
  device_name?: string;
  device_os?: string;
  app_version?: string;
}

export type PathType = "file" | "directory";

// Sending.
export const startSharing = (path: string, deviceName?: string) =>
  invokeCommand<TransferTicket>("start_sharing", { path, deviceName });
/** With a ticket, only the share that answered that ticket text is stopped. */
export const stopSharing = async (ticket?: TransferTicket): Promise<void> => {
  await invokeCommand("stop_sharing", { ticket });
};
/** The ticket text of the share this application holds, or null. */
export const getSharingStatus = () => invokeCommand<TransferTicket | null>("get_sharing_status");
export const bundleFilesForTransfer = (paths: string[]) => invokeCommand<string>("bundle_files_for_transfer", { paths });
export const compressForTransfer = (path: string) => invokeCommand<string>("compress_for_transfer", { path });

// Receiving. The ticket passed here is always the bare ticket, never a locked one.
// A failure carries its kind (`kindOf`, see lib/receiver's ReceiveErrorKind).
/** Whether a text is a ticket that can be received from (parsed as the native side parses it). */
export const checkTicket = (ticket: string) => invokeCommand<boolean>("check_ticket", { ticket });
export const fetchTicketMetadata = (ticket: TransferTicket) =>
  invokeCommand<FileMetadata>("fetch_ticket_metadata", { ticket });
/** What a receive saved: its completion text, the folder, and the top-level names as written there ("report (1).pdf"). */
export interface ReceiveAnswer {
  summary: string;
  folder: string;
  savedNames: string[];
}
/**
 * A `receiveId` names the receive, so that `cancelReceive` with the same id
 * stops that receive and no other; without one, `cancel_receive` stops the
 * newest receive still running.
 */
export const receiveFile = (ticket: TransferTicket, outputPath: string, receiveId?: string): Promise<ReceiveAnswer> =>
  invokeCommand<ReceiveAnswer>("receive_file", receiveId === undefined ? { ticket, outputPath } : { ticket, outputPath, receiveId });
export const cancelReceive = async (receiveId?: string): Promise<void> => {
  await invokeCommand("cancel_receive", receiveId === undefined ? undefined : { receiveId });
};
let receiveCount = 0;
/** A fresh id for `receiveFile`, unique among the receives of every window. */
export const newReceiveId = (): string =>
  `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}-${++receiveCount}`;

// Device network.
/** Another copy of the application seen on the local network. */
export interface NearbyPeer {
  id: string;
  name: string;
  os: string;
  ip: string;
  port: number;
  /** Unix seconds of the latest announcement. */
  lastSeen: number;
}

// Application shell.
export const getOsUsername = () => invokeCommand<string>("get_os_username");
export const setCloseToTray = async (enabled: boolean): Promise<void> => {
  await invokeCommand("set_close_to_tray", { enabled });
};
export const setStartOnBoot = async (enabled: boolean): Promise<void> => {
  await invokeCommand("set_start_on_boot", { enabled });
};
export const toggleDropzone = async (show: boolean): Promise<void> => {
  await invokeCommand("toggle_dropzone", { show });
};
export const closeTrayPopup = async (): Promise<void> => {
  await invokeCommand("close_tray_popup");
};
export const toggleContextMenu = async (enable: boolean): Promise<void> => {
  await invokeCommand("toggle_context_menu", { enable });
};
export const checkLaunchIntent = () => invokeCommand<string | null>("check_launch_intent");
export const checkPathType = (path: string) => invokeCommand<PathType>("check_path_type", { path });
export const getFileSize = (path: string) => invokeCommand<number>("get_file_size", { path });
/** What the system knows of the network; changes arrive as "quill:network-state". */
export const getNetworkState = () => invokeCommand<NetworkState>("get_network_state");

export interface NetworkState {
  /** The system has a route beyond this machine and full connectivity. */
  online: boolean;
  /** Some interface besides the loopback is up with an address. */
  local: boolean;
}

/** Every receive event names the receive it reports: the `receiveId` it was started with, or one of its own. */
export interface ReceiveEventPayload {
  receiveId: string;
}

/** The send events without a text of their own name their share by the ticket `start_sharing` answered for it. */
export interface ShareEventPayload {
  ticket: TransferTicket;
}

/** The ticket a send event without a text of its own names; null when it names none. */
export function readShareEvent(payload: unknown): TransferTicket | null {
  if (typeof payload !== "object" || payload === null) return null;
  const ticket = (payload as Record<string, unknown>).ticket;
  return typeof ticket === "string" && ticket !== "" ? ticket : null;
}

/** Native events and the payload each carries. */
export interface NativeEvents {
  "quill:transfer-started": ShareEventPayload;
  "quill:transfer-progress": ProgressPayload;
  "quill:transfer-completed": ShareEventPayload;
  "quill:transfer-failed": ShareEventPayload;
  /** The number of open receiver connections, as decimal text. */
  "quill:active-connection-count": string;
  /** Total bytes to pack, as decimal text. */
  "quill:compress-started": string;
  /** "processed:total". */
  "quill:compress-progress": string;
  "quill:compress-done": null;
  "quill:receive-started": ReceiveEventPayload;
  /** `names`: a JSON text holding the list of entry names. */
  "quill:receive-file-names": ReceiveEventPayload & { names: string };
  "quill:receive-progress": ReceiveEventPayload & { progress: ProgressPayload };
  "quill:receive-completed": ReceiveEventPayload;
  "quill:receive-cancelled": ReceiveEventPayload;
  "quill:check-update-request": null;
  /** The path handed over by a second launch. */
  "launch-intent": string;
  "quill:network-state": NetworkState;
}

export type NativeEventName = keyof NativeEvents;

/** Typed form of listenEvent for the application's events. */
export function onNativeEvent<K extends NativeEventName>(name: K, handler: (payload: NativeEvents[K]) => void): Unlisten {
  return listenEvent<NativeEvents[K]>(name, handler);
}
