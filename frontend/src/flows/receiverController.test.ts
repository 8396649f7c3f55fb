import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { useHistoryStore } from "../stores/history";
import { RECEIVE_FAILED_EVENT, useReceiveStatusStore } from "../stores/receiveStatus";
import { useAppSettingStore } from "../stores/settings";
import { sendSystemNotification } from "../stores/notifications";
import { CONNECT_FAILED_TEXT, INVALID_TICKET_TEXT, receiveErrorMessage, UNREACHABLE_TEXT } from "../lib/receiver";
import { CONNECT_LIMIT_MS, PREVIEW_DELAY_MS, PREVIEW_LIMIT_MS, PROGRESS_REDRAW_MS, ReceiverController, STALL_LIMIT_MS } from "./receiverController";
import { playErrorTone, playRingtone } from "../lib/sounds";
import { INCORRECT_PASSWORD_TEXT, protectTicket } from "../lib/ticketPassword";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));
vi.mock("../lib/sounds", () => ({ playRingtone: vi.fn(), playErrorTone: vi.fn() }));
vi.mock("../stores/notifications", () => ({ sendSystemNotification: vi.fn(async () => true) }));

const DOWNLOADS = "/home/ada/Downloads";
const TICKET = "blobTICKET";

interface PendingReceive {
  args: Record<string, unknown>;
  /** Answers the call: what it saved, or null. */
  resolve(saved?: unknown): void;
  reject(text: string): void;
}

let receives: PendingReceive[];
let controller: ReceiverController;

/** Lets answered commands and timers run. */
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

function mount(): ReceiverController {
  controller = new ReceiverController();
  controller.start();
  return controller;
}

/** A failure as a command that names its kind sends it. */
const kinded = (kind: string, message = `${kind} happened`) => JSON.stringify({ kind, message });

async function startReceive(ticket = TICKET): Promise<PendingReceive> {
  controller.handleTicketChange(ticket);
  await settle();
  await controller.handleReceive();
  await settle();
  return receives.at(-1)!;
}

const state = () => controller.getState();
const records = () => useHistoryStore.getState().records;
const SENDER_COMMANDS = ["fetch_ticket_metadata", "receive_file", "cancel_receive"];
const cancels = () => fake.calls("cancel_receive").length;

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  receives = [];
  fake.handle("plugin:path|resolve_directory", () => DOWNLOADS);
  fake.handle("fetch_ticket_metadata", ({ ticket }) => ({ file_name: `${String(ticket)}.pdf`, size: 10, device_name: "Ada's PC", mime_type: null }));
  fake.handle("cancel_receive", () => null);
  fake.handle("check_ticket", ({ ticket }) => String(ticket).startsWith("blob"));
  fake.handle(
    "receive_file",
    (args) =>
      new Promise((resolve, reject) => {
        receives.push({ args, resolve: (saved = null) => resolve(saved), reject: (text) => reject(text) });
      }),
  );
  useHistoryStore.setState({ records: [] });
  useAppSettingStore.setState({ transferSounds: true, ringtone: "chime" });
  useReceiveStatusStore.setState({ isReceiving: true });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.mocked(playRingtone).mockClear();
  vi.mocked(playErrorTone).mockClear();
  vi.mocked(sendSystemNotification).mockClear();
});

afterEach(() => {
  controller.stop();
  vi.useRealTimers();
});

