import { describe, expect, it } from "vitest";
import { playFlow } from "../test/playFlow";
import { CONNECT_FAILED_TEXT, INVALID_TICKET_TEXT, receiveErrorMessage, UNREACHABLE_TEXT } from "../lib/receiver";
import {
  FAILED_TITLE,
  initialReceiveFlow,
  PROGRESS_REDRAW_MS,
  receiveReducer,
  STALL_LIMIT_MS,
  TIMED_OUT_TITLE,
  type ReceiveEffect,
  type ReceiveEvent,
  type ReceiveFlowState,
  type ReceivePhase,
} from "./receive";

const FOLDER = "/home/ada/Downloads";
const ARCHIVE = ".quillferry-compressed-Photos_17.tar.zst";

/** Plays the events in order; answers the last state and every effect asked for on the way. */
const play = (events: ReceiveEvent[], from: ReceiveFlowState = initialReceiveFlow) => playFlow(receiveReducer, events, from);

/** Plays one event at a time, each built from the state so far (answers carry the current generation). */
function playWith(from: ReceiveFlowState, ...events: ((state: ReceiveFlowState) => ReceiveEvent)[]) {
  let result = { state: from, effects: [] as ReceiveEffect[] };
  for (const make of events) {
    const step = play([make(result.state)], result.state);
    result = { state: step.state, effects: [...result.effects, ...step.effects] };
  }
  return result;
}

const types = (effects: ReceiveEffect[]) => effects.map((effect) => effect.type);
const native = (kind: "started" | "progress" | "file-names" | "completed", now: number, payload: unknown = null): ReceiveEvent => ({
  type: "native",
  kind,
  payload,
  now,
});

/** A mounted screen with a checked ticket and a folder to save into. */
function ready(): ReceiveFlowState {
  return playWith(
    initialReceiveFlow,
    () => ({ type: "mounted" }),
    () => ({ type: "downloadsFound", path: FOLDER }),
    () => ({ type: "ticketChanged", text: " blobT\n" }),
    (s) => ({ type: "ticketChecked", generation: s.previewGeneration, ticket: "blobT", valid: true }),
  ).state;
}

/** The flow with its receive r1 in the given phase. */
function inPhase(phase: "connecting" | "downloading" | "unpacking" | "done"): ReceiveFlowState {
  const steps: ReceiveEvent[] = [{ type: "receivePressed", id: "r1" }];
  if (phase !== "connecting") steps.push(native("started", 1000), native("progress", 1500, "500:1000:1000"));
  if (phase === "unpacking") steps.push(native("file-names", 1600, JSON.stringify([ARCHIVE])), native("completed", 2000));
  if (phase === "done") {
    steps.push(native("progress", 1900, "1000:1000:1000"), native("completed", 2000), { type: "receiveAnswered", id: "r1", now: 2000 });
  }
  const { state } = play(steps, ready());
  expect(state.attempt?.phase).toBe(phase);
  return state;
}

