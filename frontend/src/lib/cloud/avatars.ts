import type { AvatarChoice } from "./types";

// Round avatars of contacts and accounts: a colour with the name's first letter,
// or an emoji. Choices come from the service and from storage, so each is
// checked before it reaches a style: a colour only as "#" and six hex digits,
// an emoji only as one short emoji.

export const DEFAULT_AVATAR: AvatarChoice = { type: "color", value: "#5B50F0" };
export const AVATAR_EMOJI = ["😀", "😎", "🤖", "👾", "🦊", "🐱", "🐶", "🦁", "🐼", "🐸", "🦋", "🌟", "⚡", "🔥", "💎", "🚀", "🎯", "🎮", "🎵", "❤️"];
export const AVATAR_COLORS = ["#5B50F0", "#22C55E", "#F59E0B", "#EF4444", "#06B6D4", "#EC4899", "#8B5CF6", "#F97316", "#84CC16", "#14B8A6"];
const CONTACT_AVATARS_KEY = "quill_contact_avatars";

const COLOR = /^#[0-9A-Fa-f]{6}$/;
// One emoji: pictographs with their modifiers, joiners and variation selectors, nothing else.
const EMOJI_GLUE = /\u{FE0F}|\u{200D}|\u{20E3}|\p{Emoji_Modifier}/gu;
const PICTOGRAPHS = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator})+$/u;
const isEmoji = (text: string) => PICTOGRAPHS.test(text.replace(EMOJI_GLUE, ""));

/** The choice when it is a valid one, else the default. */
export function safeAvatar(value: unknown): AvatarChoice {
  if (typeof value !== "object" || value === null) return DEFAULT_AVATAR;
  const { type, value: v } = value as { type?: unknown; value?: unknown };
  if (typeof v !== "string") return DEFAULT_AVATAR;
  if (type === "color" && COLOR.test(v)) return { type, value: v };
  if (type === "emoji" && v.length <= 16 && isEmoji(v)) return { type, value: v };
  return DEFAULT_AVATAR;
}

let contactAvatars: Record<string, AvatarChoice> | null = null;

function loadAvatars(): Record<string, AvatarChoice> {
  if (contactAvatars) return contactAvatars;
  let parsed: unknown = {};
  try {
    parsed = JSON.parse(localStorage.getItem(CONTACT_AVATARS_KEY) ?? "{}");
  } catch {
    parsed = {};
  }
  const out: Record<string, AvatarChoice> = {};
  if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) {
    for (const [id, choice] of Object.entries(parsed)) out[id] = safeAvatar(choice);
  }
  contactAvatars = out;
  return out;
}

export function getContactAvatar(deviceId: string): AvatarChoice {
  return loadAvatars()[deviceId] ?? DEFAULT_AVATAR;
}

export function setContactAvatar(deviceId: string, choice: AvatarChoice): void {
  const all = { ...loadAvatars(), [deviceId]: safeAvatar(choice) };
  contactAvatars = all;
  try {
    localStorage.setItem(CONTACT_AVATARS_KEY, JSON.stringify(all));
  } catch (error) {
    console.error("Failed to store a contact's avatar:", error);
  }
}

/** For tests: read storage again on next use. */
export function forgetContactAvatars(): void {
  contactAvatars = null;
}

export interface AvatarLook {
  background: string;
  border: string;
  color: string | undefined;
  content: string;
  fontSize: number;
}

/** How an avatar of a given size draws a name under a choice. */
export function avatarLook(choice: AvatarChoice, name: string, size: number): AvatarLook {
  const safe = safeAvatar(choice);
  const base = size * 0.45;
  if (safe.type === "emoji") {
    return { background: "rgba(91, 80, 240, 0.12)", border: "1px solid rgba(91, 80, 240, 0.2)", color: undefined, content: safe.value, fontSize: base * 1.3 };
  }
  const first = [...name.trim()][0] ?? "?";
  return { background: `${safe.value}26`, border: `1px solid ${safe.value}50`, color: safe.value, content: first.toUpperCase(), fontSize: base };
}