describe("ticket preview", () => {
  it("asks for the Downloads folder on mount", async () => {
    mount();
    await settle();
    expect(state().savePath).toBe(DOWNLOADS);
  });

  it.each([
    { name: "typed quickly: only the last text", texts: ["blobA", "blobAB", "blobABC"], fetched: ["blobABC"] },
    { name: "pasted with blanks and line breaks: trimmed", texts: ["  blobX\n"], fetched: ["blobX"] },
    { name: "blanks only: nothing", texts: ["   \n"], fetched: [] },
  ])("$name", async ({ texts, fetched }) => {
    mount();
    for (const text of texts) {
      controller.handleTicketChange(text);
      await settle(100);
    }
    await settle(PREVIEW_DELAY_MS);
    expect(fake.calls("fetch_ticket_metadata").map((a) => a.ticket)).toEqual(fetched);
    expect(state().isPreviewLoading).toBe(false);
    expect(state().previewMetadata?.fileName ?? null).toBe(fetched.length ? `${fetched[0]}.pdf` : null);
  });

  it("maps the metadata and leaves absent keys out", async () => {
    mount();
    controller.handleTicketChange(TICKET);
    await settle();
    expect(state().isPreviewLoading).toBe(true);
    await settle(PREVIEW_DELAY_MS);
    expect(state().previewMetadata).toEqual({ fileName: `${TICKET}.pdf`, size: 10, deviceName: "Ada's PC" });
  });

  it("drops the answer for an older text and clears the preview on failure", async () => {
    let answerOld: (value: unknown) => void = () => {};
    fake.handle("fetch_ticket_metadata", ({ ticket }) =>
      ticket === "blobOLD" ? new Promise((resolve) => (answerOld = resolve)) : Promise.reject("Failed to fetch metadata: timeout"),
    );
    mount();
    controller.handleTicketChange("blobOLD");
    await settle(PREVIEW_DELAY_MS);
    controller.handleTicketChange("blobNEW");
    answerOld({ file_name: "old.txt", size: 1 });
    await settle();
    expect(state().previewMetadata).toBeNull();
    expect(state().isPreviewLoading).toBe(true);
    await settle(PREVIEW_DELAY_MS);
    expect(state().previewMetadata).toBeNull();
    expect(state().isPreviewLoading).toBe(false);
    expect(console.warn).toHaveBeenCalledWith("Failed to fetch ticket preview metadata:", expect.anything());
  });

  it("drops a preview answer overtaken by a receive", async () => {
    let answer: (value: unknown) => void = () => {};
    fake.handle("fetch_ticket_metadata", () => new Promise((resolve) => (answer = resolve)));
    mount();
    controller.handleTicketChange(TICKET);
    await settle(PREVIEW_DELAY_MS);
    await controller.handleReceive();
    answer({ file_name: "late.txt", size: 1 });
    await settle();
    expect(state().previewMetadata).toBeNull();
    expect(state().isReceiving).toBe(true);
  });
});

describe("ticket check and preview limits", () => {
  it("says at once that a text is not a ticket, and never reaches the network with it", async () => {
    mount();
    controller.handleTicketChange("hello there");
    expect(state().ticketState).toBe("checking");
    await settle();
    expect(state()).toMatchObject({ ticketState: "invalid", ticketProblem: INVALID_TICKET_TEXT, isPreviewLoading: false });
    await controller.handleReceive();
    await settle(PREVIEW_DELAY_MS);
    expect(fake.invokedNames().filter((name) => SENDER_COMMANDS.includes(name))).toEqual([]);
    controller.handleTicketChange(TICKET);
    await settle();
    expect(state()).toMatchObject({ ticketState: "valid", ticketProblem: null });
  });

  it.each([
    { name: "a sender that never answers", answer: () => new Promise(() => {}), wait: PREVIEW_LIMIT_MS, problem: UNREACHABLE_TEXT },
    { name: "a sender reported unreachable", answer: () => Promise.reject(kinded("sender-unreachable")), wait: 0, problem: UNREACHABLE_TEXT },
    { name: "a text the native side refuses", answer: () => Promise.reject(kinded("invalid-ticket")), wait: 0, problem: INVALID_TICKET_TEXT },
  ])("ends the preview wait for $name", async ({ answer, wait, problem }) => {
    fake.handle("fetch_ticket_metadata", answer);
    mount();
    controller.handleTicketChange(TICKET);
    await settle(PREVIEW_DELAY_MS);
    if (wait > 0) {
      await settle(wait - 1);
      expect(state().isPreviewLoading).toBe(true);
    }
    await settle(1);
    expect(state()).toMatchObject({ isPreviewLoading: false, previewMetadata: null, ticketProblem: problem });
  });
});

