// Types of the stand-in for the interface's TypeScript tests.

export interface StandinRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string | string[] | undefined>;
  raw: string;
  body: Record<string, unknown> | undefined;
}

export interface StandinMessage {
  id: string;
  token: string;
  senderName: string;
  senderId: string;
  createdAt: number;
  expiresAt: number;
}

export interface StandinState {
  accounts: Map<string, Record<string, unknown> & { uid: string; username: string; sentInvites: string[] }>;
  tokens: Map<string, string>;
  otps: Map<string, string>;
  inboxes: Map<string, StandinMessage[]>;
  codes: Map<string, { deviceId: string; deviceName: string; expiresAt: number }>;
  pairLifetimeMs: number;
  log: StandinRequest[];
  now: () => number;
}

export interface Standin {
  url: string;
  state: StandinState;
  failNext(method: string, path: string, status: number, raw: string, extra?: { statusText?: string; contentType?: string }): void;
  /** Takes every request of that method and path ("*": every request) and never answers it. */
  hang(method: string, path?: string): void;
  /** Answers again, and ends the requests held so far. */
  answerAgain(): void;
  close(): Promise<void>;
}

export function startStandin(options?: { port?: number; pairLifetimeMs?: number }): Promise<Standin>;
