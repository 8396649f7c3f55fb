import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake, invokeCommand } from "../test/fakeBridge";
import { installFakeStoreFiles } from "../test/fakeStoreFile";
import { displayNameOf, SenderController, SHARE_CHECK_INTERVAL_MS } from "./sender";
import { unlockTicket } from "../lib/ticketPassword";
import { useHistoryStore } from "../stores/history";
import { useAppSettingStore } from "../stores/settings";
import { useTransferStore } from "../stores/transfer";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const BUNDLE = "/tmp/.quillferry-bundle-1700000000000";
const ARCHIVE = "/tmp/.quillferry-compressed-photos_1700000000000.tar.zst";
const initial = useTransferStore.getState();

/** The shell's one share slot, as the native side keeps it. */
let nativeShare: string | null;
let issued: number;
let controller: SenderController;
let detach: () => void;

function installShell() {
  fake.reset();
  installFakeStoreFiles();
  nativeShare = null;
  issued = 0;
  fake.handle("start_sharing", () => {
    if (nativeShare) throw "Already sharing a file. Please stop current share first.";
    issued += 1;
    nativeShare = `blobticket${issued}`;
    return nativeShare;
  });
  fake.handle("stop_sharing", ({ ticket }) => {
    if (ticket === undefined || ticket === nativeShare) nativeShare = null;
    return null;
  });
  fake.handle("get_sharing_status", () => nativeShare);
  fake.handle("bundle_files_for_transfer", () => BUNDLE);
  fake.handle("compress_for_transfer", () => ARCHIVE);
  fake.handle("check_path_type", ({ path }) => (String(path).endsWith(".pdf") ? "file" : "directory"));
  fake.handle("get_file_size", () => 4_900_000);
  fake.refuse("plugin:native-utils|start_foreground_service");
  fake.refuse("plugin:native-utils|stop_foreground_service");
}

const state = () => useTransferStore.getState();
const flush = () => vi.advanceTimersByTimeAsync(0);
const names = () => fake.invokedNames().filter((name) => !name.startsWith("plugin:"));

const SHARE_EVENTS = ["quill:transfer-started", "quill:transfer-completed", "quill:transfer-failed"];

/** Emits a native event; a share's own events name the share the shell runs. */
async function emit(event: string, payload: unknown = SHARE_EVENTS.includes(event) ? { ticket: nativeShare } : null) {
  fake.emit(event, payload);
  await flush();
}

/** A share of ours waiting for its receiver. */
async function sharing(path = "C:\\Users\\a\\report.pdf", kind: "file" | "directory" = "file") {
  await controller.handleFileSelect(path, kind);
  expect(await controller.startSharing()).toBe(true);
  expect(state().viewState).toBe("SHARING");
}

async function transporting(totalBytes = 5_000_000) {
  await sharing();
  await emit("quill:transfer-started");
  await emit("quill:transfer-progress", `${totalBytes / 2}:${totalBytes}:1000000`);
  await vi.advanceTimersByTimeAsync(1000);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  installShell();
  useTransferStore.setState(initial, true);
  useHistoryStore.setState({ records: [] });
  useAppSettingStore.setState({ deviceName: "" });
  controller = new SenderController();
  detach = controller.attach();
});

afterEach(() => {
  detach();
  vi.useRealTimers();
});

describe("displayNameOf", () => {
  it.each([
    ["C:\\Users\\a\\report.pdf", "report.pdf"],
    ["/home/a/photos", "photos"],
    [BUNDLE, "Multiple Files"],
    ["", "Unknown"],
    [null, "Unknown"],
    ["/home/a/", "Unknown"],
  ])("%s → %s", (path, name) => expect(displayNameOf(path)).toBe(name));
});

