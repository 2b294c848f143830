import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type TextareaHTMLAttributes } from "react";
import { createPortal } from "react-dom";
import { useQuery } from "@tanstack/react-query";
import { keys, projects, taskQuery, useChat, type FileSearchHit } from "../api";
import { useT } from "../i18n";
import { addListEntry, insertMention, mentionAt, nextOption, type Mention } from "./mentions";

const TYPING_PAUSE = 120;

function useSettled<T>(value: T, delay: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return settled;
}

/** The search's hits for the text once the user paused; none while there is no text. */
function useFileSearch(projectId: string | undefined, text: string, options: { chatId?: string; mode?: "taskform" | "settings" }) {
  const q = useSettled(text.trim(), TYPING_PAUSE);
  const search = useQuery({
    queryKey: keys.fileSearch(projectId ?? "", options.chatId ?? "", options.mode ?? "taskform", q),
    queryFn: () => projects.search(projectId!, q, options),
    enabled: !!projectId && q !== "",
    staleTime: 10_000,
    retry: false,
  });
  // Hits for an older text are not offered for the new one.
  return q === text.trim() && q !== "" ? (search.data ?? []) : [];
}

/** Where a list that floats under (or, near the window's foot, over) its field goes. */
function useFloatingPlace(anchor: HTMLElement | null, open: boolean) {
  const [place, setPlace] = useState<{ left: number; width: number; top?: number; bottom?: number } | null>(null);
  useLayoutEffect(() => {
    if (!open || !anchor) {
      setPlace(null);
      return;
    }
    const update = () => {
      const r = anchor.getBoundingClientRect();
      const below = window.innerHeight - r.bottom;
      setPlace(below >= 240 || below >= r.top ? { left: r.left, width: r.width, top: r.bottom + 2 } : { left: r.left, width: r.width, bottom: window.innerHeight - r.top + 2 });
    };
    update();
    window.addEventListener("resize", update);
    document.addEventListener("scroll", update, true);
    return () => {
      window.removeEventListener("resize", update);
      document.removeEventListener("scroll", update, true);
    };
  }, [anchor, open]);
  return place;
}

/** The hits as a list box of options; the field that owns it keeps the focus and points at the active option. */
function HitList(props: { id: string; anchor: HTMLElement | null; hits: FileSearchHit[]; active: number; label: string; onPick: (hit: FileSearchHit) => void }) {
  const t = useT();
  const place = useFloatingPlace(props.anchor, true);
  const host = props.anchor?.closest("dialog") ?? document.getElementById("main") ?? document.body;
  return createPortal(
    <ul
      id={props.id}
      role="listbox"
      aria-label={props.label}
      className="mention-list"
      data-testid="mention-list"
      style={place ? { position: "fixed", ...place } : { visibility: "hidden" }}
    >
      {props.hits.map((hit, i) => (
        <li
          key={hit.path}
          id={`${props.id}-${i}`}
          role="option"
          aria-selected={i === props.active}
          className={i === props.active ? "active" : undefined}
          // The field keeps the focus: the choice is made without leaving it.
          onMouseDown={(e) => {
            e.preventDefault();
            props.onPick(hit);
          }}
        >
          <span className="mention-path">{hit.path}</span>
          {!hit.is_file && <span className="muted small"> {t("mention.folder")}</span>}
        </li>
      ))}
    </ul>,
    host,
  );
}

/** Sets a controlled field's text the way typing does, so its own change handler sees it. */
function typeInto(el: HTMLTextAreaElement | HTMLInputElement, text: string, caret: number) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, text);
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.setSelectionRange(caret, caret);
}

/** The project a chat's task belongs to, from the answers the task page already holds. */
function useChatProject(chatId: string | undefined): string | undefined {
  const chat = useChat(chatId);
  const taskId = chat.data?.task_id ?? "";
  const task = useQuery({ ...taskQuery(taskId), enabled: !!taskId });
  return taskId ? task.data?.project_id : undefined;
}

type PromptProps = TextareaHTMLAttributes<HTMLTextAreaElement> & {
  /** The project whose files are offered; with only a chat, the chat's project. */
  projectId?: string;
  /** Searches this chat's worktree rather than the repository. */
  chatId?: string;
};

/**
 * A prompt box that offers files while a mention ("@" and text) is typed: up to
 * ten hits in a list box under it, walked with the arrow keys; Enter puts the
 * chosen path in place of the mention, Escape closes the list.
 */
