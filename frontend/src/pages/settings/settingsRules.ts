export const DEVICE_NAME_MAX = 32;

/** The Save button works only for a new, non-blank name. */
export function canSaveDeviceName(field: string, stored: string): boolean {
  const name = field.trim();
  return name !== "" && name !== stored;
}

/** The last two parts of a folder ("D:/Incoming/Files" → "Incoming/Files"); "Default Downloads" without one. */
export function shortFolder(folder: string): string {
  if (folder === "") return "Default Downloads";
  if (!folder.includes("/")) return folder;
  const parts = folder.split("/").filter((part) => part !== "");
  return parts.slice(-2).join("/") || folder;
}

export const RINGTONE_OPTIONS = [
  { value: "default", label: "Default" },
  { value: "chime", label: "Chime" },
  { value: "bubble", label: "Bubble" },
  { value: "digital", label: "Digital" },
  { value: "echo", label: "Echo" },
] as const;
