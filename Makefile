# The front door: make demo, make test, make bench, make fuzz.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps configure build installable demo test test-asan bench fuzz install uninstall package clean

# What scripts/install-deps installs and whether the tests and benchmarks are configured:
# everything for the suite, only what builds (and packs) for what is installed and for the demo.
DEPS_FOR = test
TESTING = ON
demo installable install package: DEPS_FOR = build
package: DEPS_FOR = package
demo installable install package: TESTING = OFF

all: build

deps:
	@scripts/install-deps $(DEPS_FOR)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=$(TESTING) -DKESTRIX_BENCH=$(TESTING) \
		$(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# What `cmake --install` puts in place, and nothing else.
installable: configure
	cmake --build $(BUILD) -j $(JOBS) --target installable

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRIX_SANITIZE=ON -DKESTRIX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS seconds, built with clang-19 and libFuzzer (both
# installed when missing). `make test` replays their seed inputs without clang.
fuzz:
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Only the two programs it runs, so that a fresh clone shows the tool at work soonest.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target kestrix kestrix-sim
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

# The programs, the C library with kestrix.h, its CMake package and its pkg-config file,
# the manual pages and the bash completion, stripped. As root, the loader's cache is
# brought up to date, so that programs find the new library at once.
install: installable
	cmake --install $(BUILD) --prefix $(PREFIX) --strip
	@if [ "$$(id -u)" -eq 0 ]; then ldconfig; fi

# Removes what `make install PREFIX=...` put under the same prefix.
uninstall:
	@scripts/uninstall $(BUILD) $(PREFIX)
	@if [ "$$(id -u)" -eq 0 ]; then ldconfig; fi

# The Debian packages, in $(BUILD)/packages: kestrix, libkestrix-ffi0, libkestrix-ffi-dev and
# python3-kestrix (.deb), with the debug information of the first three (-dbgsym .ddeb).
package: installable
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/packages

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