describe("starting a share", () => {
  it("does nothing without a selection", async () => {
    expect(await controller.startSharing()).toBe(false);
    expect(names().filter((n) => n !== "get_sharing_status")).toEqual([]);
  });

  it.each([
    {
      what: "one file: only start_sharing",
      select: (c: SenderController) => c.handleFileSelect("C:\\a\\report.pdf", "file"),
      commands: ["start_sharing"],
      sharedPath: "C:\\a\\report.pdf",
      after: { selectedPath: "C:\\a\\report.pdf", pathType: "file", totalFileCount: 0 },
    },
    {
      what: "one folder: packed, the archive shared, the folder kept as selection",
      select: (c: SenderController) => c.handleFileSelect("/home/a/photos", "directory"),
      commands: ["compress_for_transfer", "start_sharing"],
      sharedPath: ARCHIVE,
      after: { selectedPath: "/home/a/photos", pathType: "directory", totalFileCount: 0 },
    },
    {
      what: "three items: bundled, not packed",
      select: async (c: SenderController) => c.handleMultiSelect(["/a/1.txt", "/a/2.txt", "/a/dir"]),
      commands: ["bundle_files_for_transfer", "start_sharing"],
      sharedPath: BUNDLE,
      after: { selectedPath: BUNDLE, pathType: "directory", totalFileCount: 3, currentFileIndex: 0 },
    },
  ])("$what", async ({ select, commands, sharedPath, after }) => {
    await select(controller);
    invokeCommand.mockClear();
    expect(await controller.startSharing()).toBe(true);
    expect(names().filter((n) => n !== "get_sharing_status")).toEqual(commands);
    expect(fake.calls("start_sharing")).toEqual([{ path: sharedPath }]);
    expect(state()).toMatchObject({ ...after, viewState: "SHARING", ticket: "blobticket1", shareTicket: "blobticket1", isLoading: false });
    if (commands[0] === "bundle_files_for_transfer") expect(fake.calls("bundle_files_for_transfer")).toEqual([{ paths: ["/a/1.txt", "/a/2.txt", "/a/dir"] }]);
  });

  it("shares the folder itself when packing fails", async () => {
    fake.handle("compress_for_transfer", () => {
      throw "Failed to create archive: disk full";
    });
    await controller.handleFileSelect("/home/a/photos", "directory");
    expect(await controller.startSharing()).toBe(true);
    expect(fake.calls("start_sharing")).toEqual([{ path: "/home/a/photos" }]);
    expect(state().alertDialog.isOpen).toBe(false);
  });

  it("sends the device name only when one is set", async () => {
    useAppSettingStore.setState({ deviceName: "Studio PC" });
    await sharing();
    expect(fake.calls("start_sharing")[0]).toEqual({ path: "C:\\Users\\a\\report.pdf", deviceName: "Studio PC" });
  });

  it("locks the shown ticket with a password and keeps the bare one to stop it by", async () => {
    await controller.handleFileSelect("/a/report.pdf", "file");
    expect(await controller.startSharing("s3cret")).toBe(true);
    const { ticket, shareTicket } = state();
    expect(shareTicket).toBe("blobticket1");
    expect(ticket).toMatch(/^blob::pw:v1\./);
    expect(await unlockTicket(ticket!, "s3cret")).toBe("blobticket1");
  });

  it("reports a refused start and stays idle with the selection kept", async () => {
    nativeShare = "blobothers";
    await controller.handleFileSelect("/a/report.pdf", "file");
    expect(await controller.startSharing()).toBe(false);
    expect(state()).toMatchObject({ viewState: "IDLE", selectedPath: "/a/report.pdf", isLoading: false, ticket: null, shareTicket: null });
    expect(state().alertDialog).toEqual({
      isOpen: true,
      title: "common:errors.sharingFailed",
      description: "common:errors.sharingFailedDesc: Already sharing a file. Please stop current share first.",
      type: "error",
    });
    expect(nativeShare).toBe("blobothers");
  });

  it("after a bundle the failed start keeps the bundle folder as the selection", async () => {
    fake.handle("start_sharing", () => {
      throw "Failed to start sharing: no readable files";
    });
    controller.handleMultiSelect(["/a/1.txt", "/a/2.txt"]);
    expect(await controller.startSharing()).toBe(false);
    expect(state()).toMatchObject({ selectedPath: BUNDLE, pathType: "directory", viewState: "IDLE" });
  });

  it("ends a share whose ticket could not be locked, so the share slot is free again", async () => {
    const digest = vi.spyOn(crypto.subtle, "importKey").mockRejectedValue(new Error("no crypto"));
    await controller.handleFileSelect("/a/report.pdf", "file");
    expect(await controller.startSharing("pw")).toBe(false);
    digest.mockRestore();
    await flush();
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blobticket1" }]);
    expect(nativeShare).toBeNull();
    expect(state()).toMatchObject({ viewState: "IDLE", shareTicket: null, ticket: null });
  });
});

