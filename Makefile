# Entry points of the README. Every target installs what is missing first (apt-get, when run as
# root), then configures and builds.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all setup deps build test test-asan test-tsan demo demo-shell bench fuzz clean

all: build

deps:
	@scripts/install-deps

setup: deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	scripts/demo $(BUILD)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DNUVREL_SANITIZE=address -DNUVREL_BUILD_BENCH=OFF"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DNUVREL_SANITIZE=thread -DNUVREL_BUILD_BENCH=OFF"

clean:
	rm -rf build build-asan build-tsan

demo-shell: build
	web/demo-shell $(BUILD)

bench: build
	bench/run
