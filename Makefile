# Thin wrapper over CMake presets. `make test` is what CI runs.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: deps build release test test-tsan fuzz fuzz-smoke bench demo clean

deps:
	bash scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The whole suite: unit, server and end-to-end tests under the sanitizers,
# the queue and daemon tests again under ThreadSanitizer, then every fuzz
# target briefly over its corpus.
test: build
	ctest --preset dev -j $(JOBS)
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke

# Tests labelled "threads" (the queue store under concurrent writers, the
# daemon with every job slot busy) built with ThreadSanitizer: a data race
# fails the test.
TSAN_TARGETS = runner_queue_test daemon_test queue_e2e_test kvr kvr-testserver
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

fuzz-smoke: fuzz
	bash scripts/fuzz-smoke $(FUZZ_SECONDS)

bench: release
	bash scripts/run-bench

demo: release
	bash scripts/demo

clean:
	rm -rf build
