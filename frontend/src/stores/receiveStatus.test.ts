import { describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { followReceiveEvents, RECEIVE_FAILED_EVENT, reportReceiveFailed, useReceiveStatusStore } from "./receiveStatus";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

describe("receive status", () => {
  it("follows this window's own receives by id, whatever other receives report", () => {
    fake.reset();
    const stop = followReceiveEvents();
    const failed = vi.fn();
    window.addEventListener(RECEIVE_FAILED_EVENT, failed);
    const { receiveBegan } = useReceiveStatusStore.getState();
    const receiving = () => useReceiveStatusStore.getState().isReceiving;

    // Another receive (a command, another window) never moves the flag.
    fake.emit("quill:receive-started", { receiveId: "other" });
    expect(receiving()).toBe(false);

    receiveBegan("mine");
    expect(receiving()).toBe(false);
    fake.emit("quill:receive-started", { receiveId: "mine" });
    expect(receiving()).toBe(true);
    fake.emit("quill:receive-completed", { receiveId: "other" });
    fake.emit("quill:receive-cancelled", { receiveId: "other" });
    expect(receiving()).toBe(true);
    reportReceiveFailed("mine");
    expect(receiving()).toBe(false);
    expect(failed).toHaveBeenCalledTimes(1);

    for (const end of ["quill:receive-cancelled", "quill:receive-completed"] as const) {
      receiveBegan("next");
      fake.emit("quill:receive-started", { receiveId: "next" });
      expect(receiving()).toBe(true);
      fake.emit(end, { receiveId: "next" });
      expect(receiving()).toBe(false);
    }

    stop();
    receiveBegan("late");
    fake.emit("quill:receive-started", { receiveId: "late" });
    expect(receiving()).toBe(false);
    window.removeEventListener(RECEIVE_FAILED_EVENT, failed);
  });
});
