# Two commands for a fresh Debian 12 machine:
#   make test   install missing packages, configure, build, run every test
#   make run    the same set-up, then start lmsview_blas on the default audio devices
# and for CI, the sanitizer runs: make sanitize (= make asan tsan)
# The Debian package: make package (build-package/lmsview_VERSION_ARCH.deb); CI's package
# stage, make package-test, also installs it here, runs it and removes it (as root).
BUILD ?= build
PACKAGE_BUILD ?= build-package
JOBS  ?= $(shell nproc)

.PHONY: test run build deps clean sanitize asan tsan package package-test

deps:
	@tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLMSVIEW_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The test suite (all but the soak and the "repeat" runs) once more in each sanitizer build,
# as CMakePresets.json defines them: build-asan (AddressSanitizer + UndefinedBehaviorSanitizer)
# and build-tsan (ThreadSanitizer). A sanitizer report fails the test that met it.
sanitize: asan tsan

asan tsan: deps
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)
	ctest --preset $@ -j $(JOBS)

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