describe("password-protected ticket", () => {
  let locked: string;
  beforeAll(async () => {
    locked = await protectTicket(TICKET, "s3cret");
  });

  it("reaches the sender only after the right password", async () => {
    mount();
    await settle();
    controller.handleTicketChange(`  ${locked} `);
    await settle(PREVIEW_DELAY_MS * 3);
    await controller.handleReceive();
    await settle();
    expect(state().isLocked).toBe(true);
    expect(fake.invokedNames().filter((name) => SENDER_COMMANDS.includes(name))).toEqual([]);

    expect(await controller.unlock("S3cret")).toBe(INCORRECT_PASSWORD_TEXT);
    expect(state().isLocked).toBe(true);
    expect(fake.calls("fetch_ticket_metadata")).toEqual([]);
    expect(await controller.unlock("s3cret")).toBeNull();

    expect(state().isLocked).toBe(false);
    await settle(PREVIEW_DELAY_MS);
    expect(fake.calls("fetch_ticket_metadata")).toEqual([{ ticket: TICKET }]);
    await controller.handleReceive();
    await settle();
    expect(fake.calls("receive_file")).toEqual([{ ticket: TICKET, outputPath: DOWNLOADS, receiveId: expect.any(String) }]);
  });

  it("locks again when the text changes", async () => {
    mount();
    controller.handleTicketChange(locked);
    expect(await controller.unlock("s3cret")).toBeNull();
    controller.handleTicketChange(`${locked}x`);
    expect(state().isLocked).toBe(true);
    controller.handleTicketChange(locked);
    expect(state().isLocked).toBe(true);
    await settle(PREVIEW_DELAY_MS);
    expect(fake.calls("fetch_ticket_metadata")).toEqual([]);
  });
});