describe("ticket and preview", () => {
  it("a typed text is checked, then previewed after a pause; answers for an older text are dropped", () => {
    const typed = play([{ type: "ticketChanged", text: "blobA" }], ready());
    expect(typed.state.view.ticketState).toBe("checking");
    const generation = typed.state.previewGeneration;
    expect(typed.effects).toContainEqual({ type: "checkTicket", ticket: "blobA", generation });

    const stale = play([{ type: "ticketChecked", generation: generation - 1, ticket: "blobT", valid: false }], typed.state);
    expect(stale.state).toBe(typed.state);
    expect(stale.effects).toEqual([]);

    const checked = play([{ type: "ticketChecked", generation, ticket: "blobA", valid: true }], typed.state);
    expect(checked.state.view).toMatchObject({ ticketState: "valid", isPreviewLoading: true });
    expect(checked.effects).toContainEqual(expect.objectContaining({ type: "startTimer", timer: "preview", fire: { type: "previewDue", generation, ticket: "blobA" } }));

    const due = play([{ type: "previewDue", generation, ticket: "blobA", now: 0 }], checked.state);
    expect(types(due.effects)).toEqual(["startTimer", "fetchPreview"]);
  });

  it.each<{ name: string; answer: (generation: number) => ReceiveEvent; view: object }>([
    {
      name: "an answer shows the preview",
      answer: (generation) => ({ type: "previewAnswered", generation, preview: { fileName: "a.pdf", size: 3 } }),
      view: { previewMetadata: { fileName: "a.pdf", size: 3 }, isPreviewLoading: false, ticketProblem: null },
    },
    {
      name: "a text the native side refuses is no ticket",
      answer: (generation) => ({ type: "previewFailed", generation, kind: "invalid-ticket" }),
      view: { ticketState: "invalid", ticketProblem: INVALID_TICKET_TEXT, isPreviewLoading: false },
    },
    {
      name: "an unreachable sender keeps the ticket valid",
      answer: (generation) => ({ type: "previewFailed", generation, kind: "sender-unreachable" }),
      view: { ticketState: "valid", ticketProblem: UNREACHABLE_TEXT },
    },
    {
      name: "no answer within the limit ends the wait",
      answer: (generation) => ({ type: "previewLimit", generation, now: 0 }),
      view: { isPreviewLoading: false, ticketProblem: UNREACHABLE_TEXT },
    },
  ])("$name", ({ answer, view }) => {
    const state = ready();
    expect(play([answer(state.previewGeneration)], state).state.view).toMatchObject(view);
  });

  it.each([
    { name: "a text that is no ticket", valid: false, view: { ticketState: "invalid", ticketProblem: INVALID_TICKET_TEXT, isPreviewLoading: false } },
    // The check itself failed: the receive will say what is wrong.
    { name: "a check that failed", valid: null, view: { ticketState: "valid", isPreviewLoading: false } },
  ])("$name is not previewed", ({ valid, view }) => {
    const typed = play([{ type: "ticketChanged", text: "blobB" }], ready()).state;
    const { state, effects } = play([{ type: "ticketChecked", generation: typed.previewGeneration, ticket: "blobB", valid }], typed);
    expect(state.view).toMatchObject(view);
    expect(effects).toEqual([]);
  });

  it.each([
    { name: "nothing", text: "", ticketState: "empty" },
    { name: "blanks", text: "  \n ", ticketState: "empty" },
    { name: "a damaged protected ticket", text: "blobT::pw:", ticketState: "invalid" },
  ])("$name is $ticketState and reaches no command", ({ text, ticketState }) => {
    const { state, effects } = play([{ type: "ticketChanged", text }], ready());
    expect(state.view.ticketState).toBe(ticketState);
    expect(types(effects).filter((type) => type !== "stopTimer")).toEqual([]);
  });
});

describe("starting", () => {
  it("a press with a folder starts at once, and a second press does nothing", () => {
    const { state, effects } = play([{ type: "receivePressed", id: "r1" }, { type: "receivePressed", id: "r2" }], ready());
    expect(effects.filter((effect) => effect.type === "receiveFile")).toEqual([{ type: "receiveFile", ticket: "blobT", folder: FOLDER, id: "r1" }]);
    expect(effects).toContainEqual(expect.objectContaining({ type: "startTimer", timer: "connect", fire: { type: "connectLimit", id: "r1" } }));
    expect(state.view).toMatchObject({ isReceiving: true, isTransporting: false, previewMetadata: null });
  });

  it.each([
    { name: "found", path: "/found", receives: 1, alert: false },
    { name: "not found", path: "", receives: 0, alert: true },
  ])("without a folder the Downloads folder is looked up first: $name", ({ path, receives, alert }) => {
    const noFolder = play([{ type: "ticketChanged", text: "blobT" }], { ...initialReceiveFlow, active: true });
    const checked = play([{ type: "ticketChecked", generation: noFolder.state.previewGeneration, ticket: "blobT", valid: true }], noFolder.state);
    const pressed = play([{ type: "receivePressed", id: "r1" }, { type: "receivePressed", id: "r2" }], checked.state);
    expect(pressed.effects.filter((effect) => effect.type === "findDownloads")).toEqual([{ type: "findDownloads", for: "receive" }]);
    const found = play([{ type: "folderFound", path }], pressed.state);
    expect(types(found.effects).filter((type) => type === "receiveFile")).toHaveLength(receives);
    expect(found.state.view.alertDialog.isOpen).toBe(alert);
    expect(found.state.starting).toBeNull();
  });

  it.each([
    { name: "an invalid ticket", ticketState: "invalid" as const },
    { name: "a ticket still being checked", ticketState: "checking" as const },
  ])("no receive starts with $name", ({ ticketState }) => {
    const state = ready();
    const { effects } = play([{ type: "receivePressed", id: "r1" }], { ...state, view: { ...state.view, ticketState } });
    expect(effects).toEqual([]);
  });
});

