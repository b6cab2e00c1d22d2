#!/usr/bin/env bash
# Runs one fuzz target for a bounded time and prints how many inputs it executed.
#
#   fuzz/run.sh [--fresh] BINARY WORK_DIR SECONDS
#
# The target reads and extends WORK_DIR/corpus, which starts as a copy of its committed seeds
# (fuzz/corpus/<name without _fuzz>), so the committed corpus never changes; fuzz/<name without
# _fuzz>.dict, when present, is its dictionary. --fresh empties
# WORK_DIR first (the short runs of the test suite); without it new inputs are kept for the next
# run (make fuzz). A failing input is written to WORK_DIR/artifacts and the script fails.
set -euo pipefail

fresh=0
if [[ ${1:-} == --fresh ]]; then
    fresh=1
    shift
fi
bin=${1:?usage: fuzz/run.sh [--fresh] BINARY WORK_DIR SECONDS}
work=${2:?usage: fuzz/run.sh [--fresh] BINARY WORK_DIR SECONDS}
secs=${3:?usage: fuzz/run.sh [--fresh] BINARY WORK_DIR SECONDS}
repo=$(cd "$(dirname "$0")/.." && pwd)
name=$(basename "$bin")
seeds=$repo/fuzz/corpus/${name%_fuzz}

[[ -x $bin ]] || { echo "$name: no binary at $bin" >&2; exit 1; }
[[ -d $seeds ]] || { echo "$name: no seeds at $seeds" >&2; exit 1; }
((fresh)) && rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp -n "$seeds"/* "$work/corpus/"

# A crash report is only useful with names in its stack.
symbolizer=$(command -v llvm-symbolizer || true)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}${symbolizer:+:external_symbolizer_path=$symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}${symbolizer:+:external_symbolizer_path=$symbolizer}

# Tokens the target's input format is made of, when there is a dictionary for it.
dict=()
[[ -f $repo/fuzz/${name%_fuzz}.dict ]] && dict=(-dict="$repo/fuzz/${name%_fuzz}.dict")

log=$work/log
rc=0
"$bin" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 -print_funcs=0 \
    "${dict[@]}" -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || rc=$?
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
if ((rc != 0)); then
    grep -v '^#[0-9]\|^INFO:' "$log" | tail -n 60
    echo "$name: FAILED (exit $rc) after ${execs:-?} executions; inputs: $(ls "$work/artifacts" | tr '\n' ' ')"
    echo "reproduce: $bin $work/artifacts/<file>"
    exit 1
fi
echo "$name: ${execs:-?} executions in $secs s, corpus $(ls "$work/corpus" | wc -l) inputs" | tee "$work/summary"
