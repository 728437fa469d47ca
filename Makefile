# Thin wrapper over CMake presets. `make test` is what CI runs.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: deps deps-build deps-release deps-test deps-fuzz deps-lint deps-demo deps-package build release test \
	test-tsan fuzz fuzz-smoke bench demo install uninstall package format-check tidy clean

# Installs every package of scripts/install-deps that is missing (Debian).
deps:
	bash scripts/install-deps

# What one target needs: a quick probe of its tools and headers, and the
# installation only when something is missing, so a machine that has them
# (also one of another distribution) builds without a package manager.
deps-build deps-release deps-test deps-fuzz deps-lint:
	@bash scripts/have-deps $(@:deps-%=%) || bash scripts/install-deps

# The package needs the demo's set and the Debian packaging tools.
deps-package:
	@bash scripts/have-deps package || bash scripts/install-deps package

# The demo needs only the compiler and the libraries kvr links, so only those
# are installed. A machine with the release set (a superset: e.g. one of
# another distribution, with no dpkg) skips the package manager.
deps-demo:
	@bash scripts/have-deps release >/dev/null || bash scripts/install-deps demo

build: deps-build
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release: deps-release
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The whole suite: unit, server and end-to-end tests under the sanitizers,
# the queue and daemon tests again under ThreadSanitizer, then every fuzz
# target briefly over its corpus.
test: deps-test build
	ctest --preset dev -j $(JOBS)
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke

# Tests labelled "threads" (the queue store under concurrent writers, the
# daemon with every job slot busy, the throttle all jobs share) built with ThreadSanitizer: a data race
# fails the test.
TSAN_TARGETS = runner_queue_test daemon_test queue_e2e_test imap_throttle_test kvr kvr-testserver
test-tsan: deps-test
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -j $(JOBS)

fuzz: deps-fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

fuzz-smoke: fuzz
	bash scripts/fuzz-smoke $(FUZZ_SECONDS)

bench: release
	bash scripts/run-bench

# Builds only what the demo runs, kvr and kvr-testserver, in a Release tree
# of their own (build/demo: no test frameworks, no benchmarks), then runs it.
demo: deps-demo
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)
	BUILD_DIR=$(CURDIR)/build/demo bash scripts/demo

# Installs kvr, its manual page and an example configuration:
# $(DESTDIR)$(PREFIX)/bin/kvr, .../share/man/man1/kvr.1 and
# .../share/doc/kvr/examples/config.toml. kvr is built in the demo's Release
# tree (build/demo); DESTDIR is a staging root put in front of every path.
# `make uninstall` with the same PREFIX and DESTDIR removes them again.
PREFIX ?= /usr/local
install: deps-demo
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS) --target kvr
	DESTDIR="$(DESTDIR)" cmake --install build/demo --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" PREFIX="$(PREFIX)" bash scripts/uninstall

# A Debian package of the same files (installed under /usr), built from the
# demo's Release tree: build/package/kvr_<version>_<arch>.deb. Its Depends
# line holds the shared libraries kvr links (OpenSSL, the C library).
package: deps-package
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS) --target kvr
	cd build/demo && cpack -G DEB -B $(CURDIR)/build/package

# Fails when a source file differs from what clang-format makes of it
# (.clang-format); `clang-format -i FILE` applies the house style.
FORMAT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
	'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
format-check: deps-lint
	clang-format --dry-run -Werror $(FORMAT_FILES)

# clang-tidy (.clang-tidy) over the sources changed against TIDY_BASE
# (default origin/main; TIDY_BASE= for the whole tree), with the compile
# commands of the dev build.
TIDY_BASE ?= origin/main
tidy: deps-lint
	@test -f build/dev/compile_commands.json || cmake --preset dev
	bash scripts/tidy $(TIDY_BASE)

clean:
	rm -rf build
