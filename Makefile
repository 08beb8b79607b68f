# Front door: `make demo` runs the main job, `make test` runs every test.
# Each target configures and builds what it needs under build/.

BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_JOBS ?= 8
CMAKE  ?= cmake
CTEST  ?= ctest

NATIVE := $(BUILD)/native
I386   := $(BUILD)/i386
ASAN   := $(BUILD)/asan

.PHONY: all demo test test-native test-i386 test-asan bench fuzz fuzz-replay clean

all: $(NATIVE)/.configured
	$(CMAKE) --build $(NATIVE) -j $(JOBS)

$(NATIVE)/.configured:
	$(CMAKE) -S . -B $(NATIVE)
	touch $@

$(BUILD)/bench/.configured:
	$(CMAKE) -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DVORCM_BUILD_BENCH=ON -DVORCM_BUILD_TESTS=OFF
	touch $@

$(I386)/.configured:
	$(CMAKE) -S . -B $(I386) -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
	touch $@

$(ASAN)/.configured:
	$(CMAKE) -S . -B $(ASAN) -DVORCM_SANITIZE=ON
	touch $@

demo: all
	tools/demo/demo.sh $(NATIVE)/tools/vorcmd/vorcmd $(NATIVE)/tools/vorcmctl/vorcmctl

# The three builds run side by side (each suite spends most of its time
# waiting); each one's output is shown whole when it ends.
test:
	$(MAKE) --no-print-directory -j3 --output-sync=target test-native test-i386 test-asan

test-native: all
	$(CTEST) --test-dir $(NATIVE) -j $(CTEST_JOBS) --output-on-failure

# Needs the i386 toolchain (Debian package g++-multilib). Without it this
# says so and the other suites still run; VORCM_REQUIRE_I386=1 makes it fatal.
test-i386:
	@if echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; then \
	  $(MAKE) --no-print-directory $(I386)/.configured && \
	  $(CMAKE) --build $(I386) -j $(JOBS) && \
	  $(CTEST) --test-dir $(I386) -j $(CTEST_JOBS) --output-on-failure; \
	elif [ -n "$(VORCM_REQUIRE_I386)" ]; then \
	  echo "i386 toolchain missing: install the Debian package g++-multilib" >&2; exit 1; \
	else \
	  echo "*** i386 toolchain missing: install the Debian package g++-multilib to run the i386 suite; skipping it" >&2; \
	fi

test-asan: $(ASAN)/.configured
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	$(CTEST) --test-dir $(ASAN) -j $(CTEST_JOBS) --output-on-failure

# The request channel against a raw socket round trip (Google Benchmark,
# Debian package libbenchmark-dev).
bench: $(BUILD)/bench/.configured
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS) --target bench_channel
	bench/run.sh $(BUILD)/bench

# libFuzzer targets (clang 14; Debian packages clang-14 and libclang-rt-14-dev):
# `make fuzz` runs each for FUZZ_SECONDS; `make fuzz-replay` (CI) replays the
# committed corpus, then runs each for FUZZ_REPLAY_SECONDS.
FUZZ ?= $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_REPLAY_SECONDS ?= 30
FUZZ_CXX ?= clang++-14
FUZZ_CC ?= clang-14

$(FUZZ)/.configured:
	$(CMAKE) -S fuzz -B $(FUZZ) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC)
	touch $@

fuzz: $(FUZZ)/.configured
	$(CMAKE) --build $(FUZZ) -j $(JOBS)
	fuzz/run.sh fuzz $(FUZZ) $(FUZZ_SECONDS)

fuzz-replay: $(FUZZ)/.configured
	$(CMAKE) --build $(FUZZ) -j $(JOBS)
	fuzz/run.sh replay $(FUZZ) $(FUZZ_REPLAY_SECONDS)

clean:
	rm -rf $(BUILD)