export function MentionTextarea({ projectId, chatId, ...props }: PromptProps) {
  const t = useT();
  const listId = useId();
  const ref = useRef<HTMLTextAreaElement | null>(null);
  const chatProject = useChatProject(projectId ? undefined : chatId);
  const project = projectId ?? chatProject;
  const [mention, setMention] = useState<Mention | null>(null);
  // The mention the user closed the list of: it stays closed until the mention changes.
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const hits = useFileSearch(project, mention?.query ?? "", { chatId });
  const key = mention ? `${mention.start}:${mention.query}` : null;
  const open = !!mention && key !== dismissed && hits.length > 0;
  useEffect(() => setActive(0), [hits]);

  const probe = () => {
    const el = ref.current;
    if (!el) return;
    setMention(el.selectionStart === el.selectionEnd ? mentionAt(el.value, el.selectionStart ?? 0) : null);
  };
  const pick = (hit: FileSearchHit) => {
    const el = ref.current;
    if (!el || !mention) return;
    const next = insertMention(el.value, mention, hit.path);
    setMention(null);
    typeInto(el, next.text, next.caret);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (open && !e.altKey && !e.ctrlKey && !e.metaKey) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setActive((i) => nextOption(i, hits.length, e.key as "ArrowDown" | "ArrowUp"));
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey && hits[active]) {
        e.preventDefault();
        pick(hits[active]!);
        return;
      }
      if (e.key === "Escape") {
        // Closes the list, not the dialog the box may be in.
        e.preventDefault();
        e.stopPropagation();
        setDismissed(key);
        return;
      }
    }
    props.onKeyDown?.(e);
  };
  return (
    <>
      <textarea
        {...props}
        ref={ref}
        role="combobox"
        aria-expanded={open}
        aria-autocomplete="list"
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && hits[active] ? `${listId}-${active}` : undefined}
        onChange={(e) => {
          props.onChange?.(e);
          probe();
        }}
        onSelect={(e) => {
          props.onSelect?.(e);
          probe();
        }}
        onBlur={(e) => {
          props.onBlur?.(e);
          setMention(null);
        }}
        onKeyDown={onKeyDown}
      />
      {open && <HitList id={listId} anchor={ref.current} hits={hits} active={active} label={t("mention.files")} onPick={pick} />}
    </>
  );
}

/**
 * The project settings' picker of files to copy into each worktree: it searches
 * the repository with ignored files included (a ".env" is what is usually
 * copied) and adds the chosen path to the comma-separated list.
 */
export function CopyFilePicker(props: { projectId: string; value: string; onChange: (list: string) => void }) {
  const t = useT();
  const listId = useId();
  const ref = useRef<HTMLInputElement | null>(null);
  const [text, setText] = useState("");
  const [closed, setClosed] = useState(false);
  const [active, setActive] = useState(0);
  const hits = useFileSearch(props.projectId, text, { mode: "settings" });
  const files = hits.filter((h) => h.is_file);
  const open = !closed && files.length > 0;
  useEffect(() => setActive(0), [hits]);
  const pick = (hit: FileSearchHit) => {
    props.onChange(addListEntry(props.value, hit.path));
    setText("");
  };
  return (
    <label>
      {t("mention.copyFilePicker")}
      <input
        ref={ref}
        type="search"
        value={text}
        placeholder={t("mention.copyFilePlaceholder")}
        data-testid="copy-file-search"
        role="combobox"
        aria-expanded={open}
        aria-autocomplete="list"
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && files[active] ? `${listId}-${active}` : undefined}
        onChange={(e) => {
          setText(e.target.value);
          setClosed(false);
        }}
        onBlur={() => setClosed(true)}
        onFocus={() => setClosed(false)}
        onKeyDown={(e) => {
          // Enter here picks a file; it never submits the settings form around it.
          if (e.key === "Enter") e.preventDefault();
          if (!open) return;
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            setActive((i) => nextOption(i, files.length, e.key as "ArrowDown" | "ArrowUp"));
          } else if (e.key === "Enter" && files[active]) {
            pick(files[active]!);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            setClosed(true);
          }
        }}
      />
      {open && <HitList id={listId} anchor={ref.current} hits={files} active={active} label={t("mention.files")} onPick={pick} />}
    </label>
  );
}
