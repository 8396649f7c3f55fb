import { CloudError, deleteInboxMessage, listInbox, sendInboxMessage, verifyPairCode } from "./client";
import { isValidPeerKey, ownHintKeyPair, setPeerHintKey } from "./hints";
import { messageKind } from "./messages";
import { checkPairAnswer, parsePairAnswer, startJoin, type JoinState } from "./pairing";
import { addContact, knownPairingPartner, type InboxContact } from "./records";
import type { InboxMessage, PairedDevice } from "./types";

// The device that enters a code (the joiner): it asks the service whose code
// it is, sends that device its share of the key exchange (pairing.ts), and
// takes the owner's key from the answer once the answer's confirmation checks,
// answering with its own. The exchange's secret lives in this window's memory
// only. The answer is taken by the inbox page when it is shown, else by a
// short watch of this device's inbox that pairing starts.

/** How long a pairing waits for the owner's answer (the code itself lives 60 s). */
const ANSWER_WAIT_MS = 90_000;
let answerPollMs = 2_000;

/** How a pairing this device started ended. */
export type JoinOutcome = "paired" | "refused" | "unanswered";

interface Join {
  state: JoinState;
  until: number;
  settle(outcome: JoinOutcome): void;
  done: Promise<JoinOutcome>;
}

/** Pairings waiting for their answer, by the code owner's device id. */
const joins = new Map<string, Join>();

/** The text shown when a code names a device this one knows already. */
export const alreadyContactText = (name: string) => `${name} is already a contact. Remove it to pair again.`;
/** The text shown when a device could not join the contacts because the list is full. */
export const contactsFullText = (name: string) => `${name} was not added: your contact list is full. Remove a contact first.`;

/** The device a code named, with the code: the exchange is keyed by it. */
export interface PairCandidate extends PairedDevice {
  code: string;
}

/**
 * The device a code names; nothing is added or sent yet, so the user can
 * confirm it first. A device already known is refused: pairing never replaces
 * what this device knows of it.
 */
export async function lookUpPairCode(code: string): Promise<PairCandidate> {
  const device = await verifyPairCode(code);
  const known = knownPairingPartner(device.deviceId);
  if (known) throw new CloudError("refused", alreadyContactText(known.name));
  return { ...device, code };
}

function settleJoin(ownerId: string, join: Join, outcome: JoinOutcome): void {
  if (joins.get(ownerId) === join) joins.delete(ownerId);
  join.settle(outcome);
}

/**
 * Completes a pairing with the device a verified code named: it becomes a
 * contact, and it is sent this device's share of the key exchange. Keys are
 * exchanged when the owner answers (a failure to reach it is ignored: it adds
 * this device when it first hears from it, as an unverified contact).
 */
export async function completePairing(device: PairCandidate, myDeviceId: string, myDeviceName: string): Promise<InboxContact> {
  // The code's device was no contact (lookUpPairCode): not added means the list is full.
  if (!addContact(device.deviceId, device.deviceName, { origin: "pairing", overrideDeleted: true })) {
    throw new CloudError("refused", contactsFullText(device.deviceName));
  }
  const own = await ownHintKeyPair().catch(() => null);
  const { token, state } = startJoin(device.code, device.deviceId, myDeviceId, myDeviceName, own?.publicText ?? null);
  let settle: (outcome: JoinOutcome) => void = () => {};
  const done = new Promise<JoinOutcome>((resolve) => (settle = resolve));
  const join: Join = { state, until: Date.now() + ANSWER_WAIT_MS, settle, done };
  const earlier = joins.get(device.deviceId);
  if (earlier) settleJoin(device.deviceId, earlier, "unanswered");
  joins.set(device.deviceId, join);
  try {
    await sendInboxMessage({ toDeviceId: device.deviceId, senderName: myDeviceName, senderId: myDeviceId, token });
    void watchForAnswer(device.deviceId, join);
  } catch {
    settleJoin(device.deviceId, join, "unanswered");
  }
  return { deviceId: device.deviceId, deviceName: device.deviceName, origin: "pairing" };
}

/** How the pairing this device started with that device ends (undefined when none is waiting). */
export function pairingOutcome(ownerId: string): Promise<JoinOutcome> | undefined {
  return joins.get(ownerId)?.done;
}

/**
 * The code owner's answer to a pairing this device started. The first
 * well-formed answer settles the pairing, right or wrong: every answer checked
 * would be one more guess at the code.
 */
export async function takePairAnswer(message: InboxMessage): Promise<void> {
  const join = joins.get(message.senderId);
  if (!join || !parsePairAnswer(message.token)) return;
  if (Date.now() > join.until) {
    settleJoin(message.senderId, join, "unanswered");
    return;
  }
  joins.delete(message.senderId);
  const checked = await checkPairAnswer(message.token, join.state);
  if (!checked) {
    join.settle("refused");
    return;
  }
  if (checked.ownerKey && (await isValidPeerKey(checked.ownerKey))) setPeerHintKey(message.senderId, checked.ownerKey);
  try {
    await sendInboxMessage({ toDeviceId: message.senderId, senderName: join.state.joinerName, senderId: join.state.joinerId, token: checked.confirmToken });
  } catch {
    // The owner keeps no key of this device; this side has the owner's.
  }
  join.settle("paired");
}

async function watchForAnswer(ownerId: string, join: Join): Promise<void> {
  const myId = join.state.joinerId;
  while (joins.get(ownerId) === join && Date.now() < join.until) {
    await new Promise((resolve) => setTimeout(resolve, answerPollMs));
    if (joins.get(ownerId) !== join) return;
    let messages: InboxMessage[] = [];
    try {
      const list = await listInbox(myId);
      if (list.ok) messages = list.messages;
    } catch {
      continue;
    }
    for (const message of messages) {
      if (message.senderId !== ownerId || messageKind(message.token) !== "pair-ack") continue;
      await takePairAnswer(message);
      await deleteInboxMessage(myId, message.id);
    }
  }
  if (joins.get(ownerId) === join) settleJoin(ownerId, join, "unanswered");
}

/** For tests: how often the watch looks, and the end of every pairing waiting. */
export function setAnswerPollMs(ms: number): void {
  answerPollMs = ms;
}

export function endJoins(): void {
  for (const [ownerId, join] of [...joins]) settleJoin(ownerId, join, "unanswered");
}
