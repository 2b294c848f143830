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
