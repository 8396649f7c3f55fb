import { describe, expect, it } from "vitest";
import { canSaveDeviceName, shortFolder } from "./settingsRules";

describe("device name", () => {
  it.each([
    ["", "Studio", false],
    ["   ", "Studio", false],
    ["Studio", "Studio", false],
    ["  Studio  ", "Studio", false],
    ["Laptop", "Studio", true],
    [" Laptop ", "", true],
  ])("%j over stored %j → %s", (field, stored, ok) => {
    expect(canSaveDeviceName(field, stored)).toBe(ok);
  });
});

describe("save location", () => {
  it.each([
    ["", "Default Downloads"],
    ["D:/Incoming/Files", "Incoming/Files"],
    ["/home/ann/Downloads", "ann/Downloads"],
    ["/home/ann/Downloads/", "ann/Downloads"],
    ["/Downloads", "Downloads"],
    ["C:\\Users\\ann\\Downloads", "C:\\Users\\ann\\Downloads"],
  ])("%j shows %j", (folder, shown) => {
    expect(shortFolder(folder)).toBe(shown);
  });
});
