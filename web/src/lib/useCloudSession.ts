import { useEffect } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { auth, keys, useInfo } from "../api";
import { signedInUser, startRefreshTimer, type CloudTokens } from "./cloudSession";

/** While someone is signed in to the cloud, the tokens are renewed on a timer; one that cannot be renewed signs out. */
export function useCloudSession() {
  const client = useQueryClient();
  const info = useInfo();
  const cloud = info.data?.config.cloud as CloudTokens | undefined;
  const { signedIn } = signedInUser(cloud);
  useEffect(() => {
    if (!signedIn) return;
    return startRefreshTimer({
      refresh: auth.refreshTokens,
      signOut: auth.signOut,
      signedOut: () => void client.invalidateQueries({ queryKey: keys.info }),
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
  }, [signedIn, client]);
}