describe("the phases of a receive", () => {
  const has = (...wanted: string[]) => wanted;
  it.each<{
    name: string;
    from: "connecting" | "downloading" | "unpacking" | "done";
    event: ReceiveEvent;
    phase: ReceivePhase;
    effects: string[];
    absent?: string[];
    view?: object;
  }>([
    {
      name: "its start is reported",
      from: "connecting",
      event: native("started", 1000),
      phase: "downloading",
      effects: has("foreground", "startTimer"),
      view: { isTransporting: true },
    },
    {
      name: "progress before its start is another receive's",
      from: "connecting",
      event: native("progress", 1000, "5:10:0"),
      phase: "connecting",
      effects: [],
      absent: ["history"],
    },
    {
      name: "no start within the connect limit",
      from: "connecting",
      event: { type: "connectLimit", id: "r1", now: 5000 },
      phase: "failed",
      effects: has("cancelReceive", "sound", "reportFailed"),
      view: { isReceiving: false, alertDialog: { isOpen: true, title: FAILED_TITLE, description: CONNECT_FAILED_TEXT } },
    },
    {
      name: "a connect limit of an older receive",
      from: "connecting",
      event: { type: "connectLimit", id: "r0", now: 5000 },
      phase: "connecting",
      effects: [],
    },
    {
      name: "its completion, before its call answers what it saved",
      from: "downloading",
      event: native("completed", 3000),
      phase: "downloading",
      effects: [],
      absent: ["history", "notify"],
      view: { isReceiving: true, isCompleted: false },
    },
    {
      name: "its own call answers first",
      from: "downloading",
      event: { type: "receiveAnswered", id: "r1", now: 3000 },
      phase: "done",
      effects: has("history", "notify"),
    },
    {
      name: "the answer after unpacking",
      from: "unpacking",
      event: { type: "receiveAnswered", id: "r1", now: 9000 },
      phase: "done",
      effects: has("history", "notify", "sound"),
      view: { isCompleted: true, transferMetadata: expect.objectContaining({ fileName: "Photos" }) },
    },
    {
      name: "a stall tick while unpacking",
      from: "unpacking",
      event: { type: "watchdogTick", now: 2000 + STALL_LIMIT_MS * 2 },
      phase: "unpacking",
      effects: [],
    },
    {
      name: "cancelled by another screen",
      from: "downloading",
      event: { type: "receiveFailed", id: "r1", error: "cancelled", kind: "cancelled", now: 3000 },
      phase: "cancelled",
      effects: has("foreground", "history"),
      absent: ["cancelReceive", "sound", "reportFailed"],
      view: { isReceiving: false, alertDialog: expect.objectContaining({ isOpen: false }) },
    },
    {
      name: "a failure",
      from: "downloading",
      event: { type: "receiveFailed", id: "r1", error: "full", kind: "disk-full", now: 3000 },
      phase: "failed",
      effects: has("foreground", "log", "sound", "reportFailed"),
      absent: ["history"],
      view: { alertDialog: { isOpen: true, title: FAILED_TITLE, description: receiveErrorMessage("disk-full", FOLDER) } },
    },
    {
      name: "the user starts over",
      from: "downloading",
      event: { type: "reset", now: 3000 },
      phase: "cancelled",
      effects: has("cancelReceive", "foreground", "history"),
      view: { ticket: "", isReceiving: false },
    },
    {
      name: "the user starts over after completion",
      from: "done",
      event: { type: "reset", now: 3000 },
      phase: "done",
      effects: has("foreground"),
      absent: ["cancelReceive", "history"],
    },
    {
      name: "no progress for longer than the stall limit",
      from: "downloading",
      event: { type: "watchdogTick", now: 1500 + STALL_LIMIT_MS + 1 },
      phase: "cancelled",
      effects: has("cancelReceive", "history"),
      view: { ticket: "", alertDialog: expect.objectContaining({ isOpen: true, title: TIMED_OUT_TITLE }) },
    },
    {
      name: "a tick within the stall limit",
      from: "downloading",
      event: { type: "watchdogTick", now: 1500 + STALL_LIMIT_MS },
      phase: "downloading",
      effects: [],
    },
    {
      name: "a late failure after completion",
      from: "done",
      event: { type: "receiveFailed", id: "r1", error: "late", kind: "other", now: 3000 },
      phase: "done",
      effects: [],
      absent: ["sound"],
    },
  ])("$from, $name → $phase", ({ from, event, phase, effects, absent = [], view }) => {
    const step = play([event], inPhase(from));
    expect(step.state.attempt?.phase).toBe(phase);
    for (const type of effects) expect(types(step.effects)).toContain(type);
    if (effects.length === 0) expect(types(step.effects).filter((type) => type !== "stopTimer")).toEqual([]);
    for (const type of absent) expect(types(step.effects)).not.toContain(type);
    if (view) expect(step.state.view).toMatchObject(view);
  });

  it("the completion screen, the notification and the history name what was saved, under the name it was given", () => {
    const completed = play([native("completed", 3000)], inPhase("downloading")).state;
    const cases = [
      { saved: { summary: "Downloaded 1 files, 1000 bytes", folder: FOLDER, savedNames: ["report (1).pdf"] }, name: "report (1).pdf" },
      { saved: { summary: "Downloaded 2 files, 1000 bytes", folder: FOLDER, savedNames: ["Project (1)", "notes.txt"] }, name: "2 items" },
    ];
    for (const { saved, name } of cases) {
      const { state, effects } = play([{ type: "receiveAnswered", id: "r1", now: 3000, saved }], completed);
      expect(state.attempt?.phase).toBe("done");
      expect(state.view.transferMetadata).toMatchObject({ fileName: name, downloadPath: FOLDER, duration: 2000, fileSize: 1000 });
      expect(effects).toContainEqual({ type: "history", record: expect.objectContaining({ fileName: name, savePath: FOLDER }) });
      expect(effects).toContainEqual(expect.objectContaining({ type: "notify", body: name }));
    }
  });

  it("the completion of a folder archive leaves it unpacking, with no stall watch and nothing recorded", () => {
    const named = play([native("file-names", 2500, JSON.stringify([ARCHIVE]))], inPhase("downloading")).state;
    const { state, effects } = play([native("completed", 3000)], named);
    expect(state.attempt?.phase).toBe("unpacking");
    expect(state.view).toMatchObject({ isReceiving: true, isCompleted: false });
    expect(effects).toContainEqual({ type: "stopTimer", timer: "watchdog" });
    expect(types(effects)).not.toContain("history");
  });

  it("beside another receive, its completion waits for its own call's answer", () => {
    const twice = play([native("started", 1000), native("completed", 2000)], inPhase("downloading"));
    expect(twice.state.attempt?.phase).toBe("downloading");
    expect(types(twice.effects)).not.toContain("history");
  });

  it("a remounted screen watches a download for stalls, but not an unpacking folder", () => {
    for (const [phase, watched] of [
      ["downloading", true],
      ["unpacking", false],
    ] as const) {
      const away = play([{ type: "unmounted" }], inPhase(phase));
      const back = play([{ type: "mounted" }], away.state);
      const watchdog = back.effects.some((effect) => effect.type === "startTimer" && effect.timer === "watchdog");
      expect(watchdog, phase).toBe(watched);
    }
  });
});

