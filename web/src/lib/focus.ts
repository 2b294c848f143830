/**
 * Puts the keyboard focus on what `find` gives, as soon as it is on the page.
 * For the moments when what had the focus goes away with the action the user
 * took (a dialog that closes, an approval that is answered, a button that a
 * started run replaces): the browser would leave the focus on the body. What it
 * focused may be drawn again while the page settles: the focus is then put on the
 * new one. Gives up once the user has put the focus somewhere else themselves, or
 * after `within` milliseconds. Returns a function that stops waiting.
 */
export function focusWhenShown(find: () => HTMLElement | null | undefined, within = 5000): () => void {
  const from = document.activeElement;
  const until = performance.now() + within;
  let frame = 0;
  let given: HTMLElement | null = null;
  const step = () => {
    if (performance.now() > until) return;
    const active = document.activeElement;
    if (given) {
      if (given.isConnected) {
        // Still standing and focused: watch on. Anything else is the user's own move.
        if (active === given) frame = requestAnimationFrame(step);
        return;
      }
      // Drawn again: focus the new one, unless the user has gone elsewhere meanwhile.
      if (active !== null && active !== document.body) return;
      given = null;
    } else {
      const moved = active !== null && active !== document.body && active !== from && active.isConnected;
      if (moved) return;
    }
    const target = find();
    if (target?.isConnected) {
      target.focus();
      if (document.activeElement === target) given = target;
    }
    frame = requestAnimationFrame(step);
  };
  step();
  return () => cancelAnimationFrame(frame);
}

// The approval a user chose in the header's list, to be focused once its card shows.
let wantedApproval: string | null = null;
const approvalListeners = new Set<() => void>();

/** Asks for the card of this approval to take the focus when it is shown (now, or once its page loads). */
export function focusApproval(approvalId: string) {
  wantedApproval = approvalId;
  for (const listener of approvalListeners) listener();
}

/** True once for the approval that was asked for; the request is then used up. */
export function takeApprovalFocus(approvalId: string): boolean {
  if (wantedApproval !== approvalId) return false;
  wantedApproval = null;
  return true;
}

/** Calls `listener` on every request; returns the unsubscription. */
export function onApprovalFocus(listener: () => void): () => void {
  approvalListeners.add(listener);
  return () => approvalListeners.delete(listener);
}
