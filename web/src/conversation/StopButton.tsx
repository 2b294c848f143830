import { useEffect, useState } from "react";
import { chats } from "../api";
import { useT } from "../i18n";

/**
 * Stops the chat's run. An agent may take seconds to wind down while its
 * output still streams in, so the button says at once that the stop is under
 * way and takes no second press; it goes away with the run, and comes back as
 * "Stop" only when the server refused.
 */
export function StopButton(props: { chatId: string; onError(error: unknown): void }) {
  const t = useT();
  const [stopping, setStopping] = useState(false);
  const { chatId, onError } = props;
  useEffect(() => setStopping(false), [chatId]);
  const stop = async () => {
    setStopping(true);
    try {
      await chats.stop(chatId);
    } catch (e) {
      setStopping(false);
      onError(e);
    }
  };
  return (
    <button type="button" className="danger" onClick={() => void stop()} disabled={stopping} aria-busy={stopping} data-testid="stop-run">
      {stopping ? t("composer.stopping") : t("composer.stop")}
    </button>
  );
}
