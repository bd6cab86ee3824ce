# Front door: `make test` and `make demo` work on a fresh Debian machine.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
BUILD_WIN  ?= build-win
BUILD_WIN64 ?= build-win64
FUZZ_SECONDS ?= 25
# `make fuzz-long`: each target until FUZZ_RUNS executions (or
# FUZZ_LONG_SECONDS), one after the other.
FUZZ_RUNS ?= 10000000
FUZZ_LONG_SECONDS ?= 14400
FUZZ_LIMIT ?= -max_total_time=$(FUZZ_SECONDS)
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# Warnings are errors where the project tests itself: the test targets and
# CI (.ci/run) build with WERROR=ON unless WERROR=OFF is given. `make`,
# `make install` and `make deb` only warn (a user's or packager's build is
# not broken by a warning of a newer compiler), unless WERROR=ON is given.
WERROR     ?=
CMAKE_ARGS ?=
ZEP_CMAKE   = -DZEP_WERROR=$(or $(WERROR),ON) $(CMAKE_ARGS)
# Where `make install` puts it; DESTDIR (from the environment or the
# command line) is honoured by cmake --install.
PREFIX     ?= /usr/local
BUILD_DEB  ?= build-deb

# What building the library and the two tools needs (`make`, `make demo`,
# `make install`).
BUILD_PACKAGES = g++ cmake make pkg-config libudev-dev
# What the tests and benchmarks need besides.
# (The install tests build the Debian packages and run lintian on them.)
TEST_PACKAGES = libgtest-dev libgmock-dev googletest libbenchmark-dev umockdev libumockdev-dev \
                binutils python3-can python3-venv python3-pip python3-setuptools python3-wheel valgrind \
                $(DEB_BUILD_PACKAGES) lintian
