# Thin wrapper over CMake presets. `make test` is what CI runs.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: deps build release test test-unit fuzz fuzz-smoke bench demo clean

deps:
	bash scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The whole suite: unit, server and end-to-end tests under the sanitizers,
# then every fuzz target briefly over its corpus.
test: build
	ctest --preset dev -j $(JOBS)
	$(MAKE) fuzz-smoke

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