describe("progress redraw", () => {
  it("draws at most once a period, the last report when it ends, the final report at once", () => {
    const started = play([native("started", 1000)], inPhase("connecting")).state;
    const first = play([native("progress", 1000, "0:1000:0"), native("progress", 1010, "100:1000:1000"), native("progress", 1020, "200:1000:1000")], started);
    expect(first.state.view.transferProgress?.bytesTransferred).toBe(0);
    expect(first.effects.filter((effect) => effect.type === "startTimer" && effect.timer === "redraw")).toEqual([
      expect.objectContaining({ ms: PROGRESS_REDRAW_MS - 10 }),
    ]);
    const due = play([{ type: "redrawDue", now: 1100 }], first.state);
    expect(due.state.view.transferProgress?.bytesTransferred).toBe(200);
    const last = play([native("progress", 1110, "300:1000:1000"), native("progress", 1120, "1000:1000:1000")], due.state);
    expect(last.state.view.transferProgress?.bytesTransferred).toBe(1000);
  });

  it("a report that is not drawn keeps the view the same object", () => {
    const started = play([native("started", 1000), native("progress", 1000, "0:1000:0")], inPhase("connecting")).state;
    const next = play([native("progress", 1010, "100:1000:1000")], started).state;
    expect(next.view).toBe(started.view);
    expect(next.attempt?.lastProgressAt).toBe(1010);
  });
});
