#!/usr/bin/env bash
# Moving the bundle into an Applications folder, side by side with a plain
# `cp -a` of it to the same folder. Goal: at most 1.3 times cp -a.
# Usage: bench/relocation.sh [build folder]
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$build/OrlaVisto.app" "$work/Downloaded.app"
mkdir -p "$work/Applications"
du -sh "$work/Downloaded.app"
hyperfine -N --warmup 3 --runs 30 \
  --prepare "rm -rf $work/Applications/OrlaVisto.app" \
  -n relocate "$build/bench/relocate_bundle $work/Downloaded.app $work/Applications/OrlaVisto.app" \
  -n "cp -a" "cp -a $work/Downloaded.app $work/Applications/OrlaVisto.app"
