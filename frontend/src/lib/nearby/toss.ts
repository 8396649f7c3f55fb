// Geometry of the toss view: where the bubbles sit and which one a drag or a
// throw reaches. Positions are pixels from the view's top left.

export interface Point {
  x: number;
  y: number;
}

export const HOVER_RADIUS = 80;
export const HIT_RADIUS = 60;
/** A release on a bubble delivers only when the item was still moving. */
export const DROP_MIN_SPEED = 2;
/** Faster than this a release away from every bubble is a throw. */
export const THROW_MIN_SPEED = 8;
/** A throw reaches the best-aligned bubble only within about 60 degrees. */
export const THROW_MIN_COSINE = 0.5;

/** Centre of bubble i of n, in percent of the view's width and height. */
export function bubblePercent(index: number, count: number): Point {
  const columns = Math.min(count, 3);
  const w = 100 / columns;
  const row = Math.floor(index / columns);
  const col = index % columns;
  return { x: w * col + w / 2, y: 15 + 30 * row };
}

export function bubbleCentres(count: number, width: number, height: number): Point[] {
  return Array.from({ length: count }, (_, i) => {
    const p = bubblePercent(i, count);
    return { x: (p.x / 100) * width, y: (p.y / 100) * height };
  });
}

const distance = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);

/** The first bubble whose centre lies within radius of the point, or -1. */
export function bubbleNear(centres: Point[], point: Point, radius: number): number {
  return centres.findIndex((centre) => distance(centre, point) <= radius);
}

/** The resting place of the item: the middle of the view at 65 % of its height. */
export function restingPoint(width: number, height: number): Point {
  return { x: width / 2, y: height * 0.65 };
}

/**
 * Where a released item goes: the index of the bubble that receives it, or -1
 * when the drag is abandoned. velocity is the last step of the pointer.
 */
export function releaseTarget(centres: Point[], position: Point, velocity: Point): number {
  const speed = Math.hypot(velocity.x, velocity.y);
  const hit = bubbleNear(centres, position, HIT_RADIUS);
  if (hit >= 0 && speed > DROP_MIN_SPEED) return hit;
  if (speed <= THROW_MIN_SPEED) return -1;
  let best = -1;
  let bestCosine = -Infinity;
  centres.forEach((centre, i) => {
    const dx = centre.x - position.x;
    const dy = centre.y - position.y;
    const length = Math.hypot(dx, dy);
    if (length === 0) return;
    const cosine = (velocity.x * dx + velocity.y * dy) / (speed * length);
    // Strictly better only: with equal alignment the earlier device keeps it.
    if (cosine > bestCosine) {
      bestCosine = cosine;
      best = i;
    }
  });
  return bestCosine > THROW_MIN_COSINE ? best : -1;
}
