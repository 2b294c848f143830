export const boardEn = {
  "spotlight.heading": "In all projects",
  "spotlight.latest": "Recently updated in all projects",
  "spotlight.none": "No task matches “{text}”.",
  "spotlight.noTasks": "There are no tasks yet.",
  "spotlight.searching": "Searching…",
  "spotlight.result": "{title} — {project}",
  "card.menu": "Actions for “{title}”",
  "card.moveTo": "Move to {status}",
  "card.notStarted": "Not started",
  "board.moved": "Moved “{title}” to {status}.",
  "board.moveFailed": "Could not move “{title}”: {error}",
  "board.moveHint": "On a card, Shift+← and Shift+→ move it to the next column, ↑ and ↓ go through its column; or drag it.",
} as const;
