import { useEffect, useRef, useState } from "react";
import type { FileDiff } from "../../api/types";
import { readSseFrame } from "../../live/frames";
import { openLive } from "../../live/stream";
import { applyDiffOps } from "./diffModel";

export interface DiffState {
  files: FileDiff[];
  done: boolean;
  error: unknown;
  /** How many requests have finished: tells a refresh's end from the state before it. */
  loads: number;
}

/**
 * The files of one diff stream. Each request is a snapshot that ends with
 * "finished"; a new `version` asks again. Entries are gathered and handed to
 * React at most once a frame, so a thousand files do not render a thousand times.
 */
export function useDiffStream(url: string | null, version: number): DiffState {
  const [state, setState] = useState<DiffState>({ files: [], done: false, error: null, loads: 0 });
  const frame = useRef(0);
  const shown = useRef<string | null>(null);
  useEffect(() => {
    if (!url) {
      shown.current = null;
      setState((s) => ({ files: [], done: true, error: null, loads: s.loads }));
      return;
    }
    // Asked again, the files stay in view until the new answer is complete;
    // another stream starts empty.
    const same = shown.current === url;
    shown.current = url;
    let closed = false;
    const files = new Map<string, FileDiff>();
    let done = false;
    const flush = () => {
      frame.current = 0;
      if (closed || (same && !done)) return;
      setState((s) => ({ files: [...files.values()], done, error: null, loads: s.loads + (done ? 1 : 0) }));
    };
    const schedule = () => {
      if (!frame.current) frame.current = requestAnimationFrame(flush);
    };
    setState((s) => (same ? { ...s, done: false, error: null } : { files: [], done: false, error: null, loads: s.loads }));
    const stream = openLive({
      url,
      transport: "sse",
      quietStart: true,
      // A stream that dropped before its end is asked again from the start.
      onOpen: () => files.clear(),
      onMessage: (data, event) => {
        const f = readSseFrame(event, data);
        if (!f) return;
        if (f.kind === "patch") {
          applyDiffOps(files, f.ops);
          schedule();
          return;
        }
        done = true;
        stream.close();
        cancelAnimationFrame(frame.current);
        flush();
      },
      // The route's refusal (no worktree, say) is shown, not asked again.
      giveUpAfter: 1,
      onRefused: (error) => {
        if (!closed) setState((s) => ({ files: [...files.values()], done: true, error, loads: s.loads + 1 }));
      },
    });
    return () => {
      closed = true;
      stream.close();
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [url, version]);
  return state;
}