describe("transfer events", () => {
  it("started → transporting; progress reaches the store at most every 50 ms", async () => {
    await sharing();
    await emit("quill:transfer-started");
    expect(state().viewState).toBe("TRANSPORTING");
    await emit("quill:transfer-progress", "500:1000:2048000");
    expect(state().transferProgress).toBeNull();
    await vi.advanceTimersByTimeAsync(50);
    expect(state().transferProgress).toMatchObject({ bytesTransferred: 500, totalBytes: 1000, speedBps: 2048, percentage: 50 });
    await emit("quill:transfer-progress", "1:2");
    await vi.advanceTimersByTimeAsync(50);
    expect(state().transferProgress?.bytesTransferred).toBe(500);
  });

  it("advances the current file of a multi-item send", async () => {
    controller.handleMultiSelect(["/a/1.bin", "/a/2.bin", "/a/3.bin"]);
    await controller.startSharing();
    await emit("quill:transfer-started");
    await emit("quill:transfer-progress", "2000000:9000000:0");
    await emit("quill:transfer-progress", "50000:9000000:0");
    expect(state().currentFileIndex).toBe(1);
  });

  it("completed: completion record, history, the share stopped by its ticket, the content's size read again for both", async () => {
    await transporting(5_000_000);
    await emit("quill:transfer-completed");
    await vi.advanceTimersByTimeAsync(10);
    expect(state()).toMatchObject({ viewState: "SUCCESS", transferProgress: null, shareTicket: null });
    expect(state().transferMetadata).toMatchObject({ fileName: "report.pdf", fileSize: 4_900_000, duration: 1010, pathType: "file" });
    expect(state().transferMetadata?.wasStopped).toBeUndefined();
    expect(useHistoryStore.getState().records).toMatchObject([
      { direction: "sent", status: "completed", fileName: "report.pdf", fileSize: 4_900_000, duration: 1010 },
    ]);
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blobticket1" }]);
    expect(fake.calls("get_file_size")).toEqual([{ path: "C:\\Users\\a\\report.pdf" }]);
  });

  it("completed: a failed size lookup keeps the size of the last progress", async () => {
    fake.refuse("get_file_size", "Path does not exist");
    await transporting(5_000_000);
    await emit("quill:transfer-completed");
    await vi.advanceTimersByTimeAsync(10);
    expect(state().transferMetadata?.fileSize).toBe(5_000_000);
    expect(useHistoryStore.getState().records).toMatchObject([{ status: "completed", fileSize: 5_000_000 }]);
  });

  it("failed: cancelled record and history; the share waits until the user leaves", async () => {
    await transporting();
    await emit("quill:transfer-failed");
    expect(state().viewState).toBe("SUCCESS");
    expect(state().transferMetadata).toMatchObject({ fileName: "report.pdf", fileSize: 0, wasStopped: true, duration: 1000 });
    expect(useHistoryStore.getState().records).toMatchObject([{ status: "cancelled", fileSize: 0 }]);
    expect(fake.calls("stop_sharing")).toEqual([]);
    await controller.stopSharing();
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blobticket1" }]);
    expect(state().viewState).toBe("IDLE");
  });

  it.each([
    ["idle with nothing shared", async () => {}],
    ["idle with a file selected but not shared", () => controller.handleFileSelect("/a/report.pdf", "file")],
  ])("events of another window's share are ignored while %s", async (_what, setup) => {
    await setup();
    nativeShare = "blobtray";
    await emit("quill:transfer-started");
    await emit("quill:transfer-completed");
    await vi.advanceTimersByTimeAsync(100);
    expect(state().viewState).toBe("IDLE");
    expect(useHistoryStore.getState().records).toEqual([]);
    expect(fake.calls("stop_sharing")).toEqual([]);
  });

  it("the completion or failure of another share leaves ours as it is", async () => {
    await transporting();
    await emit("quill:transfer-completed", { ticket: "blobother" });
    await emit("quill:transfer-failed", { ticket: "blobother" });
    await emit("quill:transfer-failed", null);
    await vi.advanceTimersByTimeAsync(100);
    expect(state()).toMatchObject({ viewState: "TRANSPORTING", shareTicket: "blobticket1" });
    expect(useHistoryStore.getState().records).toEqual([]);
    expect(fake.calls("stop_sharing")).toEqual([]);
  });

  it("a start of a share that replaced ours elsewhere clears this view and stops nothing", async () => {
    await sharing();
    nativeShare = "blobtray"; // ours was stopped elsewhere and another window shares now
    await emit("quill:transfer-started");
    expect(state()).toMatchObject({ viewState: "IDLE", shareTicket: null, ticket: null });
    await emit("quill:transfer-completed");
    expect(useHistoryStore.getState().records).toEqual([]);
    expect(fake.calls("stop_sharing")).toEqual([]);
  });

  it("a waiting share that ended elsewhere is cleared at the next check", async () => {
    await sharing();
    nativeShare = null;
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS);
    expect(state()).toMatchObject({ viewState: "IDLE", ticket: null, selectedPath: null });
  });

  it("a waiting share still held by the shell stays", async () => {
    await sharing();
    await vi.advanceTimersByTimeAsync(SHARE_CHECK_INTERVAL_MS * 3);
    expect(state().viewState).toBe("SHARING");
  });

  it("completion after the user stopped the transport changes nothing", async () => {
    await transporting();
    await controller.stopSharing();
    const before = state().transferMetadata;
    await emit("quill:transfer-completed");
    await vi.advanceTimersByTimeAsync(20);
    expect(state().transferMetadata).toBe(before);
    expect(useHistoryStore.getState().records).toHaveLength(1);
  });
});

