import { afterAll, beforeAll, beforeEach } from "vitest";
import { startStandin, type Standin } from "../../../tests/cloud-standin/server.mjs";
import { setCloudApiBase } from "../lib/cloud/config";

// Runs one stand-in of the cloud service for a test file, pointed to by the
// client; each test starts with an empty service.
export function withStandin(): { current: Standin } {
  const holder = {} as { current: Standin };
  beforeAll(async () => {
    holder.current = await startStandin();
    setCloudApiBase(holder.current.url);
  });
  beforeEach(() => {
    const { state } = holder.current;
    state.accounts.clear();
    state.tokens.clear();
    state.otps.clear();
    state.inboxes.clear();
    state.codes.clear();
    state.log.length = 0;
    holder.current.answerAgain();
  });
  afterAll(async () => {
    setCloudApiBase("");
    await holder.current.close();
  });
  return holder;
}
