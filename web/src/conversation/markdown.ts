import MarkdownIt from "markdown-it";
import hljs from "highlight.js/lib/core";
import type { LanguageFn } from "highlight.js";

type Loader = () => Promise<{ default: LanguageFn }>;

// Each language is a chunk of its own, fetched the first time a code block needs it.
const loaders: Record<string, Loader> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  go: () => import("highlight.js/lib/languages/go"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  php: () => import("highlight.js/lib/languages/php"),
  python: () => import("highlight.js/lib/languages/python"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  rust: () => import("highlight.js/lib/languages/rust"),
  sql: () => import("highlight.js/lib/languages/sql"),
  swift: () => import("highlight.js/lib/languages/swift"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
};

const aliases: Record<string, string> = {
  sh: "bash", shell: "bash", zsh: "bash", console: "bash", h: "c", hpp: "cpp", cc: "cpp", "c++": "cpp", cs: "csharp",
  js: "javascript", jsx: "javascript", mjs: "javascript", ts: "typescript", tsx: "typescript", py: "python",
  rb: "ruby", rs: "rust", kt: "kotlin", md: "markdown", html: "xml", svg: "xml", yml: "yaml", patch: "diff",
};

export function languageOf(info: string): string | null {
  const name = info.trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  const key = aliases[name] ?? name;
  return key in loaders ? key : null;
}

const loading = new Map<string, Promise<void>>();
const waiting = new Set<() => void>();

/** Loads a language; every renderer that asked is told once it can highlight. */
function requestLanguage(name: string) {
  if (loading.has(name)) return;
  loading.set(
    name,
    loaders[name]!().then((m) => {
      hljs.registerLanguage(name, m.default);
      for (const w of [...waiting]) w();
    }),
  );
}

/** Called whenever a newly loaded language may change how code renders. */
export function onLanguageLoaded(listener: () => void): () => void {
  waiting.add(listener);
  return () => waiting.delete(listener);
}

// Agent text is untrusted: raw HTML stays text (html: false), and markdown-it's
// link check refuses javascript: and similar addresses.
const md = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight(code, info) {
    const lang = languageOf(info);
    if (!lang) return "";
    if (!hljs.getLanguage(lang)) {
      requestLanguage(lang);
      return "";
    }
    return `<pre class="hljs"><code class="language-${lang}">${hljs.highlight(code, { language: lang, ignoreIllegals: true }).value}</code></pre>`;
  },
});

// Links written by an agent open outside the page and pass nothing back.
type Rule = NonNullable<typeof md.renderer.rules.link_open>;
const defaultLink: Rule = md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
const linkOpen: Rule = (tokens, idx, options, env, self) => {
  tokens[idx]!.attrSet("target", "_blank");
  tokens[idx]!.attrSet("rel", "noopener noreferrer");
  return defaultLink(tokens, idx, options, env, self);
};
md.renderer.rules.link_open = linkOpen;

const cache = new Map<string, string>();

/** The HTML of a message; cached, since the same message renders again as the user scrolls. */
export function renderMarkdown(text: string): string {
  const hit = cache.get(text);
  if (hit !== undefined) return hit;
  const html = md.render(text);
  // Cache only what will not change once a language arrives.
  if (!/```|~~~/.test(text) || !html.includes('<pre><code class="language-')) {
    if (cache.size > 2000) cache.clear();
    cache.set(text, html);
  }
  return html;
}

export function highlightCode(code: string, lang: string | null): string | null {
  if (!lang) return null;
  if (!hljs.getLanguage(lang)) {
    requestLanguage(lang);
    return null;
  }
  return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
}
