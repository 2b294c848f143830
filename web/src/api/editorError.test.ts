import { describe, expect, it } from "vitest";
import { editorFailure } from "./editorError";

describe("editorFailure", () => {
  const notFound = {
    editor_type: "Cursor",
    error_type: "NOT_FOUND",
    message: "Failed to open Cursor",
    install_url: "https://cursor.com/download",
    help_text: "Cursor may not be installed or not in your PATH.",
  };
  it.each([
    ["a missing editor: words, hint and its download page", notFound, { editor: "Cursor", message: "Failed to open Cursor", help: notFound.help_text, installUrl: "https://cursor.com/download" }],
    ["no download page", { ...notFound, install_url: null }, { editor: "Cursor", message: "Failed to open Cursor", help: notFound.help_text, installUrl: null }],
    ["an address that is no web page is not a link", { ...notFound, install_url: "javascript:alert(1)" }, { editor: "Cursor", message: "Failed to open Cursor", help: notFound.help_text, installUrl: null }],
    ["a permission error has a hint only", { editor_type: "Zed", error_type: "PERMISSION_DENIED", message: "Permission denied when opening Zed", install_url: null, help_text: "Check file permissions and try again." }, { editor: "Zed", message: "Permission denied when opening Zed", help: "Check file permissions and try again.", installUrl: null }],
  ])("%s", (_name, data, expected) => {
    expect(editorFailure(data)).toEqual(expected);
  });
  it.each([[null], ["text"], [{ message: "no type" }], [{ error_type: "UNKNOWN" }]])("%j is no editor failure", (data) => {
    expect(editorFailure(data)).toBeNull();
  });
});
