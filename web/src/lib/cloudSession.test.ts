import { describe, expect, it } from "vitest";
import { signedInUser, startRefreshTimer } from "./cloudSession";

const jwt = (payload: object) => `h.${btoa(JSON.stringify(payload)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_")}.s`;

describe("signedInUser", () => {
  it.each([
    ["no cloud section", null, { signedIn: false, user: null }],
    ["production pair active and filled", { auth_url: "https://auth.example", access_token: jwt({ sub: "user-1" }) }, { signedIn: true, user: "user-1" }],
    ["only the development pair filled, production active", { auth_url: "https://auth.example", dev_access_token: jwt({ sub: "dev-1" }) }, { signedIn: false, user: null }],
    ["development pair active", { auth_url: "https://dev.auth.example", access_token: jwt({ sub: "user-1" }), dev_access_token: jwt({ sub: "dev-1" }) }, { signedIn: true, user: "dev-1" }],
    ["development pair active but empty", { auth_url: "https://dev.auth.example", access_token: jwt({ sub: "user-1" }) }, { signedIn: false, user: null }],
    ["a token sent as a placeholder signs in, naming no one", { auth_url: "https://auth.example", access_token: "********" }, { signedIn: true, user: null }],
    ["a token without a subject", { auth_url: "https://auth.example", access_token: jwt({ exp: 1 }) }, { signedIn: true, user: null }],
  ])("%s", (_name, cloud, expected) => {
    expect(signedInUser(cloud)).toEqual(expected);
  });
});

/** A clock the test moves by hand: each pending timer runs when its turn comes. */
function fakeClock() {
  let now = 0;
  let timers: { at: number; run: () => void; id: number }[] = [];
  let next = 1;
  return {
    setTimer: (run: () => void, ms: number) => {
      const id = next++;
      timers.push({ at: now + ms, run, id });
      return id;
    },
    clearTimer: (id: unknown) => {
      timers = timers.filter((t) => t.id !== id);
    },
    async advance(ms: number) {
      const until = now + ms;
      for (;;) {
        const due = timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((t) => t !== due);
        now = due.at;
        due.run();
        // Let the refresh's promise settle.
        for (let i = 0; i < 5; i++) await Promise.resolve();
      }
      now = until;
    },
    pending: () => timers.length,
  };
}

describe("startRefreshTimer", () => {
  it.each([
    ["refreshes once per period while every refresh works", [true, true, true], 3, 0],
    ["a failed refresh signs out once and the timer stops", [true, false, true], 2, 1],
    ["the first refresh failing signs out at once", [false], 1, 1],
  ])("%s", async (_name, answers, refreshes, signOuts) => {
    const clock = fakeClock();
    let refreshed = 0;
    let signedOut = 0;
    let told = 0;
    const stop = startRefreshTimer(
      {
        refresh: async () => {
          const ok = answers[refreshed++] ?? true;
          if (!ok) throw new Error("Authorization error: 401 Unauthorized");
        },
        signOut: async () => {
          signedOut++;
        },
        signedOut: () => told++,
        setTimer: clock.setTimer,
        clearTimer: clock.clearTimer,
      },
      1000,
    );
    await clock.advance(999);
    expect(refreshed).toBe(0);
    await clock.advance(1 + 1000 * (answers.length - 1));
    expect(refreshed).toBe(refreshes);
    expect(signedOut).toBe(signOuts);
    expect(told).toBe(signOuts);
    await clock.advance(5000);
    expect(refreshed).toBe(signOuts ? refreshes : refreshes + 5);
    stop();
    expect(clock.pending()).toBe(0);
  });

  it("a stopped timer refreshes no more", async () => {
    const clock = fakeClock();
    let refreshed = 0;
    const stop = startRefreshTimer({ refresh: async () => void refreshed++, signOut: async () => {}, signedOut: () => {}, setTimer: clock.setTimer, clearTimer: clock.clearTimer }, 1000);
    await clock.advance(2500);
    stop();
    await clock.advance(10_000);
    expect(refreshed).toBe(2);
  });
});
