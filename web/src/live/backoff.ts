/**
 * Delay before reconnection attempt `attempt` (0-based): doubling from base,
 * capped, with up to 20% jitter. The server is a local one: once it is back a
 * page should be too within a second, so the cap stays short; an attempt
 * against a server that is down costs one refused loopback connection.
 */
export function backoffDelay(attempt: number, random: () => number = Math.random, base = 200, cap = 800): number {
  const raw = Math.min(cap, base * 2 ** Math.min(attempt, 20));
  return Math.round(raw * (1 - 0.2 * random()));
}

/**
 * Delay before a stream whose socket was closed for falling behind is opened
 * again, when that happened `repeats` times in a row before (0-based). The first
 * reopens at once; a reader that stays too slow would otherwise replay the whole
 * kept history again and again, so each repeat waits longer, doubling from
 * `base` up to `cap`, with up to 20% jitter.
 */
export function fellBehindDelay(repeats: number, random: () => number = Math.random, base = 1000, cap = 30_000): number {
  if (repeats <= 0) return 0;
  const raw = Math.min(cap, base * 2 ** Math.min(repeats - 1, 20));
  return Math.round(raw * (1 - 0.2 * random()));
}
