import { useSyncExternalStore } from "react";

// One status for the indicator: "online" only while every live stream is open.
export type LinkState = "connecting" | "online" | "offline";

const streams = new Map<number, LinkState>();
const listeners = new Set<() => void>();
let nextId = 1;
let snapshot: LinkState = "online";

function recompute() {
  let s: LinkState = "online";
  for (const v of streams.values()) {
    if (v === "offline") {
      s = "offline";
      break;
    }
    if (v === "connecting") s = "connecting";
  }
  if (s !== snapshot) {
    snapshot = s;
    for (const l of listeners) l();
  }
}

export function registerStream(): { set(state: LinkState): void; dispose(): void } {
  const id = nextId++;
  streams.set(id, "connecting");
  recompute();
  return {
    set(state) {
      streams.set(id, state);
      recompute();
    },
    dispose() {
      streams.delete(id);
      recompute();
    },
  };
}

export const linkState = (): LinkState => snapshot;

export function useLinkState(): LinkState {
  return useSyncExternalStore((l) => {
    listeners.add(l);
    return () => listeners.delete(l);
  }, linkState);
}
