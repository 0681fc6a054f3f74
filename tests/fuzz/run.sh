#!/usr/bin/env bash
# tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]: runs each fuzz target (default: all) for SECONDS on
# its checked-in corpus. New inputs go to a scratch directory, so the corpus is only read. Ends with a
# failure at the first crash, leak, time-out or sanitizer report; the input is left in the scratch
# directory and named in the output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(xml numbers virtual_hw session stream)
scratch=$(mktemp -d /tmp/orvane-fuzz-XXXXXX)
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
      -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$scratch/" \
      "$scratch/$t" "$here/corpus/$t" >"$scratch/$t.log" 2>&1; then
    cat "$scratch/$t.log"
    echo "fuzz: $t failed; input in $scratch (add it to tests/fuzz/corpus/$t once fixed)"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$scratch/$t.log" | tail -2
done
rm -rf "$scratch"
