# Entry points; see README.md. Everything runs as root on Debian 12.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all setup build test run asan bench clean

all: build

setup:
	scripts/setup

build: setup
	cmake --preset release
	cmake --build build -j $(JOBS)

test: build
	scripts/run-tests build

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
