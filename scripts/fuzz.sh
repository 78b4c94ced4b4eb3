#!/usr/bin/env bash
# Builds the engine's libFuzzer targets with clang (in build-fuzz, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for the given
# number of seconds (default 20). Quiet unless a target finds something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

build_log=$(mktemp)
if ! { CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DVELMORA_FUZZ=ON -DVELMORA_ONLY=engine -DVELMORA_SANITIZE=address,undefined &&
       cmake --build build-fuzz -j "$(nproc)" --target fuzz_multipart fuzz_request; } >"$build_log" 2>&1; then
  tail -n 60 "$build_log"
  echo "fuzz targets failed to build" >&2
  exit 1
fi
rm -f "$build_log"

for target in fuzz_multipart fuzz_request; do
  work=$(mktemp -d)
  seeds=engine/fuzz/corpus/$target
  if build-fuzz/bin/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work" "$seeds" >"$work/log" 2>&1; then
    echo "$target: $(grep -o 'Done [0-9]* runs' "$work/log" || echo done) in ${seconds}s"
    rm -rf "$work"
  else
    tail -n 60 "$work/log"
    echo "$target failed; crash input in $work" >&2
    exit 1
  fi
done
