import { describe, expect, it } from "vitest";
import type { SendViewState } from "../../stores/transfer";
import { chipDeviceName, headerTitle, pathForSection, showUpdateBanner, statusPill, type FlowScreen, type SectionId } from "./layoutRules";

describe("status pill", () => {
  it.each<[boolean, SendViewState, string | null]>([
    [false, "IDLE", null],
    [false, "SUCCESS", null],
    [false, "SHARING", "Awaiting"],
    [false, "TRANSPORTING", "Transferring"],
    // A receive outranks whatever the sender is doing.
    [true, "SHARING", "Receiving"],
    [true, "TRANSPORTING", "Receiving"],
    [true, "IDLE", "Receiving"],
  ])("receiving %s, sender %s → %s", (isReceiving, viewState, label) => {
    expect(statusPill(isReceiving, viewState)?.label ?? null).toBe(label);
  });

  it("carries the colours of its status", () => {
    expect(statusPill(true, "IDLE")).toEqual({ status: "receiving", label: "Receiving", labelColor: "#4ADE80", labelTint: "text-[#16A34A] dark:text-[#4ADE80]", dot: "#22C55E" });
    expect(statusPill(false, "SHARING")).toEqual({ status: "sharing", label: "Awaiting", labelColor: "#a5b4fc", labelTint: "text-[#4F46E5] dark:text-[#a5b4fc]", dot: "#5B50F0" });
  });
});

describe("header title", () => {
  it.each<[string, SectionId, FlowScreen, string, string]>([
    ["/", "transfer", "send", "Send a File", "Share securely, peer-to-peer"],
    ["/", "transfer", "receive", "Receive a File", "Paste a ticket to start downloading"],
    ["/", "inbox", "send", "Quill Inbox", "Your transfer history and messages"],
    ["/", "history", "receive", "History", "Past transfers and activity"],
    ["/", "nearby", "send", "Nearby Devices", "Devices on the same Wi-Fi"],
    ["/", "clipshare", "send", "Clipboard", "Share text & URLs peer-to-peer"],
    ["/", "account", "send", "Account", "Profile, sign in, find users"],
    // The settings path wins over whatever section is remembered.
    ["/settings", "transfer", "receive", "Settings", "Preferences and configuration"],
    ["/settings", "inbox", "send", "Settings", "Preferences and configuration"],
  ])("%s, %s, %s → %s", (path, view, flow, title, subtitle) => {
    expect(headerTitle(path, view, flow)).toEqual({ title, subtitle });
  });
});

describe("navigation", () => {
  it.each<[SectionId, string, string | null]>([
    ["settings", "/", "/settings"],
    ["settings", "/settings", null],
    ["history", "/settings", "/"],
    ["transfer", "/settings", "/"],
    ["nearby", "/", null],
  ])("%s from %s goes to %s", (view, path, target) => {
    expect(pathForSection(view, path)).toBe(target);
  });

  it("the update banner shows everywhere but on the settings page", () => {
    expect(showUpdateBanner("1.1.0", "/")).toBe(true);
    expect(showUpdateBanner("1.1.0", "/settings")).toBe(false);
    expect(showUpdateBanner(null, "/")).toBe(false);
  });
});

it.each([
  ["Studio", true, "Studio"],
  ["  Studio ", true, "Studio"],
  ["   ", true, "My Device"],
  ["", true, "My Device"],
  ["Studio", false, "…"],
])("the chip shows %j (loaded %s) as %j", (name, hydrated, shown) => {
  expect(chipDeviceName(name, hydrated)).toBe(shown);
});
