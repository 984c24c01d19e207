#!/usr/bin/env bash
# Files followed by `logicprocessor run`: lines a second from a file growing
# at full speed, and the lag from a line's write to its row's commit.
#
#   bench/service/follow.sh [LINES [PACED_RATE ...]]   (default 1000000; 1000 20000)
#
# Builds a Release `logicprocessor` in build/bench-host and the corpus there
# (bench/host/prepare.sh), then runs bench/service/follow.py in a fresh folder.
source "$(dirname "$0")/../host/prepare.sh"
shift || true
work="$build/follow"
rm -rf "$work"; mkdir -p "$work"
/usr/bin/python3 "$root/bench/service/follow.py" "$program" "$corpus" "$work" "$@"
