import { test, expect, type Page, type Response } from "@playwright/test";
import AxeBuilder from "@axe-core/playwright";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { serverBinary, TestServer } from "./server";
import { CloudStandIn, GitHubStandIn } from "./fixtures/settings-github";
import { WebhookStandIn } from "./fixtures/settings-webhook";

const chromium = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
test.skip(!existsSync(chromium), `no Chromium at ${chromium} (scripts/setup installs Debian's chromium)`);
test.skip(!existsSync(serverBinary), `no server binary at ${serverBinary} (build it, or set ORVANTA_BIN)`);

const SECTIONS = ["", "/profiles", "/mcp", "/workflows", "/github", "/agents", "/feedback"] as const;

async function api<T>(server: TestServer, method: string, route: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const text = await (await fetch(`${server.url}${route}`, init)).text();
  let answer: { success: boolean; data: T; message?: string };
  try {
    answer = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${route}: ${text}`);
  }
  if (!answer.success) throw new Error(`${method} ${route}: ${answer.message}`);
  return answer.data;
}

type Config = Record<string, unknown>;

async function configure(server: TestServer, change: (c: Config) => Config = (c) => c) {
  const info = await api<{ config: Config }>(server, "GET", "/api/info");
  const acknowledged = { ...info.config, disclaimer_acknowledged: true, onboarding_acknowledged: true, telemetry_acknowledged: true };
  await api(server, "PUT", "/api/config", change(acknowledged));
}

async function expectAccessible(page: Page, view: string) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  expect(bad.map((v) => `${view}: ${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`)).toEqual([]);
}

async function shoot(page: Page, name: string) {
  await page.screenshot({ path: test.info().outputPath(`${name}.png`), fullPage: true });
}

/**
 * Everything the page receives: every answer's body and every socket frame. The
 * event stream never ends, so its bytes are read from the page's own log of frames
 * instead of waiting for the body.
 */
function recordAnswers(page: Page) {
  const bodies: Promise<string>[] = [];
  page.on("response", (r: Response) => {
    if ((r.headers()["content-type"] ?? "").includes("text/event-stream")) return;
    bodies.push(r.text().catch(() => ""));
  });
  page.on("websocket", (ws) => {
    ws.on("framereceived", (f) => bodies.push(Promise.resolve(typeof f.payload === "string" ? f.payload : f.payload.toString())));
  });
  return () => Promise.all(bodies);
}

/** Replaces the whole text of the CodeMirror editor the way a paste does. */
async function replaceEditorText(page: Page, text: string) {
  const content = page.getByTestId("json-editor").locator(".cm-content");
  await content.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(text);
}

test("theme, language and editor wait for Save like the rest, unsaved changes are not lost without a word, and an invalid value changes nothing", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    await configure(server);
    await page.goto(`${server.url}/settings`);
    await expect(page.getByRole("heading", { level: 2, name: "General" })).toBeVisible();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "light");

    // One rule for the whole form: nothing applies or is kept before Save.
    const stored = () => JSON.parse(readFileSync(path.join(server.root, "data/orvanta/config.json"), "utf8"));
    const before = stored();
    await page.locator('select[name="theme"]').selectOption("DARK");
    await page.locator('select[name="language"]').selectOption("JA");
    await page.locator('select[name="editor.editor_type"]').selectOption("CUSTOM");
    await page.locator('input[name="editor.custom_command"]').fill("my-editor --wait");
    await expect(page.locator("html")).toHaveAttribute("data-theme", "light");
    await expect(page.locator("html")).toHaveAttribute("lang", "en");
    expect(stored()).toEqual(before);

    // Leaving with unsaved changes asks first; staying keeps them.
    const asked: string[] = [];
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.getByRole("navigation").getByRole("link", { name: "Projects" }).click();
    expect(asked).toEqual(["Your changes are not saved. Leave this page and lose them?"]);
    await expect(page).toHaveURL(`${server.url}/settings`);
    await expect(page.locator('input[name="editor.custom_command"]')).toHaveValue("my-editor --wait");

    await page.getByRole("button", { name: "Save", exact: true }).click();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
    await expect(page.locator("html")).toHaveAttribute("lang", "ja");
    await expect(page.getByRole("heading", { level: 1, name: "設定" })).toBeVisible();
    await expect(page.getByRole("status").filter({ hasText: "保存しました" })).toBeVisible();
    expect(stored()).toMatchObject({ theme: "DARK", language: "JA", editor: { editor_type: "CUSTOM", custom_command: "my-editor --wait" } });
    await shoot(page, "general-saved-ja-dark");

    await page.reload();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
    await expect(page.getByRole("heading", { level: 1, name: "設定" })).toBeVisible();
    await expect(page.locator('select[name="theme"]')).toHaveValue("DARK");
    await expect(page.locator('select[name="language"]')).toHaveValue("JA");
    await expect(page.locator('select[name="editor.editor_type"]')).toHaveValue("CUSTOM");
    await expect(page.locator('input[name="editor.custom_command"]')).toHaveValue("my-editor --wait");
    expect(stored()).toMatchObject({ theme: "DARK", language: "JA", editor: { editor_type: "CUSTOM", custom_command: "my-editor --wait" } });

    // A port out of range beside a good change: the server's own text next to the
    // field, and nothing saved, the good change included.
    const unchanged = readFileSync(path.join(server.root, "data/orvanta/config.json"));
    await page.locator('input[name="github.default_pr_base"]').fill("develop");
    const port = page.locator('input[name="preferred_backend_port"]');
    await port.fill("99999");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    const portError = page.locator("label").filter({ has: port }).locator(".field-error");
    await expect(portError).toContainText("Failed to deserialize the JSON body into the target type: preferred_backend_port: invalid value: integer `99999`");
    await expect(port).toHaveAttribute("aria-invalid", "true");
    await expect(port).toBeFocused();
    await shoot(page, "general-invalid-port");
    expect(readFileSync(path.join(server.root, "data/orvanta/config.json")).equals(unchanged)).toBe(true);
    const info = await api<{ config: Config }>(server, "GET", "/api/info");
    expect(info.config).toMatchObject({ theme: "DARK", github: { default_pr_base: "main" } });
    expect(info.config.preferred_backend_port).not.toBe(99999);
  } finally {
    await server.dispose();
  }
});

test("a variant's model edited in the profile editor reaches the next run's command line; invalid text is refused", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  // The agent stand-in notes its arguments, then answers as the shared fake does.
  const argvFile = path.join(server.root, "argv.txt");
  const recorder = path.join(server.root, "recording-claude");
  writeFileSync(recorder, `#!/bin/bash\nprintf '%s\\n' "$@" >> ${JSON.stringify(argvFile)}\necho --- >> ${JSON.stringify(argvFile)}\nexec ${JSON.stringify(path.join(server.root, "fake-claude"))} "$@"\n`);
  chmodSync(recorder, 0o755);
  const profilesFile = path.join(server.root, "data/orvanta/profiles.json");
  writeFileSync(profilesFile, JSON.stringify({ executors: { CLAUDE_CODE: { DEFAULT: { CLAUDE_CODE: { base_command_override: recorder, model: "model-before" } } } } }));
  server.extraEnv = { FAKE_CLAUDE_PAUSE: "0" };
  await server.start();
  try {
    await configure(server, (c) => ({ ...c, executor_profile: { executor: "CLAUDE_CODE" } }));
    const project = await api<{ id: string }>(server, "POST", "/api/projects", {
      name: "demo", icon: "", git_repo_path: server.repo, use_existing_repo: true, setup_script: null, dev_script: null, cleanup_script: null,
      copy_files: null, rule_folders: null, always_included_rules: null,
    });
    const workflows = await api<{ id: string }[]>(server, "GET", `/api/workflows?project_id=${project.id}`);
    const runs = () => (existsSync(argvFile) ? readFileSync(argvFile, "utf8").split("---\n").filter(Boolean) : []);
    const run = async (title: string) => {
      const count = runs().length;
      await api(server, "POST", "/api/tasks/create-and-start-chat", {
        task: { project_id: project.id, title, description: null, parent_chat_id: null, image_ids: null, workflow_id: workflows[0]!.id, auto_start_next_step: false, default_executor_profile_id: { executor: "CLAUDE_CODE" } },
        base_branch: "main",
      });
      await expect.poll(() => runs().length, { timeout: 30_000 }).toBe(count + 1);
      return runs()[count]!.split("\n");
    };
    const modelOf = (argv: string[]) => argv[argv.indexOf("--model") + 1];
    expect(modelOf(await run("before"))).toBe("model-before");

    await page.goto(`${server.url}/settings/profiles`);
    await expect(page.getByTestId("profiles-path")).toHaveText(profilesFile);
    await expect(page.getByTestId("json-editor").locator(".cm-content")).toContainText("model-before");
    const rows = page.getByTestId("variant-row");
    await expect(rows.filter({ hasText: "SONNET_4_5" })).toContainText("Built-in");
    await expect(rows.filter({ hasText: "Claude Code" }).filter({ hasText: "DEFAULT" }).getByRole("button", { name: /Delete/ })).toBeDisabled();
    await expectAccessible(page, "profiles");

    // Invalid text: the server's message, the file as it was.
    const before = readFileSync(profilesFile);
    await replaceEditorText(page, '{"executors": {"NOT_AN_AGENT": {"DEFAULT": {}}}}');
    await page.getByRole("button", { name: "Save" }).click();
    await expect(page.getByRole("alert").filter({ hasText: "Invalid executor profiles format:" })).toBeVisible();
    await shoot(page, "profiles-invalid");
    expect(readFileSync(profilesFile).equals(before)).toBe(true);

    // The model of DEFAULT changed in the text itself, and a copy made with the buttons.
    const { content } = await api<{ content: string }>(server, "GET", "/api/profiles");
    const doc = JSON.parse(content);
    doc.executors.CLAUDE_CODE.DEFAULT.CLAUDE_CODE.model = "fake-model-7";
    await replaceEditorText(page, JSON.stringify(doc, null, 2));
    await page.getByRole("button", { name: "Copy CLAUDE_CODE:DEFAULT" }).click();
    const naming = page.getByRole("dialog", { name: "Copy" });
    await naming.getByLabel("Variant name").fill("Fast lane");
    await naming.getByRole("button", { name: "Continue" }).click();
    await expect(rows.filter({ hasText: "FAST_LANE" })).toContainText("Yours");
    // OpenCode has no built-in profile: adding a variant for it brings it in.
    await page.getByRole("button", { name: "Add variant" }).click();
    const adding = page.getByRole("dialog", { name: "Add variant" });
    await adding.getByLabel("Agent").selectOption({ label: "OpenCode" });
    await adding.getByLabel("Variant name").fill("Default");
    await adding.getByRole("button", { name: "Continue" }).click();
    await expect(rows.filter({ hasText: "OpenCode" })).toHaveCount(1);
    await page.getByRole("button", { name: "Save" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Executor profiles updated successfully" })).toBeVisible();
    await shoot(page, "profiles-saved");
    const saved = JSON.parse(readFileSync(profilesFile, "utf8"));
    expect(saved.executors.CLAUDE_CODE.DEFAULT.CLAUDE_CODE.model).toBe("fake-model-7");
    expect(saved.executors.CLAUDE_CODE.FAST_LANE.CLAUDE_CODE.model).toBe("fake-model-7");
    expect(saved.executors.OPENCODE).toMatchObject({ DEFAULT: { display_name: "Default" } });
    // From then on it can be chosen wherever an agent is.
    const info = await api<{ executors: Record<string, unknown> }>(server, "GET", "/api/info");
    expect(Object.keys(info.executors)).toContain("OPENCODE");

    const argv = await run("after");
    expect(modelOf(argv)).toBe("fake-model-7");
    expect(argv).not.toContain("model-before");
  } finally {
    await server.dispose();
  }
});

test("GitHub device flow against a stand-in lists the repositories and never shows the token", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  // A repository the project can be cloned from, on the local disk.
  const bare = path.join(server.root, "remote.git");
  execFileSync("git", ["clone", "-q", "--bare", server.repo, bare], { env: server.env() });
  const github = new GitHubStandIn([
    { id: 101, name: "demo", owner: "octo-tester", clone_url: `file://${bare}`, description: "A demo repository" },
    { id: 102, name: "secret-lab", owner: "octo-tester", clone_url: `file://${bare}`, private: true },
  ]);
  await github.start();
  server.extraEnv = { ORVANTA_GITHUB_API_URL: github.url, ORVANTA_GITHUB_WEB_URL: github.url };
  await server.start();
  const received = recordAnswers(page);
  try {
    await configure(server, (c) => ({ ...c, workspace_dir: path.join(server.root, "workspace") }));
    await page.goto(`${server.url}/settings/github`);
    await page.getByRole("button", { name: "Sign in with GitHub" }).click();
    await expect(page.getByTestId("user-code")).toHaveText(github.userCode);
    await expect(page.getByTestId("verification-uri")).toHaveAttribute("href", `${github.url}/login/device`);
    await expectAccessible(page, "device flow");
    await shoot(page, "github-device-code");

    await expect(page.getByTestId("github-status")).toContainText(`Signed in as ${github.login}`, { timeout: 30_000 });
    const repos = page.getByTestId("repositories");
    await expect(repos).toContainText("octo-tester/demo");
    await expect(repos).toContainText("octo-tester/secret-lab");
    await expect(page.getByTestId("github-status")).toContainText("Token valid");
    expect(github.requests.filter((r) => r === "POST /login/oauth/access_token").length).toBeGreaterThanOrEqual(2);
    await expectAccessible(page, "repositories");
    await shoot(page, "github-repositories");

    await page.getByRole("button", { name: "Create a project from octo-tester/demo" }).click();
    const dialog = page.getByRole("dialog", { name: "Create project" });
    await dialog.getByRole("button", { name: "Create project" }).click();
    await expect(dialog.getByRole("status")).toHaveText("Project “demo” created.");
    await dialog.getByRole("button", { name: "Close" }).click();
    const projects = await api<{ name: string; git_repo_path: string }[]>(server, "GET", "/api/projects");
    expect(projects.map((p) => p.name)).toEqual(["demo"]);
    expect(existsSync(path.join(projects[0]!.git_repo_path, "README.md"))).toBe(true);

    // Signed out again: the token is gone from the file too.
    await page.getByRole("button", { name: "Sign out of GitHub" }).click();
    await expect(page.getByRole("button", { name: "Sign in with GitHub" })).toBeVisible();
    expect(readFileSync(path.join(server.root, "data/orvanta/config.json"), "utf8")).not.toContain(github.token);

    const html = await page.content();
    expect(html).not.toContain(github.token);
    const answers = await received();
    expect(answers.length).toBeGreaterThan(5);
    expect(answers.filter((b) => b.includes(github.token))).toEqual([]);
  } finally {
    await server.dispose();
    await github.stop();
  }
});

test("cloud sign-in goes to the service's page and back, keeps the tokens out of the page, and signs out", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  const cloud = new CloudStandIn();
  await cloud.start();
  await server.start();
  const received = recordAnswers(page);
  try {
    await configure(server, (c) => ({ ...c, cloud: { ...(c.cloud as object), auth_url: cloud.url, api_url: cloud.url } }));
    await page.goto(`${server.url}/settings/github`);
    await expect(page.getByTestId("cloud-status")).toHaveText("Not signed in to the cloud service.");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await expect(page.getByTestId("cloud-status")).toHaveText("Signed in to the cloud service.");
    // Back on the settings page, without the code in the address.
    await expect(page).toHaveURL(`${server.url}/settings/github`);
    expect(cloud.exchanges).toEqual([{ code: "cloud-code-1", verified: true }]);
    const file = () => JSON.parse(readFileSync(path.join(server.root, "data/orvanta/config.json"), "utf8"));
    expect(file().cloud).toMatchObject({ access_token: cloud.accessToken, refresh_token: cloud.refreshToken });

    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await expect(page.getByTestId("cloud-status")).toHaveText("Not signed in to the cloud service.");
    expect(file().cloud.access_token ?? null).toBeNull();

    const answers = await received();
    expect(answers.filter((b) => b.includes(cloud.accessToken) || b.includes(cloud.refreshToken))).toEqual([]);
  } finally {
    await server.dispose();
    await cloud.stop();
  }
});

test("a secret shows only as set or not set and can be replaced or cleared", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    const token = "ghp_personal_token_never_shown";
    await configure(server, (c) => ({ ...c, github: { ...(c.github as object), pat: token } }));
    const received = recordAnswers(page);
    await page.goto(`${server.url}/settings`);
    const pat = page.getByTestId("secret-github.pat");
    await expect(pat).toHaveText("Set");
    await expect(page.getByTestId("secret-github.oauth_token")).toHaveText("Not set");

    // Saving something else keeps the stored token.
    await page.locator('input[name="github.default_pr_base"]').fill("develop");
    await page.getByRole("button", { name: "Save" }).click();
    await expect(page.getByRole("status").filter({ hasText: /^Saved$/ })).toBeVisible();
    const file = () => JSON.parse(readFileSync(path.join(server.root, "data/orvanta/config.json"), "utf8"));
    expect(file().github).toMatchObject({ pat: token, default_pr_base: "develop" });

    const group = page.getByRole("group", { name: "GitHub personal access token" });
    await group.getByRole("button", { name: "Replace" }).click();
    await group.getByLabel("New value").fill("ghp_replacement");
    await page.getByRole("button", { name: "Save" }).click();
    await expect(pat).toHaveText("Set");
    expect(file().github.pat).toBe("ghp_replacement");

    await group.getByRole("button", { name: "Clear" }).click();
    await expect(pat).toHaveText("Cleared when you save");
    await page.getByRole("button", { name: "Save" }).click();
    await expect(pat).toHaveText("Not set");
    expect(file().github.pat).toBeNull();

    // The sound chosen plays from the server's own copy.
    await page.locator('select[name="notifications.sound_file"]').selectOption("BELLS");
    const sound = page.waitForResponse(/\/api\/sounds\/BELLS$/);
    await page.getByRole("button", { name: "Play sound" }).click();
    const answer = await sound;
    expect(answer.status()).toBe(200);
    expect(answer.headers()["content-type"]).toBe("audio/wav");

    const answers = await received();
    expect(answers.filter((b) => b.includes(token) || b.includes("ghp_replacement"))).toEqual([]);
  } finally {
    await server.dispose();
  }
});

