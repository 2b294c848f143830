import { describe, expect, it } from "vitest";
import { readFrame, readSseFrame } from "./frames";

describe("readFrame", () => {
  it.each([
    ['{"JsonPatch":[{"op":"remove","path":"/entries/0"}]}', { kind: "patch", ops: [{ op: "remove", path: "/entries/0" }] }],
    ['{"JsonPatch":[{"op":"remove","path":"/tasks/a"}]}', { kind: "patch", ops: [{ op: "remove", path: "/tasks/a" }] }],
    ['{"finished":true}', { kind: "finished" }],
    ['{"error":"serialization_failed"}', null],
    ["[", null],
    ["not json", null],
    ['{"JsonPatch":{"op":"remove"}}', null],
  ])("%s", (frame, expected) => expect(readFrame(frame)).toEqual(expected));
});

describe("readSseFrame", () => {
  it.each([
    ["json_patch", '[{"op":"add","path":"/execution_processes/1","value":{}}]', { kind: "patch", ops: [{ op: "add", path: "/execution_processes/1", value: {} }] }],
    ["finished", "", { kind: "finished" }],
    ["json_patch", '{"op":"add"}', null],
    ["json_patch", "[", null],
    ["message", "[]", null],
  ])("%s %s", (event, data, expected) => expect(readSseFrame(event, data)).toEqual(expected));
});
