#!/usr/bin/env bash
# Builds every libFuzzer target fuzz/<name>_fuzz.cpp into one binary per target.
#
#   fuzz/build.sh [-o OUT_DIR] [NAME_fuzz ...]      (default OUT_DIR: build-fuzz in the repo root)
#
# A target names the extra sources it needs on lines of its own of the form
#   // fuzz-sources: src/http/multipart.cpp src/util/strconv.cpp
# (paths relative to the repo root; several such lines add up), so adding a target never means
# editing this script. Targets are built with clang because libFuzzer ships with it; code they
# include must therefore avoid headers this libstdc++ only offers to g++ (<expected>,
# <source_location>).
#
# Run one with a scratch corpus first, so new inputs never land in the committed seeds:
#   build-fuzz/http_multipart_fuzz -max_total_time=120 fuzz/corpus-run/http_multipart fuzz/corpus/http_multipart
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build-fuzz"
if [[ ${1:-} == -o ]]; then
    out=$(realpath -m "$2")
    shift 2
fi
CXX=${CXX:-clang++-14}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra -I "$repo/src")

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in "$repo"/fuzz/*_fuzz.cpp; do
        [[ -e $f ]] && targets+=("$(basename "$f" .cpp)")
    done
fi

mkdir -p "$out"
for name in "${targets[@]}"; do
    src="$repo/fuzz/$name.cpp"
    [[ -f $src ]] || { echo "no such target: $src" >&2; exit 1; }
    extra=()
    while read -r path; do
        extra+=("$repo/$path")
    done < <(sed -n 's|^// fuzz-sources:||p' "$src" | tr ' ' '\n' | sed '/^$/d')
    echo "building $name"
    "$CXX" "${flags[@]}" "$src" "${extra[@]}" -o "$out/$name"
done