test("templates are created, edited and deleted, workflows viewed and synced, and an MCP preset lands in the agent's file", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    await configure(server);
    await page.goto(`${server.url}/settings/workflows`);
    // Global templates, beside the ones the server starts with.
    const rows = page.getByTestId("template-row");
    await expect(rows.first()).toBeVisible();
    const builtIn = await rows.count();
    await page.getByRole("button", { name: "New template" }).click();
    let form = page.getByRole("dialog", { name: "New template" });
    await form.getByLabel("Template name").fill("bugfix");
    await form.getByLabel("Title").fill("Fix a bug");
    await form.getByLabel("Description").fill("Steps to reproduce:");
    await form.getByRole("button", { name: "Save" }).click();
    const mine = rows.filter({ hasText: "bugfix" });
    await expect(rows).toHaveCount(builtIn + 1);
    await expect(mine).toContainText("Fix a bug");
    await page.getByRole("button", { name: "Edit bugfix" }).click();
    form = page.getByRole("dialog", { name: "Edit template" });
    await expect(form.getByLabel("Description")).toHaveValue("Steps to reproduce:");
    await form.getByLabel("Title").fill("Fix the bug");
    await form.getByRole("button", { name: "Save" }).click();
    await expect(mine).toContainText("Fix the bug");
    const stored = await api<{ template_name: string; title: string; project_id: string | null }[]>(server, "GET", "/api/templates?global=true");
    expect(stored.filter((t) => t.template_name === "bugfix")).toMatchObject([{ title: "Fix the bug", project_id: null }]);
    await page.getByRole("button", { name: "Delete bugfix" }).click();
    await page.getByRole("dialog", { name: "Delete template" }).getByRole("button", { name: "Delete" }).click();
    await expect(rows).toHaveCount(builtIn);
    expect(await api<unknown[]>(server, "GET", "/api/templates?global=true")).toHaveLength(builtIn);

    // Workflows: the built-in ones are listed; one opens with its steps; a sync reports its counts.
    const first = page.locator("#wf-title").locator("xpath=../..").getByRole("listitem").first();
    await expect(first).toContainText("Built-in");
    await first.getByRole("button").click();
    const view = page.getByRole("dialog");
    await expect(view.locator("ol.steps > li").first()).toBeVisible();
    await expectAccessible(page, "workflow view");
    await view.getByRole("button", { name: "Close" }).click();
    await page.getByRole("button", { name: "Sync from files" }).click();
    await expect(page.getByRole("status").filter({ hasText: /^Synced: \d+ added, \d+ updated, \d+ removed\.$/ })).toBeVisible();

    await page.goto(`${server.url}/settings/mcp`);
    const file = path.join(server.root, "home/.claude.json");
    await expect(page.getByTestId("mcp-path")).toHaveText(file);
    // The editor shows the whole settings document, the servers under their key.
    const editor = page.getByRole("textbox", { name: "MCP settings (JSON)" });
    await expect(editor).toContainText('"mcpServers": {}');
    await page.getByRole("button", { name: "Add the preset Playwright" }).click();
    await expect(editor).toContainText('"mcpServers": {');
    await expect(editor).toContainText('"playwright": {');
    await page.getByRole("button", { name: "Save" }).click();
    await expect(page.getByRole("status").filter({ hasText: "Added 1 MCP server(s)" })).toBeVisible();
    expect(JSON.parse(readFileSync(file, "utf8")).mcpServers).toHaveProperty("playwright");
    await shoot(page, "mcp-saved");
  } finally {
    await server.dispose();
  }
});

