# Thin wrapper over CMake; see README.md.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE   ?= cmake
GEN     := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?=

.PHONY: all build test unit demo bench fuzz release asan tsan sanitize clean

all: build

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug

build: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

demo: build
	$(BUILD)/tools/qzmon monitor --seconds 5
	$(BUILD)/tools/qzmon snapshot --out $(BUILD)/snapshot

release:
	$(CMAKE) -S . -B build-release $(GEN) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build-release -j $(JOBS)
	cd build-release && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench:
	$(CMAKE) -S . -B build-release $(GEN) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build-release -j $(JOBS) --target qzbench
	build-release/bench/qzbench --benchmark_out=build-release/bench.json --benchmark_out_format=json

asan:
	$(CMAKE) -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQZLIB_SANITIZE="address;undefined" -DQZLIB_BUILD_BENCH=OFF
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

tsan:
	$(CMAKE) -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQZLIB_SANITIZE=thread -DQZLIB_BUILD_BENCH=OFF
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

sanitize: asan tsan

FUZZ_SECONDS ?= 600
fuzz:
	$(CMAKE) -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQZLIB_FUZZ=ON -DQZLIB_BUILD_BENCH=OFF -DQZLIB_BUILD_TESTS=OFF -DQZLIB_BUILD_TOOLS=OFF
	$(CMAKE) --build build-fuzz -j $(JOBS) --target qzfuzz
	build-fuzz/tests/fuzz/qzfuzz tests/fuzz/regressions/*
	mkdir -p build-fuzz/fuzz-corpus
	build-fuzz/tests/fuzz/qzfuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/fuzz-corpus tests/fuzz/corpus

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
