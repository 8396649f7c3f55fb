import { describe, expect, it } from "vitest";
import { decryptPasswordHint, encryptPasswordHint, generateHintKeyPair, isValidPeerKey, restoreHintKeyPair, type KeyAlgorithm } from "./hints";

describe.each<KeyAlgorithm>(["x25519", "p256"])("password hints over %s", (algorithm) => {
  const pair = async () => (await generateHintKeyPair(algorithm)).pair;

  it("open only between the two devices and only for the ticket they name", async () => {
    const [alice, bob, eve] = await Promise.all([pair(), pair(), pair()]);
    const sealed = (await encryptPasswordHint("pässwörd 🔑", "msg-1", alice, bob.publicText))!;
    expect(atob(sealed).length).toBeGreaterThanOrEqual(12 + 16);
    expect(await decryptPasswordHint(sealed, "msg-1", bob, alice.publicText)).toBe("pässwörd 🔑");
    // The sender can read what it sent; anyone else, or the same hint on another ticket, cannot.
    expect(await decryptPasswordHint(sealed, "msg-1", alice, bob.publicText)).toBe("pässwörd 🔑");
    expect(await decryptPasswordHint(sealed, "msg-1", eve, alice.publicText)).toBeNull();
    expect(await decryptPasswordHint(sealed, "msg-1", bob, eve.publicText)).toBeNull();
    expect(await decryptPasswordHint(sealed, "msg-2", bob, alice.publicText)).toBeNull();
  });

  it("draw a new vector each time and reject damaged texts", async () => {
    const [alice, bob] = await Promise.all([pair(), pair()]);
    const one = (await encryptPasswordHint("pw", "m", alice, bob.publicText))!;
    const two = (await encryptPasswordHint("pw", "m", alice, bob.publicText))!;
    expect(one).not.toBe(two);
    expect(await decryptPasswordHint(two, "m", bob, alice.publicText)).toBe("pw");
    for (const damaged of [one.slice(0, 20), one.slice(0, -4), "", "!!!!", one.replace(/^./, (c) => (c === "A" ? "B" : "A"))]) {
      expect(await decryptPasswordHint(damaged, "m", bob, alice.publicText)).toBeNull();
    }
  });

  it("survive a restart: the stored private text gives back the same pair", async () => {
    const { pair: original, privateText } = await generateHintKeyPair(algorithm);
    const restored = (await restoreHintKeyPair(privateText))!;
    expect(restored.publicText).toBe(original.publicText);
    const peer = await pair();
    const sealed = (await encryptPasswordHint("pw", "m", peer, original.publicText))!;
    expect(await decryptPasswordHint(sealed, "m", restored, peer.publicText)).toBe("pw");
  });
});

describe("hint keys", () => {
  it("refuse malformed and mismatched public keys", async () => {
    const x = (await generateHintKeyPair("x25519")).pair;
    const p = (await generateHintKeyPair("p256")).pair;
    expect(await encryptPasswordHint("pw", "m", x, p.publicText)).toBeNull();
    for (const text of ["", "x25519.", "x25519.AAAA", "rsa.AAAA", `${x.publicText}.extra`, "x25519.!!"]) {
      expect(await isValidPeerKey(text)).toBe(false);
    }
    expect(await isValidPeerKey(p.publicText)).toBe(true);
    expect(await restoreHintKeyPair("x25519.AAAA")).toBeNull();
    expect(await restoreHintKeyPair("garbage")).toBeNull();
  });
});
