import { describe, expect, it } from "vitest";
import type { TransferMetadata } from "../lib/completion";
import { playFlow } from "../test/playFlow";
import { initialTransferValues, type TransferValues } from "../stores/transfer";
import { BROADCAST_RESET_MS, initialSendInner, sendReducer, type SendEffect, type SendEvent, type SendFlowInner, type SendFlowState } from "./send";

const TICKET = "blobticket1";
const PATH = "/home/ada/report.pdf";

function flow(view: Partial<TransferValues> = {}, inner: Partial<SendFlowInner> = {}): SendFlowState {
  return { view: { ...initialTransferValues, ...view }, inner: { ...initialSendInner, ...inner } };
}

/** A share of ours waiting for its receiver. */
const sharing = (view: Partial<TransferValues> = {}, inner: Partial<SendFlowInner> = {}) =>
  flow({ viewState: "SHARING", ticket: TICKET, shareTicket: TICKET, selectedPath: PATH, pathType: "file", ...view }, inner);

/** Our share moving bytes, 2000 of 4000 reported. */
const transporting = (view: Partial<TransferValues> = {}, inner: Partial<SendFlowInner> = {}) =>
  sharing(
    { viewState: "TRANSPORTING", ...view },
    { startTime: 1000, latest: { bytesTransferred: 2000, totalBytes: 4000, speedBps: 1, percentage: 50 }, ...inner },
  );

const play = (events: SendEvent[], from: SendFlowState) => playFlow(sendReducer, events, from);

const types = (effects: SendEffect[]) => effects.map((effect) => effect.type).filter((type) => type !== "stopTimer");

describe("whose transfer starts", () => {
  const shown = { bytesTransferred: 10, totalBytes: 20, speedBps: 1, percentage: 50 };
  it.each<{ name: string; from: SendFlowState; event: SendEvent; viewState: string; effects: string[]; inFlight?: number; view?: object }>([
    { name: "our share, confirmed", from: sharing(), event: { type: "started", ticket: TICKET, verdict: "ours", now: 5 }, viewState: "TRANSPORTING", effects: ["foreground", "startTimer"] },
    // Without an answer the share is taken to be ours, as it was a moment ago.
    { name: "our share, unconfirmed", from: sharing(), event: { type: "started", ticket: TICKET, verdict: "unknown", now: 5 }, viewState: "TRANSPORTING", effects: ["foreground", "startTimer"] },
    { name: "a share that replaced ours elsewhere", from: sharing(), event: { type: "started", ticket: TICKET, verdict: "gone", now: 5 }, viewState: "IDLE", effects: ["foreground"] },
    { name: "a start judged for a share this window no longer holds", from: sharing({ shareTicket: "blobticket2" }), event: { type: "started", ticket: TICKET, verdict: "ours", now: 5 }, viewState: "SHARING", effects: [] },
    {
      name: "a first receiver of a multi-receive share",
      from: sharing({ isBroadcastMode: true }),
      event: { type: "started", ticket: TICKET, verdict: "ours", now: 5 },
      viewState: "SHARING",
      effects: ["foreground"],
      inFlight: 1,
    },
    {
      name: "a second receiver while one is served",
      from: sharing({ isBroadcastMode: true, transferProgress: shown }, { inFlight: 1 }),
      event: { type: "started", ticket: TICKET, verdict: "ours", now: 5 },
      viewState: "SHARING",
      effects: ["foreground"],
      inFlight: 1,
      view: { transferProgress: shown },
    },
  ])("$name → $viewState", ({ from, event, viewState, effects, inFlight, view }) => {
    const { state, effects: asked } = play([event], from);
    expect(state.view.viewState).toBe(viewState);
    expect(types(asked)).toEqual(effects);
    if (inFlight !== undefined) expect(state.inner.inFlight).toBe(inFlight);
    if (view) expect(state.view).toMatchObject(view);
  });
});

