#!/usr/bin/python3
# A stand-in for Claude Code that floods its output until it is interrupted. It
# expects initialize, set_permission_mode and the user message first, in that order;
# then it writes numbered records as fast as the pipe takes them while a second
# thread waits for the interrupt request. It answers the interrupt, reports how many
# records it wrote in its result line, and exits 0 only when everything came in order.
import json
import os
import sys
import threading

log_path = os.environ["FAKE_CLAUDE_LOG"]
out = sys.stdout.buffer
out_lock = threading.Lock()
interrupted = threading.Event()
problems = []
LIMIT = 1_000_000


def record(value):
    with open(log_path, "a") as f:
        f.write(json.dumps(value) + "\n")


def send(obj):
    data = (json.dumps(obj, separators=(",", ":")) + "\n").encode()
    with out_lock:
        out.write(data)
        out.flush()


def read_message():
    line = sys.stdin.buffer.readline()
    return json.loads(line) if line else None


def subtype(msg):
    return (msg or {}).get("request", {}).get("subtype")


for expected in ("initialize", "set_permission_mode", "user"):
    msg = read_message()
    got = "user" if (msg or {}).get("type") == "user" else subtype(msg)
    if got != expected:
        problems.append(f"expected {expected}, got {msg}")
        break
    if expected != "user":
        send({"type": "control_response", "response": {"subtype": "success", "request_id": msg["request_id"], "response": {}}})


def watch_input():
    while True:
        msg = read_message()
        if msg is None:
            return
        if subtype(msg) == "interrupt":
            if interrupted.is_set():
                problems.append("second interrupt")
            send({"type": "control_response", "response": {"subtype": "success", "request_id": msg["request_id"]}})
            interrupted.set()
        elif msg.get("type") != "control_response":
            problems.append(f"unexpected {msg}")


threading.Thread(target=watch_input, daemon=True).start()
send({"type": "system", "subtype": "init", "session_id": "flood", "model": "claude-opus-4-5"})
n = 0
while not problems and not interrupted.is_set() and n < LIMIT:
    send({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": f"line {n}"}]}, "n": n})
    n += 1
if not interrupted.is_set():
    problems.append("never interrupted")
record({"written": n, "problems": problems})
send({"type": "result", "subtype": "error_during_execution", "is_error": True, "written": n, "session_id": "flood"})
# The input thread still blocks in a read: leave without the interpreter's shutdown,
# which would abort on the buffer that thread holds.
os._exit(1 if problems else 0)
