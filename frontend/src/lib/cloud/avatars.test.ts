import { beforeEach, describe, expect, it } from "vitest";
import { avatarLook, DEFAULT_AVATAR, forgetContactAvatars, getContactAvatar, safeAvatar, setContactAvatar } from "./avatars";

describe("avatars", () => {
  beforeEach(forgetContactAvatars);

  it.each([
    [{ type: "color", value: "#22C55E" }, { type: "color", value: "#22C55E" }],
    [{ type: "color", value: "red" }, DEFAULT_AVATAR],
    [{ type: "color", value: "#22C55E;background:url(x)" }, DEFAULT_AVATAR],
    [{ type: "color", value: "#22C55" }, DEFAULT_AVATAR],
    [{ type: "emoji", value: "🦊" }, { type: "emoji", value: "🦊" }],
    [{ type: "emoji", value: "❤️" }, { type: "emoji", value: "❤️" }],
    [{ type: "emoji", value: "👍🏽" }, { type: "emoji", value: "👍🏽" }],
    [{ type: "emoji", value: "<b>x</b>" }, DEFAULT_AVATAR],
    [{ type: "emoji", value: "🦊 hello" }, DEFAULT_AVATAR],
    [{ type: "emoji", value: "🦊".repeat(20) }, DEFAULT_AVATAR],
    [{ type: "image", value: "#22C55E" }, DEFAULT_AVATAR],
    [null, DEFAULT_AVATAR],
    ["#22C55E", DEFAULT_AVATAR],
  ])("%j is taken as %j", (input, expected) => {
    expect(safeAvatar(input)).toEqual(expected);
  });

  it("draws the first letter on the colour, or the emoji", () => {
    expect(avatarLook(DEFAULT_AVATAR, " bob", 28)).toEqual({
      background: "#5B50F026",
      border: "1px solid #5B50F050",
      color: "#5B50F0",
      content: "B",
      fontSize: 28 * 0.45,
    });
    expect(avatarLook({ type: "emoji", value: "🚀" }, "x", 40)).toMatchObject({ content: "🚀", fontSize: 40 * 0.45 * 1.3 });
  });

  it("stores a contact's choice by device id and reads a corrupt store as empty", () => {
    localStorage.setItem("quill_contact_avatars", "{broken");
    expect(getContactAvatar("d1")).toEqual(DEFAULT_AVATAR);
    setContactAvatar("d1", { type: "color", value: "#EF4444" });
    forgetContactAvatars();
    expect(getContactAvatar("d1")).toEqual({ type: "color", value: "#EF4444" });
    expect(getContactAvatar("d2")).toEqual(DEFAULT_AVATAR);
  });
});
