import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../test/fakeBridge";
import { DOWNLOAD_FAILED_EVENT, DOWNLOAD_SAVED_EVENT, saveDownload } from "./download";

vi.mock("../bridge", () => import("../../test/fakeBridge"));

beforeEach(() => {
  fake.reset();
  // The click asks the shell for the download; the document does not navigate.
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => {});
});

describe("saveDownload", () => {
  it("answers only when the shell has written its file, ignoring other downloads", async () => {
    let answered: string | null = null;
    const saving = saveDownload("data:image/png;base64,AAAA", "qr.png").then((path) => (answered = path));
    expect(HTMLAnchorElement.prototype.click).toHaveBeenCalledTimes(1);
    fake.emit(DOWNLOAD_SAVED_EVENT, { name: "other.png", path: "/home/me/Downloads/other.png" });
    fake.emit(DOWNLOAD_FAILED_EVENT, { name: "other.png", error: "disk full" });
    await Promise.resolve();
    expect(answered).toBeNull();
    fake.emit(DOWNLOAD_SAVED_EVENT, { name: "qr.png", path: "/home/me/Downloads/qr (1).png" });
    await saving;
    expect(answered).toBe("/home/me/Downloads/qr (1).png");
  });

  it("rejects with the shell's reason when nothing was saved", async () => {
    const saving = saveDownload("data:image/png;base64,AAAA", "qr.png");
    fake.emit(DOWNLOAD_FAILED_EVENT, { name: "qr.png", error: "cannot save /home/me/Downloads/qr.png: Read-only file system" });
    await expect(saving).rejects.toThrow("Read-only file system");
  });
});