describe("the end of a transfer", () => {
  it.each<{ name: string; from: SendFlowState }>([
    { name: "stopped by the user", from: transporting({}, { stoppedByUser: true }) },
    { name: "on an idle screen", from: transporting({ viewState: "IDLE" }) },
    { name: "without a selection", from: transporting({ selectedPath: null }) },
    { name: "without a share of ours", from: transporting({ shareTicket: null }) },
  ])("is ignored $name", ({ from }) => {
    for (const event of [{ type: "completed" }, { type: "completionDue", now: 9 }, { type: "failed", now: 9 }] as const) {
      const { state, effects } = play([event], from);
      expect(state.view).toBe(from.view);
      expect(effects).toEqual([]);
    }
  });

  it("a completion shows the last progress, pauses, then records the delivery and stops the share", () => {
    const completed = play([{ type: "completed" }], transporting());
    expect(completed.state.view.transferProgress?.bytesTransferred).toBe(2000);
    expect(completed.effects).toContainEqual({ type: "pause", ms: expect.any(Number), then: { type: "completionDue" } });

    const due = play([{ type: "completionDue", now: 3000 }], completed.state);
    const record = due.state.view.transferMetadata;
    expect(record).toMatchObject({ fileName: "report.pdf", fileSize: 4000, duration: 2000, startTime: 1000, endTime: 3000, pathType: "file" });
    // The share is let go once the shell has ended it.
    expect(due.state.view).toMatchObject({ viewState: "SUCCESS", shareTicket: TICKET, transferProgress: null });
    expect(due.effects).toEqual(
      expect.arrayContaining([
        { type: "foreground", on: false },
        { type: "stopShare", ticket: TICKET, wait: false, answer: true },
        { type: "readSize", path: PATH, record },
      ]),
    );
    expect(types(due.effects)).not.toContain("history");
  });

  it.each<{ name: string; shown: "same" | "other"; size: number | null; fileSize: number; recorded: number }>([
    { name: "the content's size replaces the bytes sent", shown: "same", size: 9000, fileSize: 9000, recorded: 9000 },
    { name: "a size that cannot be read keeps the bytes sent", shown: "same", size: null, fileSize: 4000, recorded: 4000 },
    { name: "a screen left meanwhile is not changed, the history still is", shown: "other", size: 9000, fileSize: 1, recorded: 9000 },
  ])("$name", ({ shown, size, fileSize, recorded }) => {
    const record: TransferMetadata = { fileName: "report.pdf", fileSize: 4000, duration: 2000, startTime: 1000, endTime: 3000, pathType: "file" };
    const other: TransferMetadata = { ...record, fileSize: 1 };
    const from = flow({ viewState: "SUCCESS", transferMetadata: shown === "same" ? record : other });
    const { state, effects } = play([{ type: "sizeRead", record, size }], from);
    expect(state.view.transferMetadata?.fileSize).toBe(fileSize);
    expect(effects).toEqual([
      { type: "history", record: { direction: "sent", status: "completed", fileName: "report.pdf", fileSize: recorded, duration: 2000, timestamp: 3000 } },
    ]);
  });

  it("a failure shows a stopped record and keeps the share until the user leaves", () => {
    const { state, effects } = play([{ type: "failed", now: 4000 }], transporting());
    expect(state.view).toMatchObject({ viewState: "SUCCESS", shareTicket: TICKET, transferMetadata: expect.objectContaining({ wasStopped: true, duration: 3000 }) });
    expect(types(effects)).toEqual(["foreground", "history"]);
  });

  it.each([
    { name: "a receiver done", event: { type: "completionDue", now: 9 } as const, inFlight: 1, left: 0, timer: true },
    { name: "a completion with no receiver served", event: { type: "completionDue", now: 9 } as const, inFlight: 0, left: 0, timer: false },
  ])("multi-receive: $name keeps the ticket and writes no history", ({ event, inFlight, left, timer }) => {
    const { state, effects } = play([event], transporting({ viewState: "SHARING", isBroadcastMode: true }, { inFlight }));
    expect(state.view).toMatchObject({ viewState: "SHARING", shareTicket: TICKET });
    expect(state.inner.inFlight).toBe(left);
    expect(types(effects)).not.toContain("history");
    expect(effects.some((effect) => effect.type === "startTimer" && effect.ms === BROADCAST_RESET_MS)).toBe(timer);
  });

  it("multi-receive: a failed receiver waits for the next one at once", () => {
    const { state, effects } = play([{ type: "failed", now: 9 }], transporting({ viewState: "SHARING", isBroadcastMode: true }, { inFlight: 1 }));
    expect(state.view).toMatchObject({ viewState: "SHARING", transferProgress: null, shareTicket: TICKET });
    expect(types(effects)).toEqual([]);
  });
});

