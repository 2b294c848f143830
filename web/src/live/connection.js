import { useSyncExternalStore } from "react";
const streams = new Map();
const listeners = new Set();
let nextId = 1;
let snapshot = "online";
function recompute() {
    let s = "online";
    for (const v of streams.values()) {
        if (v === "offline") {
            s = "offline";
            break;
        }
        if (v === "connecting")
            s = "connecting";
    }
    if (s !== snapshot) {
        snapshot = s;
        for (const l of listeners)
            l();
    }
}
export function registerStream() {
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
export function useLinkState() {
    return useSyncExternalStore((l) => {
        listeners.add(l);
        return () => listeners.delete(l);
    }, () => snapshot);
}
