import { useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { system } from "../../api";
import { useT, type MessageKey } from "../../i18n";
import { ErrorBanner } from "../common";

const CATEGORIES = ["bug_report", "user_experience", "feature_request", "performance_issue", "documentation", "general_feedback"] as const;

export default function FeedbackForm() {
  const t = useT();
  const [category, setCategory] = useState<string>("general_feedback");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [text, setText] = useState("");
  const send = useMutation({
    mutationFn: () =>
      system.feedback({
        category,
        name: name || null,
        email: email || null,
        text,
        submitted_at: new Date().toISOString(),
      }),
    onSuccess: () => setText(""),
  });
  return (
    <form
      className="settings"
      onSubmit={(e) => {
        e.preventDefault();
        send.mutate();
      }}
    >
      <h2>{t("settings.section.feedback")}</h2>
      <label>
        {t("settings.feedback.category")}
        <select value={category} onChange={(e) => setCategory(e.target.value)}>
          {CATEGORIES.map((c) => (
            <option key={c} value={c}>
              {t(`settings.feedback.${c}` as MessageKey)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("settings.feedback.name")}
        <input value={name} autoComplete="name" onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        {t("settings.feedback.email")}
        <input type="email" value={email} autoComplete="email" onChange={(e) => setEmail(e.target.value)} />
      </label>
      <label>
        {t("settings.feedback.text")}
        <textarea rows={6} value={text} required onChange={(e) => setText(e.target.value)} />
      </label>
      <ErrorBanner error={send.error} />
      {send.data && <p role="status">{send.data.message}</p>}
      <div className="actions">
        <button type="submit" className="primary" disabled={send.isPending || !text.trim()}>
          {t("settings.feedback.send")}
        </button>
      </div>
    </form>
  );
}
