# Front door: `make demo` runs the main job, `make test` runs every test.
# Each target installs the Debian packages it needs that are missing
# (tools/packages.sh), and configures and builds what it needs under build/.

BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_JOBS ?= 8
CMAKE  ?= cmake
CTEST  ?= ctest
# `make install`: where the files go, and a staging root in front of it.
PREFIX  ?= /usr/local
DESTDIR ?=

# The project's own builds treat warnings as errors; a plain cmake does not.
CONFIG := -DVORCM_WERROR=ON

NATIVE := $(BUILD)/native
I386   := $(BUILD)/i386
ASAN   := $(BUILD)/asan
TSAN   := $(BUILD)/tsan
CLANG  := $(BUILD)/clang
INST   := $(BUILD)/install
DEB    := $(BUILD)/deb
ABI    := $(BUILD)/abi

# A suite is a ctest run that writes its results to $(RESULTS)/SUITE.xml with
# $(call results,SUITE); `make test` ends with one line a suite from them.
RESULTS := $(BUILD)/results
results = --output-junit $(abspath $(RESULTS))/$(1).xml

.PHONY: all demo demo-cluster test test-cluster-after-native test-native test-i386 test-asan test-tsan \
        test-clang test-cluster nemesis measure-pauses measure-late-ring bench bench-cluster bench-churn \
        fuzz fuzz-replay install deb deb-i386 abi-check abi-baseline clean

all: $(NATIVE)/.configured
	$(CMAKE) --build $(NATIVE) -j $(JOBS)

# The Debian packages a job needs, installed where missing (as root).
PACKAGES := tools/packages.sh install

$(NATIVE)/.configured:
	@$(PACKAGES) build
	$(CMAKE) -S . -B $(NATIVE) $(CONFIG)
	touch $@

$(BUILD)/bench/.configured:
	$(CMAKE) -S . -B $(BUILD)/bench $(CONFIG) -DCMAKE_BUILD_TYPE=Release -DVORCM_BUILD_BENCH=ON -DBUILD_TESTING=OFF
	touch $@

$(I386)/.configured:
	$(CMAKE) -S . -B $(I386) $(CONFIG) -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
	touch $@

$(ASAN)/.configured:
	$(CMAKE) -S . -B $(ASAN) $(CONFIG) -DVORCM_SANITIZE=ON
	touch $@

$(TSAN)/.configured:
	$(CMAKE) -S . -B $(TSAN) $(CONFIG) -DVORCM_TSAN=ON
	touch $@

$(CLANG)/.configured:
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(CLANG) $(CONFIG)
	touch $@

# Only the daemon, the tool and the library.
demo: $(NATIVE)/.configured
	$(CMAKE) --build $(NATIVE) -j $(JOBS) --target vorcmd vorcmctl
	tools/demo/demo.sh $(NATIVE)/tools/vorcmd/vorcmd $(NATIVE)/tools/vorcmctl/vorcmctl

# Three corosync nodes in namespaces, one cut off and healed (root, corosync);
# TWO_NODE=1: two nodes and a quorum device (also corosync-qnetd, corosync-qdevice).
TWO_NODE ?=
demo-cluster: $(NATIVE)/.configured
	$(CMAKE) --build $(NATIVE) -j $(JOBS) --target vorcmd vorcmctl
	tools/demo/demo_cluster.sh tests/cluster/harness.sh $(NATIVE)/tools/vorcmd/vorcmd $(NATIVE)/tools/vorcmctl/vorcmctl \
	  $(if $(filter 1,$(TWO_NODE)),--two-node,)

# The four builds and the cluster tests run side by side (each suite spends
# most of its time waiting); each one's output is shown whole when it ends,
# and the suites' summary comes last.
# The cluster tests' packages are needed only where they can run (as root).
test:
	@$(PACKAGES) test
	@$(PACKAGES) cluster || [ "$$(id -u)" != 0 ]
	@rm -rf $(RESULTS)
	@$(MAKE) --no-print-directory -j5 --output-sync=target test-native test-i386 test-asan test-tsan \
	  test-cluster-after-native; status=$$?; \
	  tests/summary.sh $(RESULTS) || status=1; \
	  [ $$status = 0 ] || echo "*** make test failed"; exit $$status

