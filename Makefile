# Two commands for a fresh Debian 12 machine:
#   make test   install missing packages, configure, build, run every test
# (make loaded-e2e: lmsview_blas's end-to-end cases on a machine kept busy, as CI runs them)
#   make run    the same set-up, then start lmsview_blas on the default audio devices
# and for CI, the sanitizer runs: make sanitize (= make asan tsan)
# The Debian package: make package (build-package/lmsview_VERSION_ARCH.deb); CI's package
# stage, make package-test, also installs it here, runs it and removes it (as root).
BUILD ?= build
PACKAGE_BUILD ?= build-package
JOBS  ?= $(shell nproc)
# The test suite spends most of its time waiting on real-time audio (the tests' own CPU, summed
# over the whole run, is less than one core), so it runs twice as many tests as there are cores.
# What measures the machine's timing runs alone (RUN_SERIAL: the sound servers, the paced room).
TEST_JOBS ?= $(shell echo $$((2 * $$(nproc))))

.PHONY: test loaded-e2e run build deps clean sanitize asan tsan package package-test

deps:
	@tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLMSVIEW_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# Every test must run: a test that skips fails the run (tools/run-tests), except those whose
# whole name matches MAY_SKIP, an extended regex. As root every test can run; a user without
# root, who cannot mount the small filesystems of the write-failure tests, allows them with
#   make test MAY_SKIP='e2e\..*\.unwritable|ResultFileTest\.FullFilesystem.*'
MAY_SKIP ?=

test: build
	tools/run-tests --may-skip '$(MAY_SKIP)' -- --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The end-to-end cases of lmsview_blas once more on a machine kept busy by two spinning
# processes (tools/loaded-run): the cases wait on the program's progress, not on wall time, and
# must pass on a user's busy desktop. lmsview_blas alone, as the other three programs share its
# main program; its paced slip+256 case (which failed under load while its wait was a fixed
# 30 s) comes along, the other paced slips and the room change (15-25 s each) do not.
loaded-e2e: build
	tools/loaded-run --busy 2 -- tools/run-tests --may-skip '$(MAY_SKIP)' -- --test-dir $(BUILD) \
	  --output-on-failure -j $(JOBS) -L e2e -R '^e2e\.lmsview_blas\.' \
	  -E '^e2e\.lmsview_blas\.(slip[+-](1|64)|room-change)$$'

# The test suite (all but the soak, the "repeat" runs and the sound servers; under
# ThreadSanitizer also without the single-threaded "simulation" tests and the "arithmetic" cases,
# whose threads other cases show) once more in each sanitizer build, as CMakePresets.json
# defines them: build-asan (AddressSanitizer + UndefinedBehaviorSanitizer) and build-tsan
# (ThreadSanitizer). A sanitizer report fails the test that met it. The real-time
# watcher cannot run under a sanitizer; its stand-in test says so by skipping.
sanitize: asan tsan

asan tsan: deps
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)
	tools/run-tests --may-skip '$(MAY_SKIP)' --may-skip 'rtsafety\.skipped_under_sanitizers' \
	  -- --preset $@ -j $(JOBS)

# A Release build with Debian's hardening flags, then CPack (tools/build-package). In CI the
# same build is the hardened build: warnings are errors there, and the package is linted,
# installed, used and removed by tests/package/package-test.sh (no second test-suite run).
package: deps
	JOBS=$(JOBS) tools/build-package $(PACKAGE_BUILD)

package-test: deps
	deb=$$(LMSVIEW_WERROR=ON JOBS=$(JOBS) tools/build-package $(PACKAGE_BUILD)) && \
	  tools/headless-window run -- tests/package/package-test.sh "$$deb" $(PACKAGE_BUILD)

run: build
	@if [ -x $(BUILD)/bin/lmsview_blas ]; then exec $(BUILD)/bin/lmsview_blas; \
	 else echo "lmsview_blas is not built yet"; exit 1; fi

clean:
	rm -rf $(BUILD) build-asan build-tsan $(PACKAGE_BUILD)
