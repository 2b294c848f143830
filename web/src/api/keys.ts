// One query key per resource. Two views of the same answer must read it under
// the same key: a refresh or an update made by one then reaches the other,
// where two keys left one of them stale. Keys nest by owner, so that a prefix
// (`keys.task(id)`, `keys.chat(id)`) marks everything of that owner stale.

export const keys = {
  info: ["info"] as const,
  profiles: ["profiles"] as const,

  projects: ["projects"] as const,
  branches: (projectId: string) => ["projects", projectId, "branches"] as const,
  fileSearch: (projectId: string, chatId: string, mode: string, q: string) => ["projects", projectId, "search", chatId, mode, q] as const,
  /** Every list of workflows and every workflow read: what a sync may change. */
  allWorkflows: ["workflows"] as const,
  /** "" for the workflows of every scope. */
  workflows: (projectId: string) => ["workflows", "list", projectId] as const,
  workflow: (id: string) => ["workflows", "one", id] as const,
  templates: ["templates"] as const,
  /** The templates of one scope: a project's id, or "" for the global ones. */
  scopeTemplates: (scope: string) => ["templates", "scope", scope] as const,
  archived: (projectId: string) => ["archived", projectId] as const,

  task: (id: string) => ["task", id] as const,
  chats: (taskId: string) => ["task", taskId, "chats"] as const,
  plan: (taskId: string) => ["task", taskId, "plan"] as const,
  context: (taskId: string) => ["task", taskId, "context"] as const,
  files: (taskId: string, dir: string) => ["task", taskId, "files", dir] as const,
  folders: (taskId: string, worktree: string, dir: string) => ["task", taskId, "folders", worktree, dir] as const,
  file: (taskId: string, path: string) => ["task", taskId, "file", path] as const,
  terminals: (taskId: string) => ["task", taskId, "terminals"] as const,

  chat: (chatId: string) => ["chat", chatId] as const,
  /** The title a start gave the chat; known to the page only from the start's answer. */
  chatTitle: (chatId: string) => ["chat", chatId, "title"] as const,
  branchStatus: (chatId: string) => ["chat", chatId, "branch-status"] as const,
  commits: (chatId: string) => ["chat", chatId, "commits"] as const,
  commitDiff: (chatId: string, sha: string) => ["chat", chatId, "commit-diff", sha] as const,

  githubCheck: ["github", "check"] as const,
  githubRepositories: (page: number) => ["github", "repositories", page] as const,
  mcp: (agent: string) => ["mcp", agent] as const,
  environment: (tool: string) => ["environment", tool] as const,
  agentSetup: (agent: string, what: string) => ["agent-setup", agent, what] as const,
  directory: (path: string) => ["filesystem", "directory", path] as const,
  gitRepos: (path: string) => ["filesystem", "git-repos", path] as const,
  spotlight: (query: string) => ["spotlight", query] as const,
};