describe("receiving", () => {
  it("follows its receive from start to completion and records it once", async () => {
    mount();
    await settle();
    const receive = await startReceive();
    expect(receive.args).toEqual({ ticket: TICKET, outputPath: DOWNLOADS, receiveId: expect.any(String) });
    expect(state()).toMatchObject({ isReceiving: true, isTransporting: false, previewMetadata: null });

    fake.emit("quill:receive-started");
    expect(state().isTransporting).toBe(true);
    fake.emit("quill:receive-file-names", JSON.stringify([".quillferry-bundle-1/a/x.txt", ".quillferry-bundle-1/a/y.txt", "b.txt"]));
    fake.emit("quill:receive-progress", "0:2000:0");
    fake.emit("quill:receive-progress", "1000:2000:500000");
    fake.emit("quill:receive-progress", "1:2");
    await settle(PROGRESS_REDRAW_MS);
    expect(state().transferProgress).toMatchObject({ bytesTransferred: 1000, totalBytes: 2000, speedBps: 500, percentage: 50, etaSeconds: 4 });
    await settle(4000 - PROGRESS_REDRAW_MS);
    fake.emit("quill:receive-progress", "2000:2000:500000");
    fake.emit("quill:receive-completed");
    // Complete once the call answers under which names it saved.
    expect(state()).toMatchObject({ isCompleted: false });
    receive.resolve({ summary: "Downloaded 3 files, 2000 bytes", folder: DOWNLOADS, savedNames: ["a (1)", "b.txt"] });
    await settle();

    expect(state()).toMatchObject({ isReceiving: false, isTransporting: false, isCompleted: true, transferProgress: null });
    expect(state().transferMetadata).toMatchObject({ fileName: "2 items", fileSize: 2000, duration: 4000, downloadPath: DOWNLOADS });
    fake.emit("quill:receive-completed");
    expect(records()).toHaveLength(1);
    expect(records()[0]).toMatchObject({ direction: "received", status: "completed", fileName: "2 items", fileSize: 2000, duration: 4000, savePath: DOWNLOADS });
    expect(sendSystemNotification).toHaveBeenCalledTimes(1);
    expect(sendSystemNotification).toHaveBeenCalledWith({ title: "Download complete", body: "2 items" });
    expect(playRingtone).toHaveBeenCalledExactlyOnceWith("chime");
  });

  it("redraws the progress at most once a period, the final report at once", async () => {
    mount();
    await startReceive();
    fake.emit("quill:receive-started");
    const shown: (number | undefined)[] = [];
    controller.subscribe(() => shown.push(state().transferProgress?.bytesTransferred));
    fake.emit("quill:receive-progress", "0:1000:0");
    fake.emit("quill:receive-progress", "100:1000:1000");
    fake.emit("quill:receive-progress", "200:1000:1000");
    expect(shown).toEqual([0]);
    await settle(PROGRESS_REDRAW_MS);
    expect(shown).toEqual([0, 200]);
    fake.emit("quill:receive-progress", "300:1000:1000");
    fake.emit("quill:receive-progress", "1000:1000:1000");
    expect(shown).toEqual([0, 200, 1000]);
    await settle(PROGRESS_REDRAW_MS);
    expect(shown).toHaveLength(3);
    // Reports that are not drawn still keep the stall watchdog quiet.
    for (let at = 0; at < STALL_LIMIT_MS + 5000; at += 50) {
      fake.emit("quill:receive-progress", `${300 + at}:1000000:1000`);
      await settle(50);
    }
    expect(state().alertDialog.isOpen).toBe(false);
  });

  it("names content that was already present by its preview, with its size", async () => {
    mount();
    controller.handleTicketChange(TICKET);
    await settle(PREVIEW_DELAY_MS);
    const receive = await startReceive();
    useAppSettingStore.setState({ transferSounds: false });
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-completed");
    receive.resolve();
    await settle();
    expect(state().transferMetadata).toMatchObject({ fileName: `${TICKET}.pdf`, fileSize: 10 });
    expect(records()[0]).toMatchObject({ fileName: `${TICKET}.pdf`, fileSize: 10 });
    expect(playRingtone).not.toHaveBeenCalled();
  });

  it("keeps a folder's receive running while it is unpacked, then gives it the size the preview showed", async () => {
    fake.handle("fetch_ticket_metadata", () => ({ file_name: ".quillferry-compressed-Photos_17.tar.zst", size: 293_000 }));
    mount();
    controller.handleTicketChange(TICKET);
    await settle(PREVIEW_DELAY_MS);
    const receive = await startReceive();
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-file-names", JSON.stringify([".quillferry-compressed-Photos_17.tar.zst"]));
    fake.emit("quill:receive-progress", "293400:293400:1000");
    fake.emit("quill:receive-completed");
    expect(state()).toMatchObject({ isReceiving: true, isCompleted: false });
    // No progress comes while unpacking: that is no stall.
    await settle(STALL_LIMIT_MS + 5000);
    expect(state().alertDialog.isOpen).toBe(false);
    expect(records()).toEqual([]);
    receive.resolve();
    await settle();
    expect(state()).toMatchObject({ isReceiving: false, isCompleted: true });
    expect(state().transferMetadata).toMatchObject({ fileName: "Photos", fileSize: 293_000 });
    expect(records()).toHaveLength(1);
  });

  it("names content that was already present \"Downloaded File\", size 0, when nothing previewed it", async () => {
    mount();
    const receive = await startReceive();
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-completed");
    receive.resolve();
    await settle();
    expect(state().transferMetadata).toMatchObject({ fileName: "Downloaded File", fileSize: 0 });
  });

  it("ignores receives that it did not start", async () => {
    mount();
    await settle();
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-file-names", JSON.stringify(["offer.zip"]));
    fake.emit("quill:receive-progress", "5:10:0");
    fake.emit("quill:receive-completed");
    expect(state()).toMatchObject({ isReceiving: false, isTransporting: false, isCompleted: false, fileNames: [], transferProgress: null });
    expect(records()).toEqual([]);
    expect(sendSystemNotification).not.toHaveBeenCalled();
  });

  it("beside another receive, completes on its own call's answer", async () => {
    mount();
    const receive = await startReceive();
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-started"); // the nearby dialog starts one too
    fake.emit("quill:receive-completed");
    expect(state().isCompleted).toBe(false);
    receive.resolve();
    await settle();
    expect(state().isCompleted).toBe(true);
    expect(records()).toHaveLength(1);
  });

  it("does not start twice on a double press", async () => {
    mount();
    controller.handleTicketChange(TICKET);
    await settle();
    await Promise.all([controller.handleReceive(), controller.handleReceive()]);
    await settle();
    expect(fake.calls("receive_file")).toHaveLength(1);
  });

  it("asks for a save folder when none can be found", async () => {
    fake.refuse("plugin:path|resolve_directory", "no downloads folder");
    mount();
    await startReceive();
    expect(fake.calls("receive_file")).toEqual([]);
    expect(state().alertDialog).toEqual({
      isOpen: true,
      title: "No Save Folder",
      description: "QuillFerry could not find your Downloads folder to save into. Check that it exists, then try again.",
    });
    controller.closeAlert();
    expect(state().alertDialog).toMatchObject({ isOpen: false, title: "No Save Folder" });
  });
});

