import { describe, expect, it } from "vitest";
import { bubbleNear, bubblePercent, releaseTarget } from "./toss";

describe("bubble placement", () => {
  it.each([
    [0, 1, { x: 50, y: 15 }],
    [1, 2, { x: 75, y: 15 }],
    [2, 3, { x: 500 / 6, y: 15 }],
    [3, 4, { x: 100 / 6, y: 45 }],
    [4, 5, { x: 50, y: 45 }],
  ])("device %i of %i", (index, count, centre) => {
    const p = bubblePercent(index, count);
    expect(p.x).toBeCloseTo(centre.x);
    expect(p.y).toBeCloseTo(centre.y);
  });
});

describe("where a released item goes", () => {
  const centres = [
    { x: 100, y: 100 },
    { x: 300, y: 100 },
  ];

  it.each([
    ["dropped moving onto a bubble", { x: 110, y: 105 }, { x: 3, y: 0 }, 0],
    ["held still on a bubble", { x: 110, y: 105 }, { x: 1, y: 1 }, -1],
    ["thrown towards the second bubble from afar", { x: 300, y: 400 }, { x: 0, y: -12 }, 1],
    ["thrown within 60 degrees of a bubble", { x: 300, y: 400 }, { x: 8, y: -12 }, 1],
    ["thrown away from every bubble", { x: 200, y: 400 }, { x: 0, y: 12 }, -1],
    ["thrown sideways at 90 degrees", { x: 200, y: 100 }, { x: 0, y: 12 }, -1],
    ["moved slowly far from bubbles", { x: 200, y: 400 }, { x: 0, y: -6 }, -1],
  ])("%s", (_, position, velocity, target) => {
    expect(releaseTarget(centres, position, velocity)).toBe(target);
  });

  it("gives an equally aligned throw to the first device in list order", () => {
    const stacked = [
      { x: 200, y: 100 },
      { x: 200, y: 100 },
    ];
    expect(releaseTarget(stacked, { x: 200, y: 400 }, { x: 0, y: -20 })).toBe(0);
  });

  it("hovers the first bubble within 80 pixels", () => {
    expect(bubbleNear(centres, { x: 170, y: 100 }, 80)).toBe(0);
    expect(bubbleNear(centres, { x: 200, y: 100 }, 80)).toBe(-1);
  });
});