describe("the share check", () => {
  it.each<{ name: string; from: SendFlowState; verdict: "ours" | "gone" | "unknown"; viewState: string }>([
    { name: "a waiting share ended elsewhere", from: sharing(), verdict: "gone", viewState: "IDLE" },
    { name: "a moving share ended elsewhere", from: transporting(), verdict: "gone", viewState: "IDLE" },
    { name: "a share still held", from: sharing(), verdict: "ours", viewState: "SHARING" },
    { name: "an unanswered check", from: sharing(), verdict: "unknown", viewState: "SHARING" },
    { name: "a completion screen", from: sharing({ viewState: "SUCCESS" }), verdict: "gone", viewState: "SUCCESS" },
  ])("$name → $viewState", ({ from, verdict, viewState }) => {
    expect(play([{ type: "shareChecked", ticket: TICKET, verdict }], from).state.view.viewState).toBe(viewState);
  });

  it("a verdict about a share replaced meanwhile changes nothing", () => {
    const from = sharing({ shareTicket: "blobticket2" });
    expect(play([{ type: "shareChecked", ticket: TICKET, verdict: "gone" }], from).state).toEqual(from);
  });
});

describe("starting a share", () => {
  const selected = (view: Partial<TransferValues>) => flow({ selectedPath: PATH, pathType: "file", ...view });

  it.each<{ name: string; from: SendFlowState; steps: SendEvent[]; asked: SendEffect[] }>([
    { name: "one file is shared as it is", from: selected({}), steps: [], asked: [{ type: "startShare", path: PATH }] },
    { name: "a folder is packed first", from: selected({ selectedPath: "/a/photos", pathType: "directory" }), steps: [], asked: [{ type: "pack", folder: "/a/photos" }] },
    {
      name: "a folder that cannot be packed is shared unpacked",
      from: selected({ selectedPath: "/a/photos", pathType: "directory" }),
      steps: [{ type: "packed", path: null, folder: "/a/photos" }],
      asked: [
        { type: "pack", folder: "/a/photos" },
        { type: "startShare", path: "/a/photos" },
      ],
    },
    {
      name: "several items go as one bundle",
      from: selected({ selectedPaths: ["/a/1", "/a/2", "/a/3"], selectedPath: "/a/1", totalFileCount: 3 }),
      steps: [{ type: "bundled", path: "/tmp/.quillferry-bundle-1" }],
      asked: [
        { type: "bundle", paths: ["/a/1", "/a/2", "/a/3"] },
        { type: "startShare", path: "/tmp/.quillferry-bundle-1" },
      ],
    },
  ])("$name", ({ from, steps, asked }) => {
    const { state, effects } = play([{ type: "shareRequested", password: undefined }, ...steps], from);
    expect(effects.filter((effect) => ["startShare", "pack", "bundle"].includes(effect.type))).toEqual(asked);
    expect(state.view.isLoading).toBe(true);
  });

  it("the answered ticket waits for a receiver; with a password it is shown locked", () => {
    const plain = play([{ type: "shareRequested", password: undefined }, { type: "shareAnswered", ticket: TICKET }], selected({}));
    expect(plain.state.view).toMatchObject({ viewState: "SHARING", ticket: TICKET, shareTicket: TICKET, isLoading: false });
    expect(plain.effects).toContainEqual({ type: "answer", started: true });

    const locked = play([{ type: "shareRequested", password: "s3cret" }, { type: "shareAnswered", ticket: TICKET }], selected({}));
    expect(locked.effects).toContainEqual({ type: "lockTicket", ticket: TICKET, password: "s3cret" });
    expect(locked.state.view).toMatchObject({ viewState: "IDLE", shareTicket: TICKET, isLoading: true });
    const shown = play([{ type: "ticketShown", shown: "blobticket1::pw:x" }], locked.state);
    expect(shown.state.view).toMatchObject({ viewState: "SHARING", ticket: "blobticket1::pw:x", shareTicket: TICKET, isLoading: false });
  });

  it.each([
    { name: "a refused start", answered: false },
    { name: "a ticket that could not be locked", answered: true },
  ])("$name stays idle, says why, and frees the share slot it took", ({ answered }) => {
    const steps: SendEvent[] = [{ type: "shareRequested", password: "pw" }];
    if (answered) steps.push({ type: "shareAnswered", ticket: TICKET });
    steps.push({ type: "shareFailed", error: "boom" });
    const { state, effects } = play(steps, selected({}));
    expect(state.view).toMatchObject({ viewState: "IDLE", shareTicket: null, isLoading: false, selectedPath: PATH });
    expect(effects.filter((effect) => effect.type === "stopShare")).toEqual(answered ? [{ type: "stopShare", ticket: TICKET, wait: false, answer: false }] : []);
    expect(effects).toContainEqual({ type: "alert", titleKey: "common:errors.sharingFailed", descriptionKey: "common:errors.sharingFailedDesc", detail: "boom" });
    expect(effects).toContainEqual({ type: "answer", started: false });
  });

  it("without a selection nothing starts", () => {
    const { state, effects } = play([{ type: "shareRequested", password: undefined }], flow());
    expect(state.view.isLoading).toBe(false);
    expect(effects).toEqual([{ type: "answer", started: false }]);
  });
});