DEB_PACKAGES = $(BUILD_PACKAGES) $(TEST_PACKAGES)
# What `make demo` builds: the library, zepcan and the simulated adapter.
DEMO_TARGETS = zepslcan zepcan zepslcan-sim
# `make deb` needs these (CPack finds the binaries with file, their
# dependencies with dpkg-shlibdeps).
DEB_BUILD_PACKAGES = dpkg-dev file
# Only `make fuzz-smoke` needs these.
FUZZ_PACKAGES = clang libclang-rt-14-dev
# Only `make test-windows` needs these: the 32-bit mingw cross-compiler and
# Wine with its 32-bit part (the i386 architecture is added for it).
WIN_PACKAGES = g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest wine wine32:i386
# A kernel without 32-bit support runs no 32-bit program, Wine's neither;
# there the tests run on the 64-bit build under the 64-bit Wine.
WIN64_PACKAGES = g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
WINE32 = /usr/lib/wine/wine
WINE64 = /usr/lib/wine/wine64
WIN_TOOLCHAIN = -DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/tests/windows/wine_run.sh
FUZZ_TARGETS = $(notdir $(basename $(wildcard fuzz/*_fuzz.cpp)))

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build-deps test-deps fuzz-deps win-deps win64-deps build test test-unit test-tsan test-sanitize \
        test-windows dist-windows fuzz-smoke fuzz-long demo bench bench-python clean install uninstall deb check-builds

all: build

# Installs the Debian packages of $(1) that are missing (nothing when all are there).
define install-missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi
endef

deps: build-deps test-deps

build-deps:
	$(call install-missing,$(BUILD_PACKAGES))

test-deps:
	$(call install-missing,$(DEB_PACKAGES))

fuzz-deps: deps
	$(call install-missing,$(FUZZ_PACKAGES))

win-deps: deps
	@dpkg --print-foreign-architectures | grep -qx i386 || $(SUDO) dpkg --add-architecture i386
	$(call install-missing,$(WIN_PACKAGES))
	@$(WINE32) --version >/dev/null 2>&1 || $(MAKE) --no-print-directory win64-deps

win64-deps:
	$(call install-missing,$(WIN64_PACKAGES))

# A folder configured first by `make` holds the library and the tools; the
# tests and benchmarks join it with `make test` or `make bench`.
NO_TESTS = -DZEP_BUILD_TESTS=OFF -DZEP_BUILD_BENCH=OFF
WITH_TESTS = -DZEP_BUILD_TESTS=ON -DZEP_BUILD_BENCH=ON

$(BUILD)/CMakeCache.txt: | build-deps
	cmake -S . -B $(BUILD) $(NO_TESTS) -DZEP_WERROR=$(or $(WERROR),OFF) $(CMAKE_ARGS)

build: build-deps $(BUILD)/CMakeCache.txt
	@[ -z "$(WERROR)" ] || cmake -S . -B $(BUILD) -DZEP_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The same folder and flags as `make demo`, with the tests and benchmarks
# added: what the demo compiled is not compiled again.
test-unit: deps
	cmake -S . -B $(BUILD) $(WITH_TESTS) $(ZEP_CMAKE)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every test, then the same tests (but the fake-USB ones, whose mock
# libraries are not built for it) under ThreadSanitizer.
test: test-unit test-tsan

test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -DZEP_TSAN=ON -DZEP_BUILD_BENCH=OFF $(ZEP_CMAKE)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -LE usb

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -DZEP_SANITIZE=ON -DZEP_BUILD_BENCH=OFF $(ZEP_CMAKE)
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The libFuzzer targets, built with clang, each run for FUZZ_SECONDS over its
# committed corpus and crash inputs; any crash or broken check fails. New
# inputs collect in $(BUILD_FUZZ)/corpus, crashes in $(BUILD_FUZZ)/artifacts.
fuzz-smoke: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DZEP_BUILD_FUZZ=ON -DZEP_BUILD_TESTS=OFF \
	  -DZEP_BUILD_BENCH=OFF $(ZEP_CMAKE)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	@mkdir -p $(BUILD_FUZZ)/artifacts; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t; \
	  echo "fuzzing $$t ($(FUZZ_LIMIT); log: $(BUILD_FUZZ)/$$t.log)"; \
	  if ! $(BUILD_FUZZ)/fuzz/$$t $(FUZZ_LIMIT) -print_final_stats=1 \
	      -artifact_prefix=$(BUILD_FUZZ)/artifacts/$$t- $(BUILD_FUZZ)/corpus/$$t fuzz/corpus/$$t \
	      $$(test -d fuzz/regressions/$$t && echo fuzz/regressions/$$t) >$(BUILD_FUZZ)/$$t.log 2>&1; then \
	    tail -n 80 $(BUILD_FUZZ)/$$t.log; echo "$$t: FAILED"; exit 1; \
	  fi; \
	  grep -h -e 'DONE' -e 'number_of_executed_units' -e 'average_exec_per_sec' $(BUILD_FUZZ)/$$t.log; \
	done

fuzz-long:
	$(MAKE) --no-print-directory fuzz-smoke FUZZ_LIMIT="-runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_LONG_SECONDS)"

# The Windows DLL (i686, stdcall) cross-built with mingw, its export and
# import tables checked, and the Windows tests run under Wine against
# simulated adapters on COM ports (tests/windows/run_wine_tests.sh). Where
# the kernel runs no 32-bit programs, the 32-bit DLL is built and checked
# and the tests run on the 64-bit build under the 64-bit Wine.
test-windows: win-deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target zepslcan-sim
	cmake -S . -B $(BUILD_WIN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake $(WIN_TOOLCHAIN) $(ZEP_CMAKE)
	@if $(WINE32) --version >/dev/null 2>&1; then \
	  cmake --build $(BUILD_WIN) -j $(JOBS) && \
	  tests/windows/run_wine_tests.sh $(BUILD_WIN) $(BUILD)/tools/sim/zepslcan-sim wine; \
	else \
	  echo "this kernel runs no 32-bit programs: the tests run on the 64-bit build"; \
	  cmake --build $(BUILD_WIN) -j $(JOBS) --target zepslcan && \
	  tests/windows/check_dll.sh $(BUILD_WIN)/bin/zepslcan.dll cmake/exports.map i686-w64-mingw32-objdump && \
	  cmake -S . -B $(BUILD_WIN64) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake $(WIN_TOOLCHAIN) $(ZEP_CMAKE) && \
	  cmake --build $(BUILD_WIN64) -j $(JOBS) && \
	  tests/windows/run_wine_tests.sh $(BUILD_WIN64) $(BUILD)/tools/sim/zepslcan-sim $(WINE64); \
	fi

# The zip for Windows users: zepslcan.dll with its import library and .def,
# the header, zepcan.exe, the examples, the python-can interface and a README
# (docs/windows/README.txt), in $(BUILD_WIN)/zepslcan-<version>-win32.zip.
# `make test-windows` checks its contents.
dist-windows: win-deps
	cmake -S . -B $(BUILD_WIN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake $(WIN_TOOLCHAIN) $(ZEP_CMAKE)
	cmake --build $(BUILD_WIN) -j $(JOBS) --target dist
	@ls -l $(BUILD_WIN)/zepslcan-*-win32.zip

# A simulated adapter driven through the library: frames in, frames out.
# Builds only what it runs, with the flags of `make test` in its folder
# (the tests and benchmarks are left out of a folder configured here first,
# until `make test` adds them), so `make test` afterwards compiles only what
# the demo did not.
demo: build-deps
	@[ -f $(BUILD)/CMakeCache.txt ] || \
	  cmake -S . -B $(BUILD) $(NO_TESTS) $(ZEP_CMAKE)
	@[ -z "$(WERROR)" ] || cmake -S . -B $(BUILD) -DZEP_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	$(BUILD)/tools/zepcan/zepcan demo

# Micro-benchmarks, then the end-to-end run (BENCH_ARGS=--quick for a short
# one), then the instruction counts of the receive step.
bench: deps
	cmake -S . -B $(BUILD) $(WITH_TESTS) $(ZEP_CMAKE)
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	$(BUILD)/bench/harness/zep_perf $(BENCH_ARGS)
	bench/callgrind_ir.sh $(BUILD)

# The python-can interface beside python-can's own slcan interface, receive
# and transmit against the same simulated adapter.
bench-python: deps build
	/usr/bin/python3 bench/pycan_compare.py --build $(BUILD) $(BENCH_PYTHON_ARGS)

# Installs the library, header, programs, man pages, documents, pkg-config
# file and CMake package under PREFIX (and DESTDIR): `make && sudo make
# install`. `make uninstall` (with the same DESTDIR) removes what the last
# install wrote; the directories stay.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	@# The loader's cache, so that programs find a library new under /usr/local.
	@if [ -z "$$DESTDIR" ] && [ "$$(id -u)" = 0 ]; then ldconfig; fi

uninstall:
	@[ -f $(BUILD)/install_manifest.txt ] || { echo "nothing installed from $(BUILD)"; exit 1; }
	@# The manifest names the files without DESTDIR.
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -d '\n' rm -f --
	rm -f $(BUILD)/install_manifest.txt

# The Debian packages: an optimised build with debug information for /usr
# of its own, then CPack (cmake/install/deb_package.cmake). They land in
# $(BUILD_DEB): libzepslcan1, libzepslcan-dev and zepslcan-tools
# (<name>_<version>_<arch>.deb), each but the -dev with a -dbgsym .ddeb.
# tests/install/check_deb.sh builds them the same way and runs lintian.
deb: build-deps
	$(call install-missing,$(DEB_BUILD_PACKAGES))
	cmake -S . -B $(BUILD_DEB) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DZEP_BUILD_TESTS=OFF -DZEP_BUILD_BENCH=OFF -DZEP_WERROR=$(or $(WERROR),OFF) $(CMAKE_ARGS)
	cmake --build $(BUILD_DEB) -j $(JOBS)
	cd $(BUILD_DEB) && cpack -G DEB

# Debug, Release and RelWithDebInfo, each with g++ and with clang, warnings
# as errors, in build-check/<compiler>-<type>. Slow: not part of CI.
check-builds: deps fuzz-deps
	@for cc in gcc:g++ clang:clang++; do for type in Debug Release RelWithDebInfo; do \
	  dir=build-check/$${cc%%:*}-$$type; echo "== $$dir"; \
	  CC=$${cc%%:*} CXX=$${cc##*:} cmake -S . -B $$dir -DCMAKE_BUILD_TYPE=$$type -DZEP_WERROR=ON \
	    $(CMAKE_ARGS) >/dev/null && cmake --build $$dir -j $(JOBS) >$$dir.log 2>&1 \
	    || { tail -n 40 $$dir.log; echo "$$dir: FAILED"; exit 1; }; \
	done; done; echo "all six builds without warnings"

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_WIN) $(BUILD_WIN64) $(BUILD_DEB) build-check
