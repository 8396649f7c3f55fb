import { describe, expect, it } from "vitest";
import { hasTicketPassword, INCORRECT_PASSWORD_TEXT, protectTicket, TicketUnlockError, unlockTicket } from "./ticketPassword";

const TICKET = "blobabc123defTICKETTEXTthatisopaque";

async function unlockFailure(text: string, password: string): Promise<TicketUnlockError> {
  try {
    await unlockTicket(text, password);
  } catch (error) {
    if (error instanceof TicketUnlockError) return error;
    throw error;
  }
  throw new Error("unlocked unexpectedly");
}

/** Flips one character of the field at `index` (1 salt, 2 iv, 3 ciphertext). */
function tamper(locked: string, index: number): string {
  const fields = locked.split(".");
  const field = fields[index] ?? "";
  const at = Math.floor(field.length / 2);
  fields[index] = field.slice(0, at) + (field[at] === "A" ? "B" : "A") + field.slice(at + 1);
  return fields.join(".");
}

describe("locked tickets", () => {
  it("round-trips and never holds the ticket in the clear", async () => {
    const locked = await protectTicket(TICKET, "correct horse");
    expect(hasTicketPassword(locked)).toBe(true);
    expect(locked.startsWith("blob::pw:v1.")).toBe(true);
    expect(locked).not.toContain(TICKET);
    expect(locked).toMatch(/^blob::pw:v1\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/);
    expect(await unlockTicket(`  ${locked}\n`, "correct horse")).toBe(TICKET);
  });

  it("salts every lock, so the same ticket and password give different texts", async () => {
    const [a, b] = await Promise.all([protectTicket(TICKET, "pw"), protectTicket(TICKET, "pw")]);
    expect(a).not.toBe(b);
  });

  it("keeps non-ASCII passwords and tickets intact", async () => {
    const locked = await protectTicket("blobÄ😀", "pässwörd 🔑");
    expect(await unlockTicket(locked, "pässwörd 🔑")).toBe("blobÄ😀");
  });

  it.each([
    ["another password", "other"],
    ["a different letter case", "Secret"],
    ["added blanks", " secret"],
    ["an empty password", ""],
  ])("refuses %s", async (_name, attempt) => {
    const locked = await protectTicket(TICKET, "secret");
    const error = await unlockFailure(locked, attempt);
    expect(error.reason).toBe("wrong-password");
    expect(error.message).toBe(INCORRECT_PASSWORD_TEXT);
  });

  it.each([
    ["salt", 1],
    ["nonce", 2],
    ["ciphertext", 3],
  ])("refuses a text whose %s was changed", async (_name, index) => {
    const locked = await protectTicket(TICKET, "secret");
    const error = await unlockFailure(tamper(locked, index), "secret");
    expect(["wrong-password", "damaged"]).toContain(error.reason);
  });

  it.each([
    ["the marker alone", "blob::pw:"],
    ["an old digest form", `${TICKET}::pw:${"ab".repeat(32)}`],
    ["an unknown version", "blob::pw:v2.AAAAAAAAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAAAAAAAAAA"],
    ["a cut-off text", "blob::pw:v1.AAAAAAAAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAA"],
    ["characters outside base64url", "blob::pw:v1.AAAA+AAAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAA.AAAAAAAAAAAAAAAAAAAAAAAA"],
  ])("calls %s damaged without trying any password", async (_name, text) => {
    expect((await unlockFailure(text, "anything")).reason).toBe("damaged");
  });

  it("passes a ticket without the marker through, trimmed", async () => {
    expect(hasTicketPassword(TICKET)).toBe(false);
    expect(await unlockTicket(`\t${TICKET} `, "ignored")).toBe(TICKET);
  });
});
