#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 20 s each):
#   bash scripts/fuzz.sh [seconds]
# A crash leaves its input in build/fuzz/findings/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
targets=$(for src in tests/fuzz/*_fuzz.cpp; do n=$(basename "$src" _fuzz.cpp); echo "fuzz_$n"; done)
cmake --build --preset fuzz -j"$(nproc)" --target $targets
mkdir -p build/fuzz/findings
status=0
for f in build/fuzz/fuzz/fuzz_*; do
  name=$(basename "$f")
  corpus="$root/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds} s"
  # A target's dictionary (tests/fuzz/<name>.dict) names the words its input is made of.
  dict=()
  [ -f "tests/fuzz/${name#fuzz_}.dict" ] && dict=(-dict="$root/tests/fuzz/${name#fuzz_}.dict")
  # Absolute paths: some targets work in a folder of their own.
  if ! (cd build/fuzz/findings && "$root/$f" "${dict[@]}" -max_total_time="$seconds" -max_len=65536 \
        -artifact_prefix="$root/build/fuzz/findings/$name-" -print_final_stats=1 "$corpus") \
        >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; see build/fuzz/$name.log"; tail -30 "build/fuzz/$name.log"; status=1
  else
    grep -E 'stat::number_of_executed_units' "build/fuzz/$name.log" || true
  fi
done
exit $status
