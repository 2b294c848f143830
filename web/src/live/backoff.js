/** Delay before reconnection attempt `attempt` (0-based): doubling from base, capped, with up to 20% jitter. */
export function backoffDelay(attempt, random = Math.random, base = 500, cap = 15000) {
    const raw = Math.min(cap, base * 2 ** Math.min(attempt, 20));
    return Math.round(raw * (1 - 0.2 * random()));
}