/**
 * Stand-ins for the programs agent setup looks for and installs. The server runs
 * them through a login shell, which sets PATH from the profiles; the user's own
 * profile puts these first, so no real agent program or registry is ever used.
 */
function shadowAgentPrograms(server: TestServer) {
  const bin = path.join(server.root, "bin");
  mkdirSync(bin, { recursive: true });
  const write = (name: string, script: string) => {
    writeFileSync(path.join(bin, name), `#!/bin/sh\n${script}\n`);
    chmodSync(path.join(bin, name), 0o755);
  };
  // An install that takes a moment and then fails the way a registry refusal does.
  write("npm", "sleep 2\necho 'npm ERR! code E404' >&2\necho \"npm ERR! 404 Not Found - $3\" >&2\nexit 1");
  write("claude", "echo '9.9.9 (stand-in)'");
  for (const name of ["gemini", "codex"]) write(name, "exit 127");
  writeFileSync(path.join(server.root, "home/.bash_profile"), `export PATH=${JSON.stringify(bin)}:"$PATH"\n`);
}

test("agent setup shows the environment, an install's progress and output, and each sign-in outcome plainly", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  shadowAgentPrograms(server);
  await server.start();
  try {
    await configure(server);
    // The sign-in probe runs the agent itself on a prompt: its four answers are stood in here.
    const answers = [
      { logged_in: true },
      { logged_in: false, error: "Claude Code authentication required" },
      { logged_in: false, error: "Claude Code sign-in could not be determined: the program said nothing" },
      { logged_in: false, error: "Failed to spawn the probe: No such file or directory" },
    ];
    let asked = 0;
    await page.route(/\/api\/agent-setup\/check-login\?cli=CLAUDE_CODE$/, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answers[asked++ % answers.length]) }),
    );
    await page.goto(`${server.url}/settings/agents`);
    await expect(page.getByTestId("env-git")).toHaveText("Installed");
    const claude = page.getByTestId("agent-CLAUDE_CODE");
    await expect(claude).toContainText("Installed (9.9.9 (stand-in))");
    await expect(page.getByTestId("agent-GEMINI")).toContainText("Not installed");
    await claude.getByRole("button", { name: "Install" }).click();
    await expect(claude.getByRole("progressbar")).toBeVisible();
    await expect(claude.getByText(/^Installing… \d+ s$/)).toBeVisible();
    await expect(claude.getByText("The installation failed:")).toBeVisible();
    await expect(claude.locator("pre.output").first()).toContainText("npm ERR! code E404");
    await expect(claude.getByRole("progressbar")).toHaveCount(0);
    // The sign-in instructions, a numbered step a line.
    await claude.getByText("How to sign in").click();
    await expect(claude.getByTestId("instructions-CLAUDE_CODE").getByRole("listitem")).toHaveText([
      "Open your terminal app and run: claude",
      "Follow the Anthropic instructions in the terminal to log in",
    ]);

    const outcome = page.getByTestId("login-CLAUDE_CODE");
    // The badge says it; a reason is shown apart from it, only where it adds something.
    for (const [label, detail] of [
      ["Signed in", null],
      ["Not signed in", null],
      ["Could not tell", "Claude Code sign-in could not be determined: the program said nothing"],
      ["The check failed", "Failed to spawn the probe: No such file or directory"],
    ] as const) {
      await claude.getByRole("button", { name: "Check sign-in" }).click();
      await expect(outcome.locator(".badge")).toHaveText(label);
      if (detail) await expect(outcome.locator("p")).toHaveText(detail);
      else await expect(outcome).toHaveText(label);
    }
    // An agent the server has no installer or probe for: said so, nothing offered that would fail.
    const amp = page.getByTestId("agent-AMP");
    await expect(page.getByTestId("setup-status-AMP")).toHaveText("Installed by hand: this application has no installer for it");
    await expect(amp.getByRole("button")).toHaveCount(0);
    // Every agent is listed by its name, OpenCode among them.
    await expect(page.getByTestId("agent-OPENCODE")).toContainText("OpenCode");
    await expectAccessible(page, "agent setup");
    await shoot(page, "agent-setup");
  } finally {
    await server.dispose();
  }
});

