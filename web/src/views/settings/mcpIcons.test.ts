import { describe, expect, it } from "vitest";
import { iconPath, mcpPresets } from "./McpSettings";

describe("iconPath", () => {
  it.each([
    ["mcp-logos/context7logo.png", "/mcp-logos/context7logo.png"],
    ["mcp-logos/playwright_logo_icon.svg", "/mcp-logos/playwright_logo_icon.svg"],
    ["https://elsewhere.example/logo.png", null],
    ["//elsewhere.example/logo.png", null],
    ["/absolute.png", null],
    ["mcp-logos/../../secret", null],
    ["javascript:alert(1)", null],
    [42, null],
    [undefined, null],
  ])("%j", (icon, expected) => {
    expect(iconPath(icon)).toBe(expected);
  });

  it("the presets carry their icons", () => {
    const presets = mcpPresets({
      playwright: { command: "npx" },
      meta: { playwright: { name: "Playwright", description: "Browser automation with Playwright", icon: "mcp-logos/playwright_logo_icon.svg" } },
    });
    expect(presets.map((p) => [p.key, p.icon])).toEqual([["playwright", "/mcp-logos/playwright_logo_icon.svg"]]);
  });
});
