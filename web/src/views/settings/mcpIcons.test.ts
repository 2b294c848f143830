import { describe, expect, it } from "vitest";
import { iconPath, mcpDocument, mcpPresets, mcpServersIn } from "./McpSettings";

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

describe("the MCP settings document", () => {
  const servers = { playwright: { command: "npx" } };
  it.each<[string, unknown, string[], unknown]>([
    ["the servers go under the path in a copy of the template", { mcpServers: {}, theme: "dark" }, ["mcpServers"], { mcpServers: servers, theme: "dark" }],
    ["keys of the path missing in the template are made objects", { other: 1 }, ["mcp", "servers"], { other: 1, mcp: { servers } }],
    ["a key of the path that is no object becomes one", { mcp: "x" }, ["mcp", "servers"], { mcp: { servers } }],
    ["a template that is no object starts empty", null, ["mcp_servers"], { mcp_servers: servers }],
    ["an empty path makes the servers the document", { a: 1 }, [], servers],
  ])("%s", (_name, template, path, doc) => {
    expect(mcpDocument(template, path, servers)).toEqual(doc);
    // What is sent back is the object found at the path.
    expect(mcpServersIn(doc, path)).toEqual(servers);
  });

  it("leaves the template as it was", () => {
    const template = { mcp: { servers: {} } };
    mcpDocument(template, ["mcp", "servers"], servers);
    expect(template).toEqual({ mcp: { servers: {} } });
  });

  it.each([[{ theme: "dark" }], [{ mcpServers: [] }], [3]])("finds no servers in %j", (doc) => expect(mcpServersIn(doc, ["mcpServers"])).toBeNull());
});
