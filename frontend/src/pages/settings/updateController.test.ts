import { CommandError } from "../../lib/bridge-errors";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, UpdateInfo } from "../../lib/shell/updater";
import { createUpdateController, type UpdaterServices } from "./updateController";

const UPDATE: UpdateInfo = { version: "1.1.0", currentVersion: "1.0.2", body: "Fixes", date: null };

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function services(overrides: Partial<UpdaterServices> = {}): UpdaterServices {
  return {
    check: vi.fn(async () => UPDATE),
    downloadAndInstall: vi.fn(async () => {}),
    relaunch: vi.fn(async () => {}),
    ...overrides,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe("update check", () => {
  const fails = (text: string) => async (): Promise<UpdateInfo | null> => Promise.reject(new Error(text));
  it.each([
    ["no update", async (): Promise<UpdateInfo | null> => null, "up-to-date", "", 3000],
    ["a network failure", fails("error sending request"), "error", "error sending request", 4000],
    // The feed answering without a usable release is a failed check, not "up to date".
    ["a 404 from the feed", fails("Update feed answered with status code 404"), "error", "Update feed answered with status code 404", 4000],
    ["a feed that is no release", fails("the feed is not a valid release JSON"), "error", "the feed is not a valid release JSON", 4000],
    // A build without a feed is not a failure: a neutral note, whatever the text says.
    ["no feed in this build", async (): Promise<UpdateInfo | null> => Promise.reject(new CommandError("plugin:updater|check", "any text", "no-feed")), "no-feed", "", 3000],
  ] as const)("%s shows %s, then the button after its delay", async (_name, check, status, text, ms) => {
    const c = createUpdateController(services({ check }));
    await c.check();
    expect(c.getState()).toMatchObject({ status, errorText: text, failedStep: "check" });
    vi.advanceTimersByTime(ms - 1);
    expect(c.getState().status).toBe(status);
    vi.advanceTimersByTime(1);
    expect(c.getState().status).toBe("idle");
  });

  it("an update is offered and stays offered", async () => {
    const c = createUpdateController(services());
    await c.check();
    expect(c.getState()).toMatchObject({ status: "available", update: UPDATE });
    vi.advanceTimersByTime(60_000);
    expect(c.getState().status).toBe("available");
  });

  it("a leftover timer never hides a newer offer", async () => {
    let answer: UpdateInfo | null = null;
    const c = createUpdateController(services({ check: async () => answer }));
    await c.check();
    expect(c.getState().status).toBe("up-to-date");
    answer = UPDATE;
    vi.advanceTimersByTime(1000);
    await c.check();
    vi.advanceTimersByTime(10_000);
    expect(c.getState().status).toBe("available");
  });

  it("Dismiss and Later go back to the button; a new check offers again", async () => {
    const c = createUpdateController(services({ check: vi.fn().mockRejectedValueOnce("offline").mockResolvedValue(UPDATE) }));
    await c.check();
    c.toIdle();
    expect(c.getState().status).toBe("idle");
    await c.check();
    c.toIdle();
    expect(c.getState()).toMatchObject({ status: "idle", update: UPDATE });
    await c.check();
    expect(c.getState().status).toBe("available");
  });

  it("overlapping checks: the last to finish decides", async () => {
    const first = deferred<UpdateInfo | null>();
    const second = deferred<UpdateInfo | null>();
    const check = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const c = createUpdateController(services({ check }));
    const a = c.check();
    const b = c.check();
    second.resolve(UPDATE);
    await b;
    first.resolve(null);
    await a;
    expect(c.getState().status).toBe("up-to-date");
  });
});

describe("install", () => {
  it("tracks the download, then restarts", async () => {
    const download = deferred<undefined>();
    let emit!: (event: DownloadEvent) => void;
    const s = services({
      downloadAndInstall: vi.fn((onEvent) => {
        emit = onEvent;
        return download.promise;
      }),
    });
    const c = createUpdateController(s);
    await c.check();
    const installing = c.install();
    expect(c.getState()).toMatchObject({ status: "downloading", percent: 0 });
    emit({ event: "Started", contentLength: 1000 });
    emit({ event: "Progress", chunkLength: 333 });
    expect(c.getState().percent).toBe(33);
    emit({ event: "Progress", chunkLength: 672 });
    expect(c.getState().percent).toBe(100);
    emit({ event: "Finished" });
    download.resolve(undefined);
    await installing;
    expect(s.relaunch).toHaveBeenCalledOnce();
  });

  it("without a total the percentage stays 0", async () => {
    let emit!: (event: DownloadEvent) => void;
    const c = createUpdateController(
      services({
        downloadAndInstall: (onEvent) => {
          emit = onEvent;
          return new Promise(() => {});
        },
      }),
    );
    await c.check();
    void c.install();
    emit({ event: "Started", contentLength: null });
    emit({ event: "Progress", chunkLength: 5000 });
    expect(c.getState()).toMatchObject({ status: "downloading", percent: 0 });
  });

  it("while downloading, checks, triggers and a second install change nothing", async () => {
    const download = deferred<undefined>();
    const s = services({ downloadAndInstall: vi.fn(() => download.promise) });
    const c = createUpdateController(s);
    await c.check();
    void c.install();
    await c.check();
    await c.install();
    c.toIdle();
    vi.advanceTimersByTime(10_000);
    expect(c.getState().status).toBe("downloading");
    expect(s.check).toHaveBeenCalledOnce();
    expect(s.downloadAndInstall).toHaveBeenCalledOnce();
  });

  it("a check still running when the install began leaves the download alone", async () => {
    const first = deferred<UpdateInfo | null>();
    const second = deferred<UpdateInfo | null>();
    const c = createUpdateController(
      services({ check: vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise), downloadAndInstall: () => new Promise(() => {}) }),
    );
    const a = c.check();
    const b = c.check();
    first.resolve(UPDATE);
    await a;
    void c.install();
    second.reject(new Error("timed out"));
    await b;
    expect(c.getState().status).toBe("downloading");
  });

  it.each([
    ["the download", { downloadAndInstall: async () => Promise.reject("signature verification failed") }, "signature verification failed"],
    ["the restart", { relaunch: async () => Promise.reject(new Error("restart refused")) }, "restart refused"],
  ])("a failure of %s shows the error, then the button after 4 s", async (_name, overrides, text) => {
    const c = createUpdateController(services(overrides));
    await c.check();
    await c.install();
    // The check went well; the failure is the install's.
    expect(c.getState()).toMatchObject({ status: "error", errorText: text, failedStep: "install" });
    vi.advanceTimersByTime(4000);
    expect(c.getState().status).toBe("idle");
  });

  // The start-up check's trigger can land right after a failed install, and a
  // check begun before the install can answer after it failed.
  it("a failed install stays on screen through a late answer and a new trigger", async () => {
    const first = deferred<UpdateInfo | null>();
    const second = deferred<UpdateInfo | null>();
    const check = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise).mockResolvedValue(UPDATE);
    const c = createUpdateController(services({ check, downloadAndInstall: async () => Promise.reject("signature does not match") }));
    const a = c.check();
    const b = c.check();
    first.resolve(UPDATE);
    await a;
    await c.install();
    second.resolve(UPDATE);
    await b;
    await c.check();
    expect(c.getState()).toMatchObject({ status: "error", errorText: "signature does not match", failedStep: "install" });
    expect(check).toHaveBeenCalledTimes(2);
    // Dismissed, the panel checks again.
    c.toIdle();
    await c.check();
    expect(c.getState().status).toBe("available");
  });

  it("install needs an offer on screen", async () => {
    const s = services();
    const c = createUpdateController(s);
    await c.install();
    await c.check();
    c.toIdle();
    await c.install();
    expect(s.downloadAndInstall).not.toHaveBeenCalled();
  });
});

it("a cleared timer no longer returns to idle, and later transitions still work", async () => {
  const c = createUpdateController(services({ check: vi.fn().mockResolvedValueOnce(null).mockRejectedValue("offline") }));
  await c.check();
  c.clearTimer();
  vi.advanceTimersByTime(5000);
  expect(c.getState().status).toBe("up-to-date");
  await c.check();
  vi.advanceTimersByTime(4000);
  expect(c.getState().status).toBe("idle");
});
