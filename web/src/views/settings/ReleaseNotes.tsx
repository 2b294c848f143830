import { useT } from "../../i18n";
import type { Config } from "../../api/types";
import { Dialog, ErrorBanner } from "../common";
import { useSaveConfig } from "../../api";

/** Shown once after an update: closing it clears the flag the server set at start-up. */
export default function ReleaseNotes({ config }: { config: Config }) {
  const t = useT();
  const save = useSaveConfig();
  const version = typeof config.last_app_version === "string" ? config.last_app_version : "";
  const close = () => save.mutate({ ...config, show_release_notes: false });
  return (
    <Dialog title={t("settings.release.title", { version })} onClose={close}>
      <p>{t("settings.release.body", { version })}</p>
      <ErrorBanner error={save.error} />
      <div className="actions">
        <button type="button" className="primary" data-autofocus disabled={save.isPending} onClick={close}>
          {t("settings.release.ok")}
        </button>
      </div>
    </Dialog>
  );
}