test("feedback reaches the webhook with its category and the reader's text", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  const hook = new WebhookStandIn();
  await hook.start();
  server.extraEnv = { FEEDBACK_WEBHOOK_URL: hook.url };
  await server.start();
  try {
    await configure(server);
    await page.goto(`${server.url}/settings/feedback`);
    const send = page.getByRole("button", { name: "Send feedback" });
    await expect(send).toBeDisabled();
    await page.getByLabel("Category").selectOption("feature_request");
    await page.getByLabel("Email (optional)").fill("dev@example.com");
    await page.getByLabel("Your feedback").fill("A way to pin a task to the top of its column.");
    await send.click();
    await expect(page.getByRole("status").filter({ hasText: "Thank you for your feedback!" })).toBeVisible();
    await expect(page.getByLabel("Your feedback")).toHaveValue("");
    expect(hook.received).toHaveLength(1);
    expect(JSON.stringify(hook.received[0])).toContain("A way to pin a task to the top of its column.");
    expect(JSON.stringify(hook.received[0])).toContain("dev@example.com");
    expect(JSON.stringify(hook.received[0])).toContain("Feature Request");
  } finally {
    await server.dispose();
    await hook.stop();
  }
});

test("release notes are shown once after an update", async ({ page }) => {
  const server = new TestServer();
  await server.prepare();
  await server.start();
  try {
    await configure(server, (c) => ({ ...c, show_release_notes: true }));
    await page.goto(server.url);
    const notes = page.getByRole("dialog", { name: /What's new in/ });
    await expect(notes).toBeVisible();
    await expectAccessible(page, "release notes");
    await notes.getByRole("button", { name: "Got it" }).click();
    await expect(notes).toHaveCount(0);
    await page.reload();
    await expect(page.getByRole("heading", { level: 1, name: "Projects" })).toBeVisible();
    await expect(page.getByRole("dialog")).toHaveCount(0);
    const info = await api<{ config: Config }>(server, "GET", "/api/info");
    expect(info.config.show_release_notes).toBe(false);
  } finally {
    await server.dispose();
  }
});

test("every settings view passes axe in English, Japanese and Spanish at desktop and phone sizes", async ({ browser }) => {
  test.setTimeout(300_000);
  const server = new TestServer();
  await server.prepare();
  shadowAgentPrograms(server);
  await server.start();
  try {
    for (const language of ["EN", "JA", "ES"] as const) {
      await configure(server, (c) => ({ ...c, language }));
      for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        const context = await browser.newContext({ viewport, locale: "en-US" });
        const page = await context.newPage();
        for (const section of SECTIONS) {
          await page.goto(`${server.url}/settings${section}`);
          await expect(page.locator("main h2").first()).toBeVisible();
          await expect(page.getByText(/Loading…|読み込み中…|Cargando…/)).toHaveCount(0);
          const name = `${language.toLowerCase()}-${viewport.width}-${section.slice(1) || "general"}`;
          await expectAccessible(page, name);
          if (language !== "EN" || viewport.width < 1000 || section === "/agents") await shoot(page, name);
          // Nothing runs off the side at phone width.
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          expect(overflow, name).toBeLessThanOrEqual(1);
        }
        await context.close();
      }
    }
    // The dark theme's colours, the JSON editors' included.
    await configure(server, (c) => ({ ...c, language: "EN", theme: "DARK" }));
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
    const page = await context.newPage();
    for (const section of SECTIONS) {
      await page.goto(`${server.url}/settings${section}`);
      await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
      await expect(page.locator("main h2").first()).toBeVisible();
      await expect(page.getByText("Loading…")).toHaveCount(0);
      await expectAccessible(page, `dark-${section.slice(1) || "general"}`);
      if (section === "/profiles") await shoot(page, "dark-profiles");
    }
    await context.close();
  } finally {
    await server.dispose();
  }
});
