import { inboxStreamUrl, listInbox, readInboxMessage, type InboxList } from "./client";
import { MESSAGE_LIFETIME_MS } from "./records";
import type { InboxMessage } from "./types";

// Keeps an inbox in step with the service while a screen shows it: one list at
// once, the event stream with growing reconnection delays, a list every 30 s,
// a list 2 s after the window becomes visible or gains focus, and expiry.

export const FIRST_RECONNECT_MS = 2_000;
export const MAX_RECONNECT_MS = 30_000;
export const POLL_MS = 30_000;
export const WAKE_DELAY_MS = 2_000;
export const PRUNE_MS = 10_000;

export interface ChannelHandlers {
  /** A list answer (2xx only), with the time its request was sent. */
  onList(list: InboxList, requestedAt: number): void | Promise<void>;
  /** The first list request ended, however it ended. */
  onFirstListDone?(): void;
  /** One message from the stream, not yet expired. */
  onMessage(message: InboxMessage): void;
  /** Every 10 s: drop what has expired. */
  onPrune(now: number): void;
}

/** Whether a listed message is still current. */
export function isCurrent(message: InboxMessage, now: number): boolean {
  if (message.expiresAt !== undefined) return message.expiresAt > now;
  if (message.createdAt !== undefined) return now - message.createdAt < MESSAGE_LIFETIME_MS;
  return false;
}

export interface EventSourceLike {
  addEventListener(type: string, listener: (event: MessageEvent) => void): void;
  onerror: ((event: Event) => void) | null;
  close(): void;
}

export type EventSourceFactory = (url: string) => EventSourceLike;

const defaultFactory: EventSourceFactory = (url) => new EventSource(url);

export class InboxChannel {
  private stream: EventSourceLike | null = null;
  private reconnectDelay = FIRST_RECONNECT_MS;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  private pollTimer: ReturnType<typeof setInterval> | undefined;
  private pruneTimer: ReturnType<typeof setInterval> | undefined;
  private visibleTimer: ReturnType<typeof setTimeout> | undefined;
  private focusTimer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;

  constructor(
    private readonly deviceId: string,
    private readonly handlers: ChannelHandlers,
    private readonly openStream: EventSourceFactory = defaultFactory,
  ) {}

  start(): void {
    void this.refresh().finally(() => this.handlers.onFirstListDone?.());
    this.connect();
    this.pollTimer = setInterval(() => void this.refresh(), POLL_MS);
    this.pruneTimer = setInterval(() => this.handlers.onPrune(Date.now()), PRUNE_MS);
    document.addEventListener("visibilitychange", this.onVisibility);
    window.addEventListener("focus", this.onFocus);
  }

  stop(): void {
    this.stopped = true;
    this.stream?.close();
    this.stream = null;
    clearTimeout(this.reconnectTimer);
    clearInterval(this.pollTimer);
    clearInterval(this.pruneTimer);
    clearTimeout(this.visibleTimer);
    clearTimeout(this.focusTimer);
    document.removeEventListener("visibilitychange", this.onVisibility);
    window.removeEventListener("focus", this.onFocus);
  }

  /** One list request; failures and non-2xx answers change nothing. */
  async refresh(): Promise<void> {
    if (this.stopped) return;
    let list: InboxList;
    const requestedAt = Date.now();
    try {
      list = await listInbox(this.deviceId);
    } catch {
      return;
    }
    if (!list.ok || this.stopped) return;
    await this.handlers.onList(list, requestedAt);
  }

  /** The delay the next reconnection will wait; for tests. */
  get nextReconnectDelay(): number {
    return this.reconnectDelay;
  }

  private connect(): void {
    if (this.stopped) return;
    let stream: EventSourceLike;
    try {
      stream = this.openStream(inboxStreamUrl(this.deviceId));
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.stream = stream;
    stream.addEventListener("connected", () => {
      this.reconnectDelay = FIRST_RECONNECT_MS;
    });
    stream.addEventListener("message", (event) => this.onStreamData(event.data));
    stream.onerror = () => {
      if (this.stream !== stream) return;
      stream.close();
      this.stream = null;
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.stopped) return;
    const delay = this.reconnectDelay;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectDelay = Math.min(delay * 2, MAX_RECONNECT_MS);
      this.connect();
    }, delay);
  }

  private onStreamData(data: unknown): void {
    if (typeof data !== "string") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch {
      return;
    }
    const message = readInboxMessage(parsed);
    if (!message) return;
    if (message.expiresAt !== undefined && message.expiresAt < Date.now()) return;
    this.handlers.onMessage(message);
  }

  private readonly onVisibility = () => {
    if (document.visibilityState !== "visible") return;
    clearTimeout(this.visibleTimer);
    this.visibleTimer = setTimeout(() => void this.refresh(), WAKE_DELAY_MS);
  };

  private readonly onFocus = () => {
    clearTimeout(this.focusTimer);
    this.focusTimer = setTimeout(() => void this.refresh(), WAKE_DELAY_MS);
  };
}
