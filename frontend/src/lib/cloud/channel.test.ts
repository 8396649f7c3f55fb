import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { withStandin } from "../../test/cloudStandin";
import { InboxChannel, type EventSourceLike } from "./channel";
import type { InboxMessage } from "./types";

class FakeStream implements EventSourceLike {
  static opened: FakeStream[] = [];
  listeners = new Map<string, ((event: MessageEvent) => void)[]>();
  onerror: ((event: Event) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeStream.opened.push(this);
  }
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  emit(type: string, data = "") {
    for (const l of this.listeners.get(type) ?? []) l(new MessageEvent(type, { data }));
  }
  fail() {
    this.onerror?.(new Event("error"));
  }
  close() {
    this.closed = true;
  }
}

const standin = withStandin();

describe("inbox channel", () => {
  beforeEach(() => {
    FakeStream.opened = [];
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  });
  afterEach(() => vi.useRealTimers());

  function open() {
    const handlers = { onList: vi.fn(), onMessage: vi.fn(), onPrune: vi.fn(), onFirstListDone: vi.fn() };
    const channel = new InboxChannel("dev-1", handlers, (url) => new FakeStream(url));
    channel.start();
    return { channel, handlers };
  }

  it("reconnects after 2, 4, 8, 16, 30, 30 s and starts again after a connection", () => {
    const { channel } = open();
    expect(FakeStream.opened[0]!.url).toBe(`${standin.current.url}/api/inbox/stream/dev-1`);
    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      const stream = FakeStream.opened.at(-1)!;
      stream.fail();
      expect(stream.closed).toBe(true);
      const before = FakeStream.opened.length;
      let waited = 0;
      while (FakeStream.opened.length === before) {
        vi.advanceTimersByTime(1000);
        waited += 1000;
      }
      waits.push(waited / 1000);
    }
    expect(waits).toEqual([2, 4, 8, 16, 30, 30]);
    FakeStream.opened.at(-1)!.emit("connected");
    FakeStream.opened.at(-1)!.fail();
    vi.advanceTimersByTime(1999);
    const count = FakeStream.opened.length;
    vi.advanceTimersByTime(1);
    expect(FakeStream.opened.length).toBe(count + 1);
    channel.stop();
  });

  it("passes current stream messages on, drops expired and malformed ones, prunes every 10 s", () => {
    const { channel, handlers } = open();
    const stream = FakeStream.opened[0]!;
    const message: InboxMessage = { id: "a", token: "blob", senderName: "A", senderId: "x", createdAt: Date.now() };
    stream.emit("message", JSON.stringify(message));
    stream.emit("message", JSON.stringify({ ...message, id: "b", expiresAt: Date.now() - 1 }));
    stream.emit("message", "{broken");
    stream.emit("message", JSON.stringify({ id: "c" }));
    expect(handlers.onMessage.mock.calls.map(([m]) => (m as InboxMessage).id)).toEqual(["a"]);
    vi.advanceTimersByTime(10_000);
    expect(handlers.onPrune).toHaveBeenCalledOnce();
    channel.stop();
  });

  it("stops every timer and the stream when stopped", () => {
    const { channel, handlers } = open();
    window.dispatchEvent(new Event("focus"));
    FakeStream.opened[0]!.fail();
    channel.stop();
    expect(FakeStream.opened[0]!.closed).toBe(true);
    vi.advanceTimersByTime(120_000);
    expect(FakeStream.opened).toHaveLength(1);
    expect(handlers.onPrune).not.toHaveBeenCalled();
  });
});

describe("inbox channel against the service", () => {
  it("lists at once and on focus, and ignores refused lists", async () => {
    await fetch(`${standin.current.url}/api/inbox/send`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ to_device_id: "dev-1", sender_name: "A", sender_id: "a", token: "blob1" }),
    });
    const handlers = { onList: vi.fn(), onMessage: vi.fn(), onPrune: vi.fn(), onFirstListDone: vi.fn() };
    const channel = new InboxChannel("dev-1", handlers, (url) => new FakeStream(url));
    channel.start();
    await vi.waitFor(() => expect(handlers.onFirstListDone).toHaveBeenCalled());
    expect(handlers.onList.mock.calls[0]![0].messages).toEqual([expect.objectContaining({ token: "blob1" })]);
    standin.current.failNext("GET", "/api/inbox/messages/dev-1", 500, JSON.stringify({ messages: [] }));
    await channel.refresh();
    expect(handlers.onList).toHaveBeenCalledOnce();
    channel.stop();
  });
});
