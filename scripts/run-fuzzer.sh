#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a copy of its seed corpus,
# so the repository's corpus is never written to.
set -euo pipefail
bin="$1"; corpus="$2"; seconds="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
if [[ -d "$corpus" ]]; then cp -r "$corpus"/. "$work/corpus/"; fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
"$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" 2>"$work/log" || {
  tail -n 60 "$work/log"; for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [[ -e "$f" ]] && { echo "artifact $f:"; base64 -w0 "$f"; echo; }; done; exit 1; }
tail -n 5 "$work/log"
