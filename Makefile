# Entry points; see README.md. Everything runs as root on Debian 12.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 300

.PHONY: all setup build test reliability run asan bench fuzz clean

all: build

setup:
	scripts/setup

build: setup
	cmake --preset release
	cmake --build build -j $(JOBS)

test: build
	scripts/run-tests build
	$(MAKE) --no-print-directory asan

# The long versions of the reliability checks (about 15 minutes); their figures are collected in
# build/reliability-figures.txt and printed at the end.
reliability: build
	rm -f build/reliability-figures.txt
	BRIMVALE_RELIABILITY=full BRIMVALE_FIGURES_FILE=$(CURDIR)/build/reliability-figures.txt \
		scripts/run-tests build -L reliability -V; status=$$?; \
		echo "---- reliability figures (build/reliability-figures.txt) ----"; \
		cat build/reliability-figures.txt 2>/dev/null; \
		exit $$status

# The whole suite again with address and undefined-behaviour sanitizers. Tests labelled
# reliability are left out: their timings do not hold under the sanitizers' slowdown.
asan: setup
	cmake --preset asan
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	scripts/run-tests build-asan -LE reliability

# Every fuzz target for FUZZ_SECONDS each; new inputs collect in fuzz/corpus-run (not committed).
fuzz: setup
	fuzz/build.sh -o build-fuzz
	@status=0; for src in fuzz/*_fuzz.cpp; do \
	    name=$$(basename $$src .cpp); \
	    fuzz/run.sh build-fuzz/$$name fuzz/corpus-run/$${name%_fuzz} $(FUZZ_SECONDS) || status=1; \
	done; exit $$status

run:
	scripts/run-local

bench: build
	scripts/bench build

clean:
	rm -rf build build-asan build-fuzz
