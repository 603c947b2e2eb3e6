#!/bin/sh
# Short fuzzing run for the test command: replays the corpus (if any), then
# fuzzes for FUZZ_SECONDS (default 20) without writing into the source tree.
set -eu
fuzzer=$1
corpus=${2:-}
seconds=${FUZZ_SECONDS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$corpus" ] && [ -d "$corpus" ]; then
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
fi
# not exec: the trap must still remove the work folder afterwards
"$fuzzer" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/" "$work"