describe("multi-receive", () => {
  async function broadcasting() {
    await sharing();
    state().chooseBroadcastMode(true);
    await emit("quill:transfer-started");
    await emit("quill:transfer-progress", "500:1000:0");
  }

  it("a completed receiver leaves the ticket, writes no history and clears the progress after 1.5 s", async () => {
    await broadcasting();
    expect(state().viewState).toBe("SHARING");
    await emit("quill:transfer-completed");
    await vi.advanceTimersByTimeAsync(10);
    expect(state()).toMatchObject({ viewState: "SHARING", ticket: "blobticket1" });
    useTransferStore.setState({ transferProgress: { bytesTransferred: 1, totalBytes: 1, speedBps: 0, percentage: 100 } });
    await vi.advanceTimersByTimeAsync(1500);
    expect(state().transferProgress).toBeNull();
    expect(useHistoryStore.getState().records).toEqual([]);
    expect(fake.calls("stop_sharing")).toEqual([]);
  });

  it("a failed receiver clears the progress at once", async () => {
    await broadcasting();
    useTransferStore.setState({ transferProgress: { bytesTransferred: 1, totalBytes: 2, speedBps: 0, percentage: 50 } });
    await emit("quill:transfer-failed");
    expect(state()).toMatchObject({ viewState: "SHARING", transferProgress: null });
  });

  it("stop ends the share by its ticket and waits for it", async () => {
    await broadcasting();
    await controller.stopSharing();
    expect(state()).toMatchObject({ viewState: "IDLE", isBroadcastMode: false, ticket: null });
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blobticket1" }]);
    expect(nativeShare).toBeNull();
  });
});