# The cluster tests run in the native tree, whose ctest lists the test
# programs' cases when it starts: two at once would write the same lists.
test-cluster-after-native: test-native
	@$(MAKE) --no-print-directory test-cluster

test-native: all
	$(CTEST) --test-dir $(NATIVE) -j $(CTEST_JOBS) --output-on-failure -LE cluster $(call results,native)

# Needs the i386 toolchain (Debian package g++-multilib). Without it this
# says so and the other suites still run; VORCM_REQUIRE_I386=1 makes it fatal.
test-i386:
	@if echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; then \
	  $(MAKE) --no-print-directory $(I386)/.configured && \
	  $(CMAKE) --build $(I386) -j $(JOBS) && \
	  $(CTEST) --test-dir $(I386) -j $(CTEST_JOBS) --output-on-failure $(call results,i386); \
	elif [ -n "$(VORCM_REQUIRE_I386)" ]; then \
	  echo "i386 toolchain missing: install the Debian package g++-multilib" >&2; exit 1; \
	else \
	  echo "*** i386 toolchain missing: install the Debian package g++-multilib to run the i386 suite; skipping it" >&2; \
	fi

test-asan: $(ASAN)/.configured
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	$(CTEST) --test-dir $(ASAN) -j $(CTEST_JOBS) --output-on-failure -LE cluster $(call results,asan)

# Corosync nodes in network namespaces (tests/cluster/): needs root, corosync,
# nftables and the corosync client libraries. Without them this says so and
# skips; VORCM_REQUIRE_CLUSTER=1 makes that a failure.
test-cluster: all
	@if ! $(CTEST) --test-dir $(NATIVE) -N -L cluster | grep -q 'Total Tests: [1-9]'; then \
	  msg="corosync client libraries missing (Debian packages libcpg-dev libcmap-dev libquorum-dev libvotequorum-dev)"; \
	  if [ -n "$(VORCM_REQUIRE_CLUSTER)" ]; then echo "$$msg" >&2; exit 1; fi; \
	  echo "*** $$msg: skipping the cluster tests" >&2; \
	else \
	  $(CTEST) --test-dir $(NATIVE) -L cluster --output-on-failure --output-log $(NATIVE)/cluster-tests.log \
	    $(call results,cluster) || exit 1; \
	  if grep -q 'Skipped' $(NATIVE)/cluster-tests.log; then \
	    echo "*** the cluster tests need root, corosync, nftables and iproute2: skipped" >&2; \
	  fi; \
	fi

# A longer run of the fault-injection test (root, corosync): SEED repeats a
# schedule (default: from the clock), DURATION is its seconds, OUT keeps the
# history; the timeline of any violation is printed.
SEED ?=
DURATION ?= 300
OUT ?=
nemesis: all
	tests/cluster/nemesis.sh tests/cluster/harness.sh $(NATIVE)/tools/vorcmd/vorcmd \
	  $(NATIVE)/tools/vorcmctl/vorcmctl $(NATIVE)/tests/cluster/nemesis_client \
	  $(NATIVE)/tests/nemesis_check $(NATIVE)/tests/cluster/cpg_probe "$(SEED)" $(DURATION) $(OUT)

# How long corosync's deliveries pause in a healthy cluster's membership
# changes (3 and 5 nodes, with and without a delayed link; REPEAT runs, about
# 40 minutes), and the sequence that leaves the lost side's ring late (five
# nodes; LEADS, STARTS, TRIES; about 20 minutes): measurements on the
# harness, as root.
measure-pauses: all
	tests/cluster/pauses.sh tests/cluster/harness.sh $(NATIVE)/tests/cluster/cpg_probe

measure-late-ring: all
	tests/cluster/late_ring.sh tests/cluster/harness.sh $(NATIVE)/tests/cluster/cpg_probe

test-tsan: $(TSAN)/.configured
	$(CMAKE) --build $(TSAN) -j $(JOBS)
	$(CTEST) --test-dir $(TSAN) -j $(CTEST_JOBS) --output-on-failure -LE cluster $(call results,tsan)

