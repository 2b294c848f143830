import { useEffect, useRef } from "react";
import { EditorView, basicSetup } from "codemirror";
import { json, jsonParseLinter } from "@codemirror/lang-json";
import { linter, lintGutter } from "@codemirror/lint";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { tags } from "@lezer/highlight";

// Colours from the page's theme, so the text reads as well in dark as in light;
// the built-in style is made for a light background only.
const jsonColours = HighlightStyle.define([
  { tag: tags.propertyName, color: "var(--code-key)" },
  { tag: tags.string, color: "var(--code-string)" },
  { tag: [tags.number, tags.bool, tags.null], color: "var(--code-literal)" },
  { tag: tags.invalid, color: "var(--danger)" },
]);

/** A JSON text editor; `value` replaces the text when it differs from what the editor holds. */
export default function JsonEditor(props: { value: string; onChange: (text: string) => void; label: string; describedBy?: string }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const onChange = useRef(props.onChange);
  // Set while a new value from the page is written in: that is no edit of the user's.
  const replacing = useRef(false);
  onChange.current = props.onChange;

  useEffect(() => {
    const attrs: Record<string, string> = { "aria-label": props.label, "aria-multiline": "true", role: "textbox" };
    if (props.describedBy) attrs["aria-describedby"] = props.describedBy;
    const editor = new EditorView({
      doc: props.value,
      parent: host.current!,
      extensions: [
        basicSetup,
        json(),
        syntaxHighlighting(jsonColours),
        // Wrapped lines: no sideways scrolling on a narrow screen.
        EditorView.lineWrapping,
        linter(jsonParseLinter()),
        lintGutter(),
        EditorView.contentAttributes.of(attrs),
        EditorView.updateListener.of((u) => {
          if (u.docChanged && !replacing.current) onChange.current(u.state.doc.toString());
        }),
      ],
    });
    view.current = editor;
    return () => {
      editor.destroy();
      view.current = null;
    };
    // The editor is made once; later values arrive through the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const editor = view.current;
    if (!editor) return;
    const current = editor.state.doc.toString();
    if (current === props.value) return;
    replacing.current = true;
    try {
      editor.dispatch({ changes: { from: 0, to: current.length, insert: props.value } });
    } finally {
      replacing.current = false;
    }
  }, [props.value]);

  return <div className="json-editor" ref={host} data-testid="json-editor" />;
}
