import { DEFAULT_DEVICE_NAME } from "../../stores/settings";
import type { SendViewState } from "../../stores/transfer";

/** The sections of the main window. */
export type SectionId = "transfer" | "inbox" | "history" | "nearby" | "clipshare" | "account" | "settings";
export type FlowScreen = "send" | "receive";

export const SETTINGS_PATH = "/settings";

export type PillStatus = "receiving" | "transferring" | "sharing" | "idle";

export interface Pill {
  status: Exclude<PillStatus, "idle">;
  label: string;
  /** The label's colour on the dark workspace. */
  labelColor: string;
  /** Its classes: a darker shade of the same hue in the light theme, where the pale one vanishes on white. */
  labelTint: string;
  dot: string;
}

const GREEN_LABEL = { labelColor: "#4ADE80", labelTint: "text-[#16A34A] dark:text-[#4ADE80]" };
const INDIGO_LABEL = { labelColor: "#a5b4fc", labelTint: "text-[#4F46E5] dark:text-[#a5b4fc]" };

/** The header's status pill; null while nothing is moving. A running receive outranks the share. */
export function statusPill(isReceiving: boolean, viewState: SendViewState): Pill | null {
  if (isReceiving) return { status: "receiving", label: "Receiving", ...GREEN_LABEL, dot: "#22C55E" };
  if (viewState === "TRANSPORTING") return { status: "transferring", label: "Transferring", ...GREEN_LABEL, dot: "#22C55E" };
  if (viewState === "SHARING") return { status: "sharing", label: "Awaiting", ...INDIGO_LABEL, dot: "#5B50F0" };
  return null;
}

export interface HeaderTitle {
  title: string;
  subtitle: string;
}

const SECTION_TITLES: Record<Exclude<SectionId, "transfer">, HeaderTitle> = {
  settings: { title: "Settings", subtitle: "Preferences and configuration" },
  inbox: { title: "Quill Inbox", subtitle: "Your transfer history and messages" },
  history: { title: "History", subtitle: "Past transfers and activity" },
  nearby: { title: "Nearby Devices", subtitle: "Devices on the same Wi-Fi" },
  clipshare: { title: "Clipboard", subtitle: "Share text & URLs peer-to-peer" },
  account: { title: "Account", subtitle: "Profile, sign in, find users" },
};

const FLOW_TITLES: Record<FlowScreen, HeaderTitle> = {
  send: { title: "Send a File", subtitle: "Share securely, peer-to-peer" },
  receive: { title: "Receive a File", subtitle: "Paste a ticket to start downloading" },
};

/** The settings path wins; elsewhere the section decides, and the transfer section by its flow. */
export function headerTitle(pathname: string, activeView: SectionId, flowScreen: FlowScreen): HeaderTitle {
  if (pathname === SETTINGS_PATH) return SECTION_TITLES.settings;
  if (activeView === "transfer") return FLOW_TITLES[flowScreen];
  return SECTION_TITLES[activeView];
}

/** Where a change of section leads: the settings page, back to "/", or nowhere. */
export function pathForSection(view: SectionId, pathname: string): string | null {
  if (view === "settings") return pathname === SETTINGS_PATH ? null : SETTINGS_PATH;
  return pathname === "/" ? null : "/";
}

/** The update banner shows on every section but the settings page, which holds the panel itself. */
export function showUpdateBanner(updateVersion: string | null, pathname: string): boolean {
  return updateVersion !== null && pathname !== SETTINGS_PATH;
}

/** The account chip's name while signed out: the stored name trimmed, "My Device" when blank, "…" until loaded. */
export function chipDeviceName(deviceName: string, hydrated: boolean): string {
  if (!hydrated) return "…";
  return deviceName.trim() || DEFAULT_DEVICE_NAME;
}
