# The two commands the README names: `make test` and `make serve`.
JOBS ?= $(shell nproc)

.PHONY: deps test test-asan build build-asan bench clean serve run-embedder embedder

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	@bash scripts/run-tests.sh default $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	@bash scripts/run-tests.sh asan $(JOBS)

bench: build
	@bash scripts/install-deps.sh --bench
	@for b in build/default/bin/orvo_bench_*; do echo "== $$b"; "$$b"; done

# The whole system on the sample library of examples/ (see README).
serve:
	@ORVO_SERVE_JOBS=$(JOBS) bash scripts/serve.sh

# Only the embedder, on the socket where the server looks for it.
run-embedder:
	@ORVO_SERVE_ONLY=embedder ORVO_SERVE_JOBS=$(JOBS) bash scripts/serve.sh

embedder: run-embedder

clean:
	rm -rf build
