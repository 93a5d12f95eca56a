#!/usr/bin/env bash
# Download of a 256 MiB file from the stand-in service on loopback: the
# installer's download against the curl command-line tool, side by side, and
# the installer's peak memory for 256 MiB against 1 MiB.
# Goals: at least 0.8 times curl's throughput; peak memory flat.
# Usage: bench/download.sh [build folder]
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/tools/standin/standin" --state "$work/standin" --cache "$build/standin-cache" >"$work/standin.out" 2>&1 &
server=$!
for _ in $(seq 600); do [[ -s "$work/standin.out" ]] && break; sleep 0.2; done
read -r address ca _ < "$work/standin.out"
ca=${ca#ca=}
head -c $((256 << 20)) /dev/urandom > "$work/standin/www/big.bin"
head -c $((1 << 20)) /dev/urandom > "$work/standin/www/small.bin"
export SSL_CERT_FILE=$ca
unset SSL_CERT_DIR

hyperfine -N --warmup 1 --runs 5 --export-json "$work/times.json" \
  "curl -sS --cacert $ca -o $work/by-curl $address/big.bin" \
  "$build/bench/download_file $address/big.bin $work/by-installer" >&2
cmp "$work/by-installer" "$work/standin/www/big.bin"
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
big=$(peak "$build/bench/download_file" "$address/big.bin" "$work/by-installer")
small=$(peak "$build/bench/download_file" "$address/small.bin" "$work/small")
python3 - "$work/times.json" "$big" "$small" <<'PY'
import json, sys
curl, ours = (r["median"] for r in json.load(open(sys.argv[1]))["results"])
print(f"curl: {256/curl:.0f} MiB/s, installer: {256/ours:.0f} MiB/s, ratio {curl/ours:.2f} (goal at least 0.8)")
big, small = int(sys.argv[2]), int(sys.argv[3])
print(f"peak memory: {big} KiB for 256 MiB, {small} KiB for 1 MiB, difference {big-small} KiB")
PY