describe("time limits", () => {
  it("times out every stalled receive, not only the first", async () => {
    mount();
    await settle();
    for (let round = 0; round < 2; round++) {
      await startReceive();
      fake.emit("quill:receive-started");
      fake.emit("quill:receive-progress", "0:100:0");
      await settle(20_000);
      fake.emit("quill:receive-progress", "10:100:1000");
      await settle(20_000);
      fake.emit("quill:receive-progress", "10:100:1000"); // the same count is no progress
      expect(state().isTransporting).toBe(true);
      await settle(STALL_LIMIT_MS - 20_000 + 1000);
      expect(state()).toMatchObject({ isReceiving: false, ticket: "" });
      expect(state().alertDialog).toMatchObject({ isOpen: true, title: "Transfer Timed Out", description: "The sender may have disconnected or network was lost." });
      expect(cancels()).toBe(round + 1);
      controller.closeAlert();
    }
    expect(records().map((r) => r.status)).toEqual(["cancelled", "cancelled"]);
  });

  it("gives up connecting when the start is never reported", async () => {
    const failed = vi.fn();
    window.addEventListener(RECEIVE_FAILED_EVENT, failed);
    mount();
    await startReceive();
    await settle(CONNECT_LIMIT_MS - 1);
    expect(state().isReceiving).toBe(true);
    await settle(1);
    expect(state()).toMatchObject({ isReceiving: false, ticket: TICKET });
    expect(state().alertDialog).toMatchObject({ title: "Transfer Failed", description: CONNECT_FAILED_TEXT });
    expect(cancels()).toBe(1);
    expect(failed).toHaveBeenCalledTimes(1);
    expect(useReceiveStatusStore.getState().isReceiving).toBe(false);
    window.removeEventListener(RECEIVE_FAILED_EVENT, failed);
  });
});