describe("stopping", () => {
  const stopped: SendEvent[] = [{ type: "stopRequested", now: 7 }, { type: "stopAnswered", ticket: TICKET, now: 8 }];
  const asked = (wait: boolean): SendEffect => ({ type: "stopShare", ticket: TICKET, wait, answer: true });

  it.each<{ name: string; from: SendFlowState; view: object; stop: SendEffect | null; history: boolean; completed?: boolean }>([
    { name: "while waiting", from: sharing(), view: { viewState: "IDLE", selectedPath: null, shareTicket: null }, stop: asked(true), history: false },
    {
      name: "while transporting",
      from: transporting(),
      view: { viewState: "SUCCESS", selectedPath: null, shareTicket: null, transferMetadata: expect.objectContaining({ wasStopped: true, duration: 0 }) },
      stop: asked(true),
      history: true,
    },
    { name: "a multi-receive share", from: transporting({ isBroadcastMode: true }), view: { viewState: "IDLE", isBroadcastMode: false }, stop: asked(true), history: false },
    {
      // The progress counts what the receiver acknowledged: all of it arrived.
      name: "after the receiver acknowledged every byte",
      from: transporting({}, { startTime: 0, latest: { bytesTransferred: 4000, totalBytes: 4000, speedBps: 1, percentage: 100 } }),
      view: { viewState: "SUCCESS", shareTicket: null, transferMetadata: expect.objectContaining({ fileSize: 4000, duration: 7 }) },
      stop: asked(false),
      history: false,
      completed: true,
    },
    {
      name: "one byte short of the end",
      from: transporting({}, { latest: { bytesTransferred: 3999, totalBytes: 4000, speedBps: 1, percentage: 99.9 } }),
      view: { viewState: "SUCCESS", transferMetadata: expect.objectContaining({ wasStopped: true }) },
      stop: asked(true),
      history: true,
    },
    { name: "leaving a completion screen", from: flow({ viewState: "SUCCESS", selectedPath: PATH }), view: { viewState: "IDLE" }, stop: null, history: false },
  ])("$name, once the shell has ended the share", ({ from, view, stop, history, completed }) => {
    const { state, effects } = play(stopped, from);
    expect(state.view).toMatchObject(view);
    expect(state.inner.stopping).toBeNull();
    // A completed transfer is recorded as such once its size is read.
    if (completed) expect(state.view.transferMetadata?.wasStopped).toBeUndefined();
    if (completed) expect(types(effects)).toContain("readSize");
    expect(effects.filter((effect) => effect.type === "stopShare")).toEqual(stop ? [stop] : []);
    expect(types(effects).includes("history")).toBe(history);
  });

  const leftAfterFailure = () => play([{ type: "failed", now: 4000 }], transporting()).state;
  const leftAfterDelivery = () => play([{ type: "completionDue", now: 4000 }], transporting()).state;

  it.each<{ name: string; from: () => SendFlowState }>([
    { name: "a waiting share", from: () => sharing() },
    { name: "a moving share", from: () => transporting() },
    { name: "a multi-receive share", from: () => transporting({ viewState: "SHARING", isBroadcastMode: true }, { inFlight: 1 }) },
    { name: "a failed transfer's share, on leaving its completion screen", from: leftAfterFailure },
  ])("a refused stop of $name leaves the screen as it was, says so, and can be asked again", ({ from }) => {
    const before = from().view;
    const asking = play([{ type: "stopRequested", now: 7 }], from());
    // Nothing changes before the answer.
    expect(asking.state.view).toEqual(before);
    const { state, effects } = play([{ type: "stopFailed", ticket: TICKET, error: "router busy" }], asking.state);
    expect(state.view).toEqual(before);
    expect(effects).toEqual([
      { type: "log", level: "error", message: "Failed to stop sharing:", detail: "router busy" },
      { type: "alert", titleKey: "common:errors.stopSharingFailed", descriptionKey: "common:errors.stopSharingFailedDesc", detail: "router busy" },
    ]);
    expect(play([{ type: "stopRequested", now: 9 }], state).effects).toContainEqual(asked(true));
  });

  it("the clean-up after a delivery, refused, keeps the share to stop from the completion screen", () => {
    const delivered = leftAfterDelivery();
    expect(delivered.view).toMatchObject({ viewState: "SUCCESS", shareTicket: TICKET });
    const refused = play([{ type: "stopFailed", ticket: TICKET, error: "router busy" }], delivered);
    expect(types(refused.effects)).toEqual(["log", "alert"]);
    expect(refused.state.view).toMatchObject({ viewState: "SUCCESS", shareTicket: TICKET });
    // A failure reported afterwards does not undo the delivery shown.
    expect(play([{ type: "failed", now: 5000 }], refused.state).state.view).toBe(refused.state.view);
    // "New Transfer" stops it again, and leaves only once the shell answers.
    const again = play([{ type: "stopRequested", now: 6000 }], refused.state);
    expect(again.effects).toContainEqual(asked(true));
    expect(again.state.view.viewState).toBe("SUCCESS");
    expect(play([{ type: "stopAnswered", ticket: TICKET, now: 6001 }], again.state).state.view).toMatchObject({ viewState: "IDLE", shareTicket: null });
  });

  it("the clean-up after a delivery, answered, lets the share go without leaving the screen", () => {
    const { state } = play([{ type: "stopAnswered", ticket: TICKET, now: 4001 }], leftAfterDelivery());
    expect(state.view).toMatchObject({ viewState: "SUCCESS", shareTicket: null });
  });

  it("'New Transfer' while the clean-up is on its way leaves once it is answered", () => {
    const asked = play([{ type: "stopRequested", now: 4001 }], leftAfterDelivery());
    expect(asked.effects).toEqual([]);
    expect(play([{ type: "stopAnswered", ticket: TICKET, now: 4002 }], asked.state).state.view.viewState).toBe("IDLE");
  });

  it.each<{ name: string; answer: SendEvent; metadata: object; history: string }>([
    { name: "answered: it reads as the user's stop", answer: { type: "stopAnswered", ticket: TICKET, now: 8 }, metadata: { wasStopped: true, duration: 0 }, history: "cancelled" },
    { name: "refused: the failure stands", answer: { type: "stopFailed", ticket: TICKET, error: "router busy" }, metadata: { wasStopped: true, duration: 3000 }, history: "cancelled" },
  ])("a failure reported while the stop is on its way, the stop $name", ({ answer, metadata, history }) => {
    const asking = play([{ type: "stopRequested", now: 7 }, { type: "failed", now: 4000 }], transporting());
    expect(asking.state.view.viewState).toBe("TRANSPORTING");
    const { state, effects } = play([answer], asking.state);
    expect(state.view).toMatchObject({ viewState: "SUCCESS", transferMetadata: expect.objectContaining(metadata) });
    expect(effects.filter((effect) => effect.type === "history")).toEqual([{ type: "history", record: expect.objectContaining({ status: history }) }]);
  });

  it("an answer about a share no longer shown changes nothing", () => {
    const asking = play([{ type: "stopRequested", now: 7 }], sharing()).state;
    expect(play([{ type: "stopAnswered", ticket: "blobticket2", now: 8 }], asking).state).toEqual(asking);
    expect(play([{ type: "stopFailed", ticket: "blobticket2", error: "x" }], asking).effects).toEqual([]);
  });

  it("a completion after the user stopped the transport changes nothing", () => {
    const { state: stoppedState } = play(stopped, transporting());
    expect(play([{ type: "completed" }, { type: "failed", now: 8 }], stoppedState).effects).toEqual([]);
  });
});
