# Thin wrapper over CMake; see README.md.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE   ?= cmake
# Ninja when present, for a new build directory only (an existing one keeps
# the generator it was made with).
GEN      = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja"))
CMAKE_ARGS ?= -DCMAKE_BUILD_TYPE=Debug
CTEST_ARGS ?=
# The Debian packages each target needs: groups of deps/debian-packages.txt.
# QZLIB_DEPS=check only reports what is missing, QZLIB_DEPS=off skips the check.
DEPS    := sh deps/ensure.sh
DEMO_DEPS := build tools
TEST_DEPS := build tools test

.PHONY: all build configure test unit demo bench fuzz release asan tsan sanitize clean browser-deps mcap-deps \
        release-build asan-build tsan-build fuzz-build install install-sim

all: build

# Configured every time (half a second): parts skipped for a missing package
# come back once it is installed.
configure:
	$(CMAKE) -S . -B $(BUILD) $(GEN) $(CMAKE_ARGS)

build:
	@$(DEPS) $(TEST_DEPS)
	$(MAKE) --no-print-directory configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build browser-deps mcap-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# playwright-core for the viewer's browser test, from the committed lock file;
# only where Chromium and npm are (without them the test says it skipped).
BROWSER_TEST := tests/view/browser
browser-deps:
	@if command -v chromium >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && \
	  { [ ! -f $(BROWSER_TEST)/node_modules/.package-lock.json ] || \
	    [ $(BROWSER_TEST)/package-lock.json -nt $(BROWSER_TEST)/node_modules/.package-lock.json ]; }; then \
	  echo "qzlib: npm ci in $(BROWSER_TEST)"; cd $(BROWSER_TEST) && npm ci --no-audit --no-fund; fi

# The reference MCAP reader (@mcap/core and friends) for the MCAP reader test,
# from the committed lock file; only where npm is (else the test skips).
MCAP_TEST := tests/mcap/reader
mcap-deps:
	@if command -v npm >/dev/null 2>&1 && \
	  { [ ! -f $(MCAP_TEST)/node_modules/.package-lock.json ] || \
	    [ $(MCAP_TEST)/package-lock.json -nt $(MCAP_TEST)/node_modules/.package-lock.json ]; }; then \
	  echo "qzlib: npm ci in $(MCAP_TEST)"; cd $(MCAP_TEST) && npm ci --no-audit --no-fund; fi

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# Only what the demo runs: the library, the simulated SDK and qzmon.
demo:
	@$(DEPS) $(DEMO_DEPS)
	$(MAKE) --no-print-directory configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target qzmon
	$(BUILD)/tools/qzmon monitor --seconds 5
	$(BUILD)/tools/qzmon snapshot --out $(BUILD)/snapshot

# `make install PREFIX=DIR`: a Release build of the library, qzmon and the
# bindings (no tests, no benchmarks) in its own build directory, installed
# into DIR; `make install-sim PREFIX=DIR` adds the simulated SDK and
# bin/qzsim-run, in the simulator's own directories (see the README).
PREFIX  ?= /usr/local
INSTALL_BUILD ?= build-install
INSTALL_CMAKE_ARGS = -DCMAKE_BUILD_TYPE=Release -DQZLIB_BUILD_TESTS=OFF -DQZLIB_BUILD_BENCH=OFF
install:
	@$(DEPS) $(DEMO_DEPS)
	$(MAKE) --no-print-directory configure BUILD=$(INSTALL_BUILD) CMAKE_ARGS='$(INSTALL_CMAKE_ARGS)'
	$(CMAKE) --build $(INSTALL_BUILD) -j $(JOBS)
	$(CMAKE) --install $(INSTALL_BUILD) --prefix $(PREFIX)

install-sim: install
	$(CMAKE) --install $(INSTALL_BUILD) --prefix $(PREFIX) --component sim

# <run>-build only builds (CI compiles the next run while the tests of the one
# before it run); <run> builds and tests.
release-build:
	@$(DEPS) $(TEST_DEPS)
	$(MAKE) --no-print-directory configure BUILD=build-release CMAKE_ARGS=-DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build-release -j $(JOBS)

release: release-build mcap-deps
	cd build-release && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench:
	@$(DEPS) $(TEST_DEPS)
	$(MAKE) --no-print-directory configure BUILD=build-release CMAKE_ARGS=-DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build-release -j $(JOBS) --target qzbench
	build-release/bench/qzbench --benchmark_out=build-release/bench.json --benchmark_out_format=json
	@if $(CMAKE) --build build-release -j $(JOBS) --target qzbench_record >/dev/null 2>&1; then \
	  build-release/bench/qzbench_record --benchmark_out=build-release/bench_record.json --benchmark_out_format=json; \
	else echo "qzbench_record not built (recordings need libsqlite3-dev and libzstd-dev)"; fi
	@if $(CMAKE) --build build-release -j $(JOBS) --target qzbench_dds >/dev/null 2>&1; then \
	  build-release/bench/qzbench_dds --benchmark_out=build-release/bench_dds.json --benchmark_out_format=json; \
	else echo "qzbench_dds not built (qzmon publish needs cyclonedds-dev and cyclonedds-tools)"; fi

asan-build:
	@$(DEPS) $(TEST_DEPS)
	$(MAKE) --no-print-directory configure BUILD=build-asan \
	  CMAKE_ARGS='-DCMAKE_BUILD_TYPE=Debug -DQZLIB_SANITIZE="address;undefined" -DQZLIB_BUILD_BENCH=OFF'
	$(CMAKE) --build build-asan -j $(JOBS)

asan: asan-build mcap-deps
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

tsan-build:
	@$(DEPS) $(TEST_DEPS)
	$(MAKE) --no-print-directory configure BUILD=build-tsan \
	  CMAKE_ARGS='-DCMAKE_BUILD_TYPE=Debug -DQZLIB_SANITIZE=thread -DQZLIB_BUILD_BENCH=OFF'
	$(CMAKE) --build build-tsan -j $(JOBS)

tsan: tsan-build mcap-deps
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

sanitize: asan tsan

FUZZ_SECONDS ?= 600
# The recording reader's fuzzer, after the interface's.
FUZZ_RECORDING_SECONDS ?= 20
fuzz-build:
	@$(DEPS) build ci
	$(MAKE) --no-print-directory configure BUILD=build-fuzz \
	  CMAKE_ARGS='-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQZLIB_FUZZ=ON -DQZLIB_BUILD_BENCH=OFF -DQZLIB_BUILD_TESTS=OFF -DQZLIB_BUILD_TOOLS=OFF'
	$(CMAKE) --build build-fuzz -j $(JOBS) --target qzfuzz
	@# optional (recording packages); `make fuzz` builds it again and says why it is missing
	@$(CMAKE) --build build-fuzz -j $(JOBS) --target qzfuzz_recording >/dev/null 2>&1 || true

fuzz: fuzz-build
	build-fuzz/tests/fuzz/qzfuzz tests/fuzz/regressions/*
	mkdir -p build-fuzz/fuzz-corpus
	build-fuzz/tests/fuzz/qzfuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/fuzz-corpus tests/fuzz/corpus
	@if $(CMAKE) --build build-fuzz -j $(JOBS) --target qzfuzz_recording; then \
	  mkdir -p build-fuzz/fuzz-corpus-recording && \
	  build-fuzz/tests/fuzz/qzfuzz_recording -max_total_time=$(FUZZ_RECORDING_SECONDS) -print_final_stats=1 \
	    build-fuzz/fuzz-corpus-recording; \
	else echo "qzfuzz_recording not built (recordings need libsqlite3-dev and libzstd-dev)"; fi

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz build-install
