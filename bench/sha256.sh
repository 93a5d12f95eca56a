#!/usr/bin/env bash
# SHA-256 of a 512 MiB file: the installer's digest against `openssl dgst`
# side by side, and its peak memory for 512 MiB against 1 MiB.
# Goals: at least 0.9 times openssl's throughput; peak memory flat (within 2 MiB).
# Usage: bench/sha256.sh [build folder]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((512 << 20)) /dev/urandom > "$work/big"
head -c $((1 << 20)) /dev/urandom > "$work/small"
[[ $("$build/bench/sha256_file" "$work/big") == $(openssl dgst -sha256 -r "$work/big" | cut -d' ' -f1) ]]

hyperfine -N --warmup 1 --runs 5 --export-json "$work/times.json" \
  "openssl dgst -sha256 $work/big" "$build/bench/sha256_file $work/big" >&2
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
big=$(peak "$build/bench/sha256_file" "$work/big")
small=$(peak "$build/bench/sha256_file" "$work/small")
python3 - "$work/times.json" "$big" "$small" <<'PY'
import json, sys
openssl, ours = (r["median"] for r in json.load(open(sys.argv[1]))["results"])
size = 512
print(f"openssl dgst: {size/openssl:.0f} MiB/s, installer: {size/ours:.0f} MiB/s, ratio {openssl/ours:.2f} (goal at least 0.9)")
big, small = int(sys.argv[2]), int(sys.argv[3])
print(f"peak memory: {big} KiB for 512 MiB, {small} KiB for 1 MiB, difference {big-small} KiB (goal within 2048)")
PY
