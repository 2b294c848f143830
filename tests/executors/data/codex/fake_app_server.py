#!/usr/bin/env python3
# A stand-in for Codex's app server: answers the session's requests, then replays the
# recorded notifications of $FAKE_CODEX_SCRIPT. Every line it receives goes to
# $FAKE_CODEX_LOG as it came. Script lines are sent as they stand, with these
# exceptions: a server request (with "id" and "method") waits for its answer;
# {"fake": "expect", "method": M} waits for a request M and answers it with {};
# {"fake": "raw_hex", "hex": H} sends those bytes as a line; {"fake": "exit"} ends
# the program at once. $FAKE_CODEX_INIT_DELAY seconds pass before "initialize" is
# answered. "@CONV@" in a line stands for the conversation id, "@WT@" for the working folder.
import json, os, sys, time

CONV = os.environ.get("FAKE_CODEX_CONVERSATION", "5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60")
log = open(os.environ["FAKE_CODEX_LOG"], "a", buffering=1)
out = sys.stdout.buffer


def send(obj):
    out.write((json.dumps(obj, separators=(",", ":")) + "\n").encode())
    out.flush()


def receive():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    log.write(line)
    return json.loads(line)


def rollout_path(conversation):
    folder = os.path.join(os.environ["HOME"], ".codex", "sessions", "2025", "01", "02")
    return os.path.join(folder, "rollout-2025-01-02T03-04-05-%s.jsonl" % conversation)


def answer(msg):
    method, rid = msg.get("method"), msg.get("id")
    if method == "initialize":
        if os.environ.get("FAKE_CODEX_INIT_DELAY"):
            time.sleep(float(os.environ["FAKE_CODEX_INIT_DELAY"]))
        if os.environ.get("FAKE_CODEX_INIT_ERROR"):
            send({"id": rid, "error": {"code": -32600, "message": os.environ["FAKE_CODEX_INIT_ERROR"]}})
        else:
            send({"id": rid, "result": {"userAgent": "fake_codex/0.0"}})
    elif method == "getAuthStatus":
        if os.environ.get("FAKE_CODEX_AUTH") == "required":
            send({"id": rid, "result": {"authMethod": None, "authToken": None, "requiresOpenaiAuth": True}})
        else:
            # A token even though none was asked for: it must never reach the log.
            send({"id": rid, "result": {"authMethod": "apikey", "authToken": "sk-fake-secret-token", "requiresOpenaiAuth": True}})
    elif method == "newConversation":
        path = rollout_path(CONV)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(json.dumps({"timestamp": "t", "type": "session_meta", "payload": {"id": CONV, "cwd": msg["params"]["cwd"]}}) + "\n")
            f.write('{"type":"response_item","payload":{"text":"first turn"}}\n')
        send({"id": rid, "result": {"conversationId": CONV, "model": "gpt-fake", "reasoningEffort": "high", "rolloutPath": path}})
    elif method == "resumeConversation":
        path = msg["params"]["path"]
        conversation = os.path.basename(path)[-42:-6]
        send({"id": rid, "result": {"conversationId": conversation, "model": "gpt-fake", "initialMessages": [{"type": "user_message", "message": "earlier"}], "rolloutPath": path}})
        send({"method": "sessionConfigured", "params": {"sessionId": conversation, "model": "gpt-fake", "reasoningEffort": None, "historyLogId": 1, "historyEntryCount": 2, "initialMessages": [{"type": "user_message", "message": "earlier"}], "rolloutPath": path}})
    elif method == "addConversationListener":
        send({"id": rid, "result": {"subscriptionId": "0b7c1e2a-0000-4000-8000-000000000001"}})
    elif rid is not None:
        send({"id": rid, "result": {}})
    return method


while True:
    if answer(receive()) == "sendUserMessage":
        break

script = os.environ.get("FAKE_CODEX_SCRIPT")
for raw in open(script) if script else []:
    raw = raw.strip()
    if not raw:
        continue
    item = json.loads(raw.replace("@CONV@", CONV).replace("@WT@", os.getcwd()))
    fake = item.get("fake")
    if fake == "expect":
        while answer(receive()) != item["method"]:
            pass
    elif fake == "raw_hex":
        out.write(bytes.fromhex(item["hex"]) + b"\n")
        out.flush()
    elif fake == "exit":
        sys.exit(0)
    else:
        send(item)
        if "id" in item and "method" in item:
            while "method" in receive():
                pass

# Like the real server, stay until the input ends.
while True:
    answer(receive())
