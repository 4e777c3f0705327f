# The two commands the README names: `make test` and (later) `make serve`.
JOBS ?= $(shell nproc)

.PHONY: deps test test-asan build build-asan bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

bench: build
	@for b in build/default/bin/orvo_bench_*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf build
