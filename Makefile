# A thin wrapper over CMake so that one word does the usual things.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TSAN_TESTS ?= ^(InstallTest|KillTest|ConcurrencyTest|ParallelInstallTest|WritePoolTest|MemberInflaterTest|GzipMembersTest|UpgradeTest)\.

.PHONY: all build test asan tsan demo install uninstall fuzz bench clean deps

all: build

deps:
	@scripts/install-deps

# kuv itself needs only the build dependencies; scripts/test turns the
# tests on in the same build directory.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_TESTS=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test:
	@BUILD=$(BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/test

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@BUILD=build-asan CMAKE_FLAGS="-DKUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" scripts/test

# The tests whose runs use threads (the read-ahead and the parallel
# renames of an install) under ThreadSanitizer.
tsan:
	@BUILD=build-tsan CMAKE_FLAGS="-DKUV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
	  TESTS='$(TSAN_TESTS)' scripts/test

# The archive fuzzer for SECONDS (default 60), with clang and libFuzzer.
fuzz:
	@KUV_WITH_FUZZ=1 scripts/install-deps
	fuzz/run $(SECONDS)

demo:
	@scripts/demo

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then \
	  xargs -d '\n' rm -fv < $(BUILD)/install_manifest.txt; \
	else echo "nothing recorded: run 'make install' first"; fi

# Timings of kuv against the usual archivers and package managers; never
# part of the tests. ARGS="--quick" for a short run (see bench/README.md).
bench:
	@KUV_WITH_BENCH=1 scripts/install-deps test
	bench/run $(ARGS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-demo build-bench
