#!/bin/sh
# Stands in for Copilot's CLI: records each start, writes its session log into the
# folder given with --log-dir (named "session-<uuid>.log", as Copilot names it), and answers in plain (partly coloured) text.
{ printf 'argv:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$FAKE_AGENT_LOG"
printf 'env: NODE_NO_WARNINGS=%s ORVANTA_EXECUTION_ID=%s OV_TASK_ID=%s\n' "$NODE_NO_WARNINGS" "$ORVANTA_EXECUTION_ID" \
  "$OV_TASK_ID" >> "$FAKE_AGENT_LOG"
prev=
dir=
for a in "$@"; do
  [ "$prev" = --log-dir ] && dir=$a
  prev=$a
done
prompt=$(cat)
printf 'stdin: [%s]\n' "$prompt" >> "$FAKE_AGENT_LOG"
touch "$dir/debug.log"
printf 'log\n' > "$dir/session-${FAKE_SESSION:-1b4e28ba-2fa1-11d2-883f-0016d3cca427}.log"
# With FAKE_STREAM, the turn's output is that file as it stands.
[ -n "$FAKE_STREAM" ] && exec cat "$FAKE_STREAM"
printf '\033[32mI read the file.\033[0m\n'
printf 'All done.\n'
