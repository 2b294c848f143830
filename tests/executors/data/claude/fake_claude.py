#!/usr/bin/python3
# A stand-in for Claude Code that speaks its stream-JSON control protocol over standard
# input and output. It answers initialize and set_permission_mode, replays the
# recorded lines of FAKE_CLAUDE_SCRIPT, asks for tool permissions and hook decisions,
# and writes every line it receives (and its own arguments) to FAKE_CLAUDE_LOG.
import json
import os
import sys
import time

log_path = os.environ["FAKE_CLAUDE_LOG"]
refuse_mode = os.environ.get("FAKE_CLAUDE_REFUSE_MODE") == "1"
out = sys.stdout.buffer


def record(kind, value):
    with open(log_path, "a") as f:
        f.write(json.dumps({kind: value}) + "\n")


def send(obj):
    out.write((json.dumps(obj, separators=(",", ":")) + "\n").encode())
    out.flush()


def send_raw(data):
    out.write(data)
    out.flush()


def read_message():
    line = sys.stdin.buffer.readline()
    if not line:
        return None
    msg = json.loads(line)
    record("received", msg)
    return msg


def answer(msg, ok=True, error=None):
    inner = {"subtype": "success" if ok else "error", "request_id": msg["request_id"]}
    if ok:
        inner["response"] = {}
    else:
        inner["error"] = error
    send({"type": "control_response", "response": inner})


def ask(request_id, request):
    send({"type": "control_request", "request_id": request_id, "request": request})
    while True:
        msg = read_message()
        if msg is None:
            sys.exit(3)
        if msg.get("type") == "control_response" and msg["response"]["request_id"] == request_id:
            return msg["response"]


record("argv", sys.argv[1:])
session = "sess-new"
if "--resume" in sys.argv:
    session = "forked-from-" + sys.argv[sys.argv.index("--resume") + 1]

# The start-up sequence: initialize, set_permission_mode, then the user message.
init = read_message()
answer(init)
mode = read_message()
if refuse_mode:
    answer(mode, ok=False, error="mode not supported")
    # A restricted run must end here: the system closes our input.
    while read_message() is not None:
        pass
    record("stdin", "closed")
    sys.exit(0)
answer(mode)
prompt = read_message()

send({"type": "system", "subtype": "init", "session_id": session, "model": "claude-opus-4-5"})
depth = int(os.environ.get("FAKE_CLAUDE_DEEP_LINE", "0"))
if depth:
    # Lines nested too deep for any record, of each kind the reader tells apart.
    for kind in ("result", "control_request", "assistant"):
        send_raw(('{"type":"' + kind + '","x":' + "[" * depth + "]" * depth + "}\n").encode())
    send_raw(b"[" * depth + b"]" * depth + b"\n")
# One invalid byte must not stop the system from reading the rest.
send_raw(b'{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"bad \xff byte"}]},"session_id":"' + session.encode() + b'"}\n')
send({"type": "assistant", "message": {"id": "m1", "role": "assistant", "model": "claude-opus-4-5", "content": [
    {"type": "tool_use", "id": "toolu_write", "name": "Write", "input": {"file_path": "a.txt", "content": "x"}}]},
      "session_id": session})
hook = ask("hook-1", {"subtype": "hook_callback", "callback_id": "tool_approval", "input": {}, "tool_use_id": "toolu_write"})
record("hook_answer", hook)
perm = ask("perm-1", {"subtype": "can_use_tool", "tool_name": "Write", "input": {"file_path": "a.txt", "content": "x"},
                      "tool_use_id": "toolu_write"})
record("permission_answer", perm)
odd = ask("odd-1", {"subtype": "mystery"})
record("odd_answer", odd)
# Claude Code takes back a question it no longer waits on (an interrupt while it asks).
send({"type": "control_cancel_request", "request_id": "perm-2"})
send({"type": "user", "message": {"role": "user", "content": [
    {"type": "tool_result", "tool_use_id": "toolu_write", "content": "written"}]}, "session_id": session})
send({"type": "assistant", "message": {"role": "assistant", "content": [
    {"type": "text", "text": "Prompt was: " + prompt["message"]["content"]}]}, "session_id": session})
send({"type": "result", "subtype": "success", "is_error": False, "result": "done", "session_id": session})
# A child may be slow to write what follows its result; it must not find a closed pipe.
time.sleep(float(os.environ.get("FAKE_CLAUDE_PAUSE_AFTER_RESULT", "0")))
# Anything after the result is not read by the system.
send({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": "after result"}]}})