# The same suite built with clang (Debian package clang), warnings as errors.
test-clang: $(CLANG)/.configured
	$(CMAKE) --build $(CLANG) -j $(JOBS)
	$(CTEST) --test-dir $(CLANG) -j $(CTEST_JOBS) --output-on-failure -LE cluster $(call results,clang)

# The request channel against a raw socket round trip (Google Benchmark,
# Debian package libbenchmark-dev).
bench: $(BUILD)/bench/.configured
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS) --target bench_channel bench_slow_connections \
	  bench_status_dump bench_transfer vorcmd
	bench/run.sh $(BUILD)/bench

# The multi-node daemon against corosync itself: joins and deaths on three
# nodes, a cut node at 3, 9 and 15, two nodes and a quorum device, 100 000
# groups and a restart into them, what the heartbeats cost corosync (as root,
# with corosync installed; about six minutes).
CLUSTER_BENCH_ARGS := tests/cluster/harness.sh $(NATIVE)/tests/cluster/cpg_probe $(BUILD)/bench

bench-cluster: all $(BUILD)/bench/.configured
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS) --target bench_cluster_member bench_stamp_kill \
	  bench_corosync_client vorcmd vorcmctl
	bench/cluster.sh $(CLUSTER_BENCH_ARGS)
	bench/partition.sh $(CLUSTER_BENCH_ARGS)
	bench/device.sh $(CLUSTER_BENCH_ARGS)
	bench/groups.sh $(CLUSTER_BENCH_ARGS)
	bench/heartbeat.sh $(CLUSTER_BENCH_ARGS)

# The corosync backend's memory under ten minutes of join and exit churn (as
# root, with corosync installed; bench/churn.sh).
bench-churn: $(BUILD)/bench/.configured
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS) --target bench_churn vorcmd
	bench/churn.sh tests/cluster/harness.sh $(BUILD)/bench/tools/vorcmd/vorcmd $(BUILD)/bench/bench/bench_churn

# Without the tests; configured again each time, so that PREFIX is the one given.
install:
	$(CMAKE) -S . -B $(INST) $(CONFIG) -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build $(INST) -j $(JOBS)
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(INST)

# build/deb/{libvorcm1,libvorcm-dev,vorcmd}_<version>_<arch>.deb, laid out for /usr;
# deb-i386: the i386 library packages (cmake/debian/build.sh). Both are built
# with Debian's flags, its hardening included, as a package of the archive is.
DEB_BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
# $(call deb_config,FLAGS): those flags, with FLAGS first (-m32 for i386,
# which the flags given replace in the toolchain's).
deb_config = -DCMAKE_C_FLAGS="$(1) $$($(DEB_BUILDFLAGS) CFLAGS) $$($(DEB_BUILDFLAGS) CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(1) $$($(DEB_BUILDFLAGS) CXXFLAGS) $$($(DEB_BUILDFLAGS) CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(1) $$($(DEB_BUILDFLAGS) LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(1) $$($(DEB_BUILDFLAGS) LDFLAGS)"
deb:
	$(CMAKE) -S . -B $(DEB) $(CONFIG) $(call deb_config,) -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr
	$(CMAKE) --build $(DEB) -j $(JOBS)
	cmake/debian/build.sh $(DEB) $(DEB)

deb-i386:
	$(CMAKE) -S . -B $(DEB)-i386 $(CONFIG) $(call deb_config,-m32) -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
	$(CMAKE) --build $(DEB)-i386 -j $(JOBS)
	cmake/debian/build.sh $(DEB)-i386 $(DEB)-i386 i386 libvorcm1 libvorcm-dev

# The exported interface against abi/, for x86_64 and i386 (abigail-tools).
# abi-baseline records the current one, on purpose: see INSTALL.md.
$(ABI)/%/.configured:
	$(CMAKE) -S . -B $(ABI)/$* $(CONFIG) -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(filter i386,$*),-DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake)
	touch $@

abi-check abi-baseline: abi-%: $(ABI)/x86_64/.configured $(ABI)/i386/.configured
	$(CMAKE) --build $(ABI)/x86_64 -j $(JOBS)
	$(CMAKE) --build $(ABI)/i386 -j $(JOBS)
	abi/abi.sh $* $(ABI)/x86_64 x86_64
	abi/abi.sh $* $(ABI)/i386 i386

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
