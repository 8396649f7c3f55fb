import { ristretto255 } from "@noble/curves/ed25519.js";
import { describe, expect, it } from "vitest";
import {
  answerPairNote,
  checkPairAnswer,
  checkPairConfirm,
  pairingGenerator,
  parsePairAnswer,
  parsePairNote,
  PAIR_ANSWER_PREFIX,
  PAIR_CONFIRM_PREFIX,
  startJoin,
} from "./pairing";

const CODE = "4821";
const OWNER = "dev-owner";
const JOINER = "dev-joiner";
const JOINER_KEY = "x25519.joinerKeyAAAA";
const OWNER_KEY = "x25519.ownerKeyBBBB";

/** One whole exchange as the two devices run it, with what a reader of the inboxes sees. */
async function exchange(joinerCode = CODE, ownerCode = CODE) {
  const join = startJoin(joinerCode, OWNER, JOINER, "Bob", JOINER_KEY);
  const answer = (await answerPairNote(join.token, ownerCode, OWNER, JOINER, "Bob", OWNER_KEY))!;
  const checked = await checkPairAnswer(answer.token, join.state);
  return { join, answer, checked };
}

const shareOf = (token: string) => ristretto255.Point.fromBytes(Uint8Array.from(atob(token.replace(/-/g, "+").replace(/_/g, "/") + "="), (c) => c.charCodeAt(0)));

describe("pairing exchange", () => {
  it("gives each side the other's key only when both used the same code", async () => {
    const { answer, checked } = await exchange();
    expect(checked?.ownerKey).toBe(OWNER_KEY);
    expect(checkPairConfirm(checked!.confirmToken, answer.state)).toBe(true);
    expect(answer.state.joinerKey).toBe(JOINER_KEY);

    // A device that guessed another code gets an answer it cannot take, and has no confirmation to give.
    const guessed = await exchange("1111");
    expect(guessed.checked).toBeNull();
  });

  it.each([
    ["another code", (j: string) => answerPairNote(j, "4822", OWNER, JOINER, "Bob", OWNER_KEY)],
    ["another owner id", (j: string) => answerPairNote(j, CODE, "dev-other", JOINER, "Bob", OWNER_KEY)],
    ["the note under another sender id", (j: string) => answerPairNote(j, CODE, OWNER, "dev-mallory", "Bob", OWNER_KEY)],
    ["the note under another sender name", (j: string) => answerPairNote(j, CODE, OWNER, JOINER, "Mallory", OWNER_KEY)],
    ["the note's key swapped on the way", (j: string) => answerPairNote(j.replace(JOINER_KEY, "x25519.mallory"), CODE, OWNER, JOINER, "Bob", OWNER_KEY)],
  ])("refuses an answer made with %s", async (_name, answerWith) => {
    const join = startJoin(CODE, OWNER, JOINER, "Bob", JOINER_KEY);
    const answer = (await answerWith(join.token))!;
    expect(await checkPairAnswer(answer.token, join.state)).toBeNull();
  });

  it.each<[string, (answer: string, confirm: string) => string, "answer" | "confirm"]>([
    ["the owner's key swapped in the answer", (a) => a.replace(OWNER_KEY, "x25519.mallory"), "answer"],
    ["the owner's share replaced by another element", (a) => a.replace(/^__PAIR_ACK__:[^:]+/, `${PAIR_ANSWER_PREFIX}${startJoin(CODE, OWNER, JOINER, "", "").token.split(":")[1]}`), "answer"],
    ["the owner's tag sent back as the joiner's", (a) => `${PAIR_CONFIRM_PREFIX}${a.split(":").at(-1)}`, "confirm"],
    ["a confirmation with one letter changed", (_a, c) => c.replace(/.$/, (x) => (x === "A" ? "B" : "A")), "confirm"],
    ["a confirmation cut short", (_a, c) => c.slice(0, -1), "confirm"],
  ])("refuses %s", async (_name, tamper, where) => {
    const { join, answer, checked } = await exchange();
    if (where === "answer") expect(await checkPairAnswer(tamper(answer.token, checked!.confirmToken), join.state)).toBeNull();
    else expect(checkPairConfirm(tamper(answer.token, checked!.confirmToken), answer.state)).toBe(false);
  });

  it.each([
    ["__PAIR__", null],
    ["__PAIR__::", null],
    // The form of the earlier version: the key first, then a MAC.
    [`__PAIR__:${JOINER_KEY}:${"A".repeat(43)}`, null],
    // The neutral element is no share.
    [`__PAIR__:${"A".repeat(43)}:`, null],
    [`__PAIR__:${"_".repeat(43)}:`, null],
  ])("takes %j as no note at all", (token, parsed) => {
    expect(parsePairNote(token)).toBe(parsed);
  });

  it("leaves a reader of a captured exchange nothing to test the 10,000 codes against", async () => {
    const { join, answer, checked } = await exchange();
    const tokens = [join.token, answer.token, checked!.confirmToken];
    // What travels is two group elements, two keys and two tags: no text that is a function of the code alone.
    expect(tokens.join(" ")).not.toContain(CODE);
    const shares = [parsePairNote(join.token)!.share, parsePairAnswer(answer.token)!.share].map(shareOf);

    // The only value a code gives an outsider is its generator; the shares are
    // that generator to secret powers. In a group of prime order every share
    // is a power of every code's generator, so each code is as consistent
    // with the exchange as the true one: trying them all singles out none,
    // not even the code used (with a small or fixed power it would).
    const singledOut: string[] = [];
    for (let n = 0; n < 10_000; n++) {
      const code = String(n).padStart(4, "0");
      const generator = pairingGenerator(code, OWNER, JOINER);
      expect(generator.is0()).toBe(false);
      let power = generator;
      for (let k = 1; k <= 8; k++, power = power.add(generator)) {
        if (shares.some((s) => s.equals(power))) singledOut.push(code);
      }
    }
    expect(singledOut).toEqual([]);

    // The tags are keyed by the secret the two powers make: someone who knows
    // the code, but holds neither power, cannot check them either.
    const outsider = startJoin(CODE, OWNER, JOINER, "Bob", JOINER_KEY);
    const reused = { ...outsider.state, share: join.state.share };
    expect(await checkPairAnswer(answer.token, reused)).toBeNull();
  });
});
