#!/bin/sh
# Stands in for Amp: records each start, forks threads, and answers a prompt with a
# short Claude-format stream naming the thread it runs.
{ printf 'argv:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$FAKE_AGENT_LOG"
thread=T-first
prev=
for a in "$@"; do
  if [ "$prev" = fork ]; then
    # A blank line, then the id between blanks with a Windows line end; a failing status.
    printf '\n   T-forked-from-%s  \r\n' "$a"
    exit 3
  fi
  [ "$prev" = continue ] && thread=$a
  prev=$a
done
prompt=$(cat)
printf 'stdin: [%s]\n' "$prompt" >> "$FAKE_AGENT_LOG"
printf 'env: ORVANTA_EXECUTION_ID=%s OV_TASK_ID=%s\n' "$ORVANTA_EXECUTION_ID" "$OV_TASK_ID" >> "$FAKE_AGENT_LOG"
# With FAKE_STREAM, the turn's output is that file as it stands.
[ -n "$FAKE_STREAM" ] && exec cat "$FAKE_STREAM"
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[]}\n' "$thread" "$PWD"
printf '{"type":"assistant","message":{"id":"m1","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Working in %s"}]},"session_id":"%s"}\n' "$thread" "$thread"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":1,"num_turns":1,"result":"ok","session_id":"%s"}\n' "$thread"
