# Entry points; see README.md. Everything runs as root on Debian 12.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all setup build test reliability run asan bench clean

all: build

setup:
	scripts/setup

build: setup
	cmake --preset release
	cmake --build build -j $(JOBS)

test: build
	scripts/run-tests build

# The long versions of the reliability checks (about 15 minutes); their figures are collected in
# build/reliability-figures.txt and printed at the end.
reliability: build
	rm -f build/reliability-figures.txt
	BRIMVALE_RELIABILITY=full BRIMVALE_FIGURES_FILE=$(CURDIR)/build/reliability-figures.txt \
		scripts/run-tests build -L reliability -V; status=$$?; \
		echo "---- reliability figures (build/reliability-figures.txt) ----"; \
		cat build/reliability-figures.txt 2>/dev/null; \
		exit $$status

asan: setup
	cmake --preset asan
	cmake --build build-asan -j $(JOBS)
	scripts/run-tests build-asan

run:
	scripts/run-local

bench: build
	scripts/bench build

clean:
	rm -rf build build-asan
