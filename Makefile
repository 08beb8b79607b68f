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

.PHONY: all demo test test-native test-i386 test-asan bench clean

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
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS) --target bench_channel bench_slow_connections vorcmd
	bench/run.sh $(BUILD)/bench

clean:
	rm -rf $(BUILD)
