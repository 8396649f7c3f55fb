import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import {
  attachLaunchIntents,
  launchIntentReducer,
  launchPathOf,
  pendingLaunchPath,
  resetLaunchIntents,
  type LaunchIntentEffect,
  type LaunchIntentEvent,
} from "./launchIntent";
import { useTransferStore } from "../stores/transfer";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

const initial = useTransferStore.getState();
const transfer = () => useTransferStore.getState();
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** The shell's waiting path: set by a launch, taken by check_launch_intent. */
let shellPending: string | null;
let detach: (() => void) | null;
const showSend = vi.fn();

function launch(path: string) {
  shellPending = path;
  fake.emit("launch-intent", path);
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  fake.reset();
  resetLaunchIntents();
  showSend.mockClear();
  useTransferStore.setState(initial, true);
  shellPending = null;
  detach = null;
  fake.handle("check_launch_intent", () => {
    const path = shellPending;
    shellPending = null;
    return path;
  });
  fake.handle("check_path_type", ({ path }) => (String(path).endsWith(".pdf") ? "file" : "directory"));
});

afterEach(() => detach?.());

async function mount() {
  detach = attachLaunchIntents({ showSend });
  await flush();
}

describe("launchPathOf", () => {
  it.each([
    ["C:\\a\\b.pdf", "C:\\a\\b.pdf"],
    [{ payload: "/a/b" }, "/a/b"],
    ["", null],
    [null, null],
    [{ payload: 3 }, null],
  ])("%j → %j", (payload, path) => expect(launchPathOf(payload)).toBe(path));
});

describe("the launch intent flow", () => {
  it.each<{ name: string; pending: string | null; event: LaunchIntentEvent; next: string | null; effects: LaunchIntentEffect[] }>([
    {
      name: "a path offered to an idle sender is checked at once",
      pending: null,
      event: { type: "offered", path: "/a/x.pdf", idle: true },
      next: "/a/x.pdf",
      effects: [{ type: "showSend" }, { type: "checkPathType", path: "/a/x.pdf" }],
    },
    { name: "a path offered during a share waits", pending: null, event: { type: "offered", path: "/a/x.pdf", idle: false }, next: "/a/x.pdf", effects: [{ type: "showSend" }] },
    { name: "a newer path replaces a waiting one", pending: "/a/old.pdf", event: { type: "offered", path: "/a/new.pdf", idle: false }, next: "/a/new.pdf", effects: [{ type: "showSend" }] },
    { name: "an idle sender takes the waiting path", pending: "/a/x.pdf", event: { type: "applyRequested", idle: true }, next: "/a/x.pdf", effects: [{ type: "checkPathType", path: "/a/x.pdf" }] },
    { name: "a busy sender does not", pending: "/a/x.pdf", event: { type: "applyRequested", idle: false }, next: "/a/x.pdf", effects: [] },
    { name: "nothing waits", pending: null, event: { type: "applyRequested", idle: true }, next: null, effects: [] },
    {
      name: "the kind is known: selected once",
      pending: "/a/x",
      event: { type: "kindKnown", path: "/a/x", kind: "directory", idle: true },
      next: null,
      effects: [{ type: "select", path: "/a/x", kind: "directory" }],
    },
    { name: "a kind for a path replaced meanwhile", pending: "/a/new", event: { type: "kindKnown", path: "/a/old", kind: "file", idle: true }, next: "/a/new", effects: [] },
    { name: "a kind that comes after a share began", pending: "/a/x", event: { type: "kindKnown", path: "/a/x", kind: "file", idle: false }, next: "/a/x", effects: [] },
  ])("$name", ({ pending, event, next, effects }) => {
    const step = launchIntentReducer({ pending }, event);
    expect(step.state.pending).toBe(next);
    expect(step.effects).toEqual(effects);
  });
});

describe("launch intents", () => {
  it("the first mount takes the start argument and selects it as a file", async () => {
    shellPending = "C:\\Users\\a\\report.pdf";
    await mount();
    expect(showSend).toHaveBeenCalled();
    expect(transfer()).toMatchObject({ selectedPath: "C:\\Users\\a\\report.pdf", pathType: "file" });
  });

  it("a second launch replaces a multi-item selection wholly", async () => {
    useTransferStore.setState({ selectedPath: "/x/1", selectedPaths: ["/x/1", "/x/2"], totalFileCount: 2, pathType: "file" });
    await mount();
    launch("/home/a/photos");
    await flush();
    expect(transfer()).toMatchObject({ selectedPath: "/home/a/photos", selectedPaths: [], totalFileCount: 0, pathType: "directory" });
  });

  it("an applied event is not applied again after a visit to the settings page", async () => {
    await mount();
    launch("/a/one.pdf");
    await flush();
    transfer().clearSelection();
    detach!();
    await mount(); // back from /settings
    expect(transfer().selectedPath).toBeNull();
    expect(fake.calls("check_path_type")).toHaveLength(1);
  });

  it("waits while a share runs and applies once the sender is idle again", async () => {
    useTransferStore.setState({ viewState: "TRANSPORTING", selectedPath: "/a/sending.pdf", pathType: "file", ticket: "blobx" });
    await mount();
    launch("/a/later.pdf");
    await flush();
    expect(transfer().selectedPath).toBe("/a/sending.pdf");
    expect(pendingLaunchPath()).toBe("/a/later.pdf");
    expect(showSend).toHaveBeenCalled();

    useTransferStore.setState({ viewState: "SUCCESS" });
    await flush();
    expect(transfer().selectedPath).toBe("/a/sending.pdf");
    transfer().resetToIdle();
    await flush();
    expect(transfer()).toMatchObject({ selectedPath: "/a/later.pdf", pathType: "file" });
    expect(pendingLaunchPath()).toBeNull();
  });

  it("a waiting path survives the page's unmount and the newest launch wins", async () => {
    useTransferStore.setState({ viewState: "SHARING", selectedPath: "/a/s.pdf" });
    await mount();
    launch("/a/old.pdf");
    await flush();
    launch("/a/new.pdf");
    await flush();
    detach!();
    detach = null;
    transfer().resetToIdle();
    await mount();
    expect(transfer().selectedPath).toBe("/a/new.pdf");
  });

  it("uses the event's path when the shell cannot be asked", async () => {
    await mount();
    fake.refuse("check_launch_intent", "boom");
    fake.emit("launch-intent", { payload: "/a/x.pdf" });
    await flush();
    expect(transfer().selectedPath).toBe("/a/x.pdf");
  });

  it("keeps a path whose kind is unknown selected without a kind", async () => {
    fake.refuse("check_path_type", "Path does not exist");
    shellPending = "/gone";
    await mount();
    expect(transfer()).toMatchObject({ selectedPath: "/gone", pathType: null });
  });

  it("ignores an empty event", async () => {
    await mount();
    fake.emit("launch-intent", "");
    await flush();
    expect(fake.calls("check_launch_intent")).toHaveLength(1);
  });
});
