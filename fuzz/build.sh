#!/usr/bin/env bash
# Builds every libFuzzer target fuzz/<name>_fuzz.cpp into one binary per target.
#
#   fuzz/build.sh [-o OUT_DIR] [NAME_fuzz ...]      (default OUT_DIR: build-fuzz in the repo root)
#
# A target names the extra sources it needs on lines of its own of the form
#   // fuzz-sources: src/http/multipart.cpp src/util/strconv.cpp
# (paths relative to the repo root; several such lines add up), the libraries it links and any
# compiler flags of its own as
#   // fuzz-libs: -lfmt -lpq
#   // fuzz-flags: -I/usr/include/postgresql
# so adding a target never means editing this script. Each binary gets a make-style dependency
# file NAME.d beside it.
#
# Targets are built with clang because libFuzzer ships with it. clang 16 is the first Debian 12
# clang that has what this libstdc++ needs for <source_location> and for the constrained special
# members of <expected>, but it still reports the C++20 concepts feature level as incomplete, and
# libstdc++ hides <expected> behind that level; the target code needs Result/Error, so we declare
# the level ourselves.
#
# Run one with fuzz/run.sh, which works on a copy of the committed seeds (make fuzz runs them all):
#   fuzz/run.sh build-fuzz/http_multipart_fuzz fuzz/corpus-run/http_multipart 120
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/build-fuzz"
if [[ ${1:-} == -o ]]; then
    out=$(realpath -m "$2")
    shift 2
fi
CXX=${CXX:-clang++-16}
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined
       -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra -I "$repo/src"
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW)

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in "$repo"/fuzz/*_fuzz.cpp; do
        [[ -e $f ]] && targets+=("$(basename "$f" .cpp)")
    done
fi

mkdir -p "$out"
tmp=
trap '[[ -z $tmp ]] || rm -rf "$tmp"' EXIT
for name in "${targets[@]}"; do
    src="$repo/fuzz/$name.cpp"
    [[ -f $src ]] || { echo "no such target: $src" >&2; exit 1; }
    extra=()
    while read -r path; do
        extra+=("$repo/$path")
    done < <(sed -n 's|^// fuzz-sources:||p' "$src" | tr ' ' '\n' | sed '/^$/d')
    libs=()
    while read -r lib; do
        libs+=("$lib")
    done < <(sed -n 's|^// fuzz-libs:||p' "$src" | tr ' ' '\n' | sed '/^$/d')
    own=()
    while read -r flag; do
        own+=("$flag")
    done < <(sed -n 's|^// fuzz-flags:||p' "$src" | tr ' ' '\n' | sed '/^$/d')
    echo "building $name"
    # One compiler run per source, so each writes its own dependency list; they are joined into
    # one rule for the binary.
    objs=()
    deps=()
    tmp=$(mktemp -d "$out/.$name.XXXXXX")
    i=0
    for s in "$src" "${extra[@]}"; do
        "$CXX" "${flags[@]}" "${own[@]}" -c "$s" -o "$tmp/$i.o" -MD -MF "$tmp/$i.d" -MT "$out/$name"
        objs+=("$tmp/$i.o")
        deps+=("$tmp/$i.d")
        i=$((i + 1))
    done
    "$CXX" "${flags[@]}" "${objs[@]}" "${libs[@]}" -o "$out/$name"
    cat "${deps[@]}" >"$out/$name.d"
    rm -rf "$tmp"
    tmp=
done