describe("cancelling", () => {
  it.each([
    { name: "while connecting", events: [], cancel: true, record: true },
    { name: "while receiving", events: ["started"], cancel: true, record: true },
    // Its own id stops only its own receive, whatever else runs.
    { name: "after another receive started", events: ["started", "started"], cancel: true, record: true },
    { name: "while connecting beside a running receive", events: ["progress"], cancel: true, record: true },
    { name: "after completion", events: ["started", "completed", "answered"], cancel: false, record: false },
  ])("$name: native cancel $cancel", async ({ events, cancel, record }) => {
    mount();
    const receive = await startReceive();
    for (const event of events) {
      if (event === "answered") {
        receive.resolve();
        await settle();
      } else {
        fake.emit(`quill:receive-${event}`, event === "progress" ? "5:10:0" : null);
      }
    }
    const completedRecords = records().length;
    controller.resetForNewTransfer();
    await settle();
    expect(cancels()).toBe(cancel ? 1 : 0);
    if (cancel) {
      const started = fake.calls("receive_file")[0] as { receiveId: string };
      expect(fake.calls("cancel_receive")).toEqual([{ receiveId: started.receiveId }]);
    }
    expect(records().length - completedRecords).toBe(record ? 1 : 0);
    if (record) expect(records()[0]).toMatchObject({ status: "cancelled", fileName: "Unknown", fileSize: 0, duration: 0 });
    expect(state()).toMatchObject({ ticket: "", isReceiving: false, isCompleted: false, transferMetadata: null });
  });

  it("does not cancel natively from an idle screen", async () => {
    mount();
    controller.resetForNewTransfer();
    await settle();
    expect(cancels()).toBe(0);
    expect(records()).toEqual([]);
  });

  it("records the last part of the first announced name and ignores the late failure", async () => {
    mount();
    const receive = await startReceive();
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-file-names", JSON.stringify(["photos/summer/beach.jpg"]));
    controller.resetForNewTransfer();
    receive.reject(kinded("cancelled", "cancelled"));
    await settle();
    expect(records().map((r) => r.fileName)).toEqual(["beach.jpg"]);
    expect(state().alertDialog.isOpen).toBe(false);
  });

  it("returns to the entry when another screen's cancel aborts its receive", async () => {
    mount();
    const receive = await startReceive();
    fake.emit("quill:receive-started");
    receive.reject(kinded("cancelled", "cancelled"));
    await settle();
    expect(state()).toMatchObject({ isReceiving: false, isTransporting: false, ticket: TICKET });
    expect(state().alertDialog.isOpen).toBe(false);
    expect(records().map((r) => r.status)).toEqual(["cancelled"]);
  });
});

describe("failures", () => {
  it.each([
    [kinded("folder-not-writable", "Permission denied (os error 13)"), receiveErrorMessage("folder-not-writable", DOWNLOADS)],
    [kinded("disk-full", "Failed to receive file: error exporting a: the disk is full"), receiveErrorMessage("disk-full", DOWNLOADS)],
    [kinded("sender-unreachable", "Failed to receive file: Connection failed: timed out"), CONNECT_FAILED_TEXT],
    // The text is never read: only the kind decides.
    [kinded("other", "Failed to receive file: Connection failed"), receiveErrorMessage("other", DOWNLOADS)],
    ["Failed to receive file: boom", receiveErrorMessage("other", DOWNLOADS)],
  ])("%s", async (error, message) => {
    const failed = vi.fn();
    window.addEventListener(RECEIVE_FAILED_EVENT, failed);
    mount();
    const receive = await startReceive();
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-file-names", JSON.stringify(["a.txt"]));
    receive.reject(error);
    await settle();
    expect(state()).toMatchObject({ isReceiving: false, isTransporting: false, isCompleted: false, ticket: TICKET, fileNames: ["a.txt"] });
    expect(state().alertDialog).toEqual({ isOpen: true, title: "Transfer Failed", description: message });
    expect(playErrorTone).toHaveBeenCalledTimes(1);
    expect(failed).toHaveBeenCalledTimes(1);
    expect(records()).toEqual([]);
    // The same ticket can be tried again, and the watchdog of the failed receive is gone.
    await settle(STALL_LIMIT_MS * 2);
    expect(state().alertDialog.title).toBe("Transfer Failed");
    await controller.handleReceive();
    expect(fake.calls("receive_file")).toHaveLength(2);
    window.removeEventListener(RECEIVE_FAILED_EVENT, failed);
  });
});
