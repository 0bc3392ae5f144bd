# A thin wrapper over CMake so that one word does the usual things.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TSAN_TESTS ?= ^(InstallTest|KillTest|ConcurrencyTest|ParallelInstallTest|WritePoolTest|MemberInflaterTest|GzipMembersTest|UpgradeTest|InterruptTest|PackageIdentityTest|ThreadLimitTest|MemberBatchesTest|DeflateStrictnessTest|DeflateCheckTest|GzipReaderTest|OverlayTest|CommitTest|ChangeTest)\.

.PHONY: all build static test asan tsan demo install uninstall fuzz bench clean deps

all: build

deps:
	@scripts/install-deps

# kuv itself needs only the build dependencies; scripts/test turns the
# tests on in the same build directory.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_TESTS=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# One statically linked kuv for root "/", to be copied into an empty image
# root and run there by chroot (docs/image-builders.md).
static: deps
	cmake -S . -B build-static -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_TESTS=OFF \
	  -DKUV_STATIC=ON -DKUV_ROOT_DIR=/
	cmake --build build-static -j $(JOBS)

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

# The directories that the install makes are recorded, so that uninstall
# takes away those it left empty, and none that were there before: the
# layout is learnt from an install into a scratch directory first.
# BUILD may be relative or absolute: the scratch layout goes below it either
# way, never into the tree.
LAYOUT = $(abspath $(BUILD))/layout
install: build
	@rm -rf $(LAYOUT)
	@DESTDIR=$(LAYOUT) cmake --install $(BUILD) --prefix $(PREFIX) >/dev/null
	@(cd $(LAYOUT)/ && find . -type d) | sed 's,^\.,,' | \
	  while IFS= read -r d; do [ -z "$$d" ] || [ -d "$$d" ] || printf '%s\n' "$$d"; done | \
	  cat - $(BUILD)/install_dirs.txt 2>/dev/null | sort -u > $(BUILD)/install_dirs.new
	@mv $(BUILD)/install_dirs.new $(BUILD)/install_dirs.txt
	@rm -rf $(LAYOUT)
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then \
	  xargs -d '\n' rm -fv < $(BUILD)/install_manifest.txt; \
	  if [ -f $(BUILD)/install_dirs.txt ]; then \
	    sort -r $(BUILD)/install_dirs.txt | while IFS= read -r d; do \
	      rmdir -v -- "$$d" 2>/dev/null || :; done; \
	    rm -f $(BUILD)/install_dirs.txt; \
	  fi; \
	else echo "nothing recorded: run 'make install' first"; fi

# Timings of kuv against the usual archivers and package managers; never
# part of the tests. ARGS="--quick" for a short run (see bench/README.md).
bench:
	@KUV_WITH_BENCH=1 scripts/install-deps test
	bench/run $(ARGS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-demo build-bench build-static
