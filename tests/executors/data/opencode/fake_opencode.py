#!/usr/bin/env python3
# Stands in for OpenCode: records what it was given, then shares a short session with
# the bridge named by OPENCODE_API, as OpenCode does with sharing switched on. With
# FAKE_OPENCODE_PARTS, the assistant's text is instead the lines of that file (each a
# JSON string), one text part each.
import json
import os
import sys
import time
import urllib.request

prompt = sys.stdin.read()
api = os.environ.get("OPENCODE_API", "")
with open(os.environ["FAKE_AGENT_LOG"], "a") as f:
    f.write(json.dumps({
        "argv": sys.argv[1:],
        "prompt": prompt,
        "env": {k: os.environ.get(k) for k in ("NODE_NO_WARNINGS", "OPENCODE_AUTO_SHARE", "OPENCODE_API", "OV_TASK_ID",
                                            "ORVANTA_EXECUTION_ID")},
    }) + "\n")


def post(path, body):
    req = urllib.request.Request(api + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"{}")


follow_up = "--session" in sys.argv
session = "ses_followup000001" if follow_up else "ses_0123456789abcdef"
# As OpenCode does: a new session is shared twice and synced with the first secret; a
# continued session shares nothing and syncs with the secret it stored on its first run.
if follow_up:
    secret = "00000000-0000-4000-8000-000000000000"
else:
    secret = post("/share_create", {"sessionID": session})["secret"]
    post("/share_create", {"sessionID": session})


half_lines = os.environ.get("FAKE_OPENCODE_HALF_LINES") == "1"


def sync(key, content, secret=secret):
    # With FAKE_OPENCODE_HALF_LINES, a console line is half written while each event is
    # synced, and ended only once the bridge has had time to pass the event on.
    if half_lines:
        sys.stdout.write("half written line")
        sys.stdout.flush()
    post("/share_sync", {"sessionID": session, "secret": secret, "key": key, "content": content})
    if half_lines:
        time.sleep(0.02)
        sys.stdout.write(", now whole\n")
        sys.stdout.flush()


def text(part, msg, value):
    sync("session/part/%s/%s/%s" % (session, msg, part),
         {"type": "text", "id": part, "messageID": msg, "sessionID": session, "text": value})


def tool(part, msg, state):
    sync("session/part/%s/%s/%s" % (session, msg, part),
         {"id": part, "messageID": msg, "sessionID": session, "callID": "call_1", "tool": "read", "state": state,
          "type": "tool"})


cwd = os.getcwd()
sync("session/info/" + session, {"id": session, "title": "fake"})
sync("session/message/%s/msg_user" % session, {"id": "msg_user", "role": "user"})
text("prt_u", "msg_user", prompt)
sync("session/message/%s/msg_1" % session, {"id": "msg_1", "role": "assistant"})
parts = os.environ.get("FAKE_OPENCODE_PARTS")
if parts:
    with open(parts) as f:
        for n, line in enumerate(f):
            if line.strip():
                text("prt_s%d" % n, "msg_1", json.loads(line))
    sys.exit(0)
text("prt_1", "msg_1", "Looking")
text("prt_1", "msg_1", "Looking at the file")
tool("prt_2", "msg_1", {"status": "running", "input": {"filePath": cwd + "/README.md"}})
tool("prt_2", "msg_1", {"status": "completed", "title": "README.md", "output": "hello",
                        "input": {"filePath": cwd + "/README.md"}})
text("prt_3", "msg_1", "Done." if not follow_up else "Done again.")
print("plain console line")
sys.stderr.write("ERROR 2025-01-01T10:00:00 +5ms service=fake boom\n")
sys.stderr.write("INFO  2025-01-01T10:00:00 +5ms service=fake fine\n")