describe("stop and reset", () => {
  it("while waiting: back to idle with no history", async () => {
    await sharing();
    await controller.stopSharing();
    await flush();
    expect(state()).toMatchObject({ viewState: "IDLE", selectedPath: null, ticket: null, shareTicket: null });
    expect(useHistoryStore.getState().records).toEqual([]);
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blobticket1" }]);
  });

  it("while transporting: cancelled record (size and duration 0), history, ticket and selection cleared", async () => {
    await transporting();
    await controller.stopSharing();
    await flush();
    expect(state()).toMatchObject({ viewState: "SUCCESS", ticket: null, selectedPath: null, pathType: null, transferProgress: null });
    expect(state().transferMetadata).toMatchObject({ fileName: "report.pdf", fileSize: 0, duration: 0, wasStopped: true });
    expect(useHistoryStore.getState().records).toMatchObject([{ status: "cancelled", fileSize: 0, duration: 0 }]);
    expect(fake.calls("stop_sharing")).toEqual([{ ticket: "blobticket1" }]);
    await controller.stopSharing();
    expect(state().viewState).toBe("IDLE");
    expect(fake.calls("stop_sharing")).toHaveLength(1);
  });

  it("new transfer after a completion returns to idle without ending anyone else's share", async () => {
    await transporting();
    await emit("quill:transfer-completed");
    await vi.advanceTimersByTimeAsync(10);
    nativeShare = "blobtray";
    await controller.stopSharing();
    await flush();
    expect(state().viewState).toBe("IDLE");
    expect(nativeShare).toBe("blobtray");
    expect(fake.calls("stop_sharing").every((args) => args.ticket === "blobticket1")).toBe(true);
  });

  it("a stale window never stops a share it does not hold", async () => {
    await controller.handleFileSelect("/a/report.pdf", "file");
    nativeShare = "blobtray";
    await controller.stopSharing();
    expect(fake.calls("stop_sharing")).toEqual([]);
    expect(nativeShare).toBe("blobtray");
  });
});

describe("selection", () => {
  it("one item replaces a multi-item selection and its counts", async () => {
    controller.handleMultiSelect(["/a/1", "/a/2", "/a/3"]);
    await controller.handleFileSelect("/a/report.pdf");
    expect(state()).toMatchObject({ selectedPath: "/a/report.pdf", selectedPaths: [], pathType: "file", totalFileCount: 0 });
  });

  it("a failed kind check leaves the path selected without a kind", async () => {
    fake.refuse("check_path_type", "Path does not exist");
    await controller.handleFileSelect("/gone");
    expect(state()).toMatchObject({ selectedPath: "/gone", pathType: null });
  });
});

describe("copyTicket", () => {
  it("copies the shown ticket and keeps the flag for 2 s from the first copy", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    await sharing();
    await controller.copyTicket();
    expect(writeText).toHaveBeenCalledWith("blobticket1");
    expect(state().copySuccess).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    await controller.copyTicket();
    await vi.advanceTimersByTimeAsync(1000);
    expect(state().copySuccess).toBe(false);
    vi.unstubAllGlobals();
  });

  it("reports a clipboard failure", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: vi.fn().mockRejectedValue(new Error("denied")) } });
    await sharing();
    await controller.copyTicket();
    expect(state().alertDialog).toMatchObject({ isOpen: true, title: "common:errors.copyFailed", description: "common:errors.copyFailedDesc: denied" });
    vi.unstubAllGlobals();
  });
});
