import { describe, expect, it, vi } from "vitest";
import { fake } from "../test/fakeBridge";
import { followReceiveEvents, RECEIVE_FAILED_EVENT, reportReceiveFailed, useReceiveStatusStore } from "./receiveStatus";

vi.mock("../lib/bridge", () => import("../test/fakeBridge"));

describe("receive status", () => {
  it("follows the native events and the failures the Receive screen reports", () => {
    fake.reset();
    const stop = followReceiveEvents();
    const failed = vi.fn();
    window.addEventListener(RECEIVE_FAILED_EVENT, failed);
    const receiving = () => useReceiveStatusStore.getState().isReceiving;

    fake.emit("quill:receive-started");
    expect(receiving()).toBe(true);
    reportReceiveFailed();
    expect(receiving()).toBe(false);
    expect(failed).toHaveBeenCalledTimes(1);
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-cancelled");
    expect(receiving()).toBe(false);
    fake.emit("quill:receive-started");
    fake.emit("quill:receive-completed");
    expect(receiving()).toBe(false);

    stop();
    fake.emit("quill:receive-started");
    expect(receiving()).toBe(false);
    window.removeEventListener(RECEIVE_FAILED_EVENT, failed);
  });
});
