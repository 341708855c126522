# SPDX-License-Identifier: MIT
# Entry points of the README. Every target installs what is missing first (apt-get, when run as
# root), then configures and builds.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
TEST_ENV   ?=
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all setup deps build test test-asan test-tsan demo demo-shell bench fuzz clean docs

all: build

deps:
	@scripts/install-deps

setup: deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	scripts/demo $(BUILD)

# libnuvrel-glib's HTML reference in $(BUILD)/docs/nuvrel-glib, when gi-docgen is installed (it is
# not among the packages deps installs).
docs: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target nuvrel-glib-docs

# The whole suite under the sanitizers, without the benchmarks. The first report ends the process
# that makes it, a test's or a host's it started, and so fails the run.
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            LSAN_OPTIONS=suppressions=$(CURDIR)/tests/hardening/lsan-suppressions.txt
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/hardening/tsan-suppressions.txt

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="$(CMAKE_ARGS) -DNUVREL_SANITIZE=address -DNUVREL_BUILD_BENCH=OFF" \
	  TEST_ENV="$(ASAN_ENV)"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="$(CMAKE_ARGS) -DNUVREL_SANITIZE=thread -DNUVREL_BUILD_BENCH=OFF" \
	  TEST_ENV="$(TSAN_ENV)"

# The libFuzzer targets (clang, in build-fuzz), each for FUZZ_SECONDS on its committed corpus: the
# long search, by time (CI runs a fixed number of runs instead). What it finds is mended and the
# input committed to tests/fuzz/corpus/.
FUZZ_SECONDS ?= 600
fuzz: deps
	tests/fuzz/run --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz

demo-shell: build
	web/demo-shell $(BUILD)

bench: build
	bench/run
