# Two commands for a fresh Debian 12 machine:
#   make test   install missing packages, configure, build, run every test
#   make run    the same set-up, then start lmsview_blas on the default audio devices
# and for CI, the sanitizer runs: make sanitize (= make asan tsan)
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: test run build deps clean sanitize asan tsan

deps:
	@tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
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

run: build
	@if [ -x $(BUILD)/bin/lmsview_blas ]; then exec $(BUILD)/bin/lmsview_blas; \
	 else echo "lmsview_blas is not built yet"; exit 1; fi

clean:
	rm -rf $(BUILD) build-asan build-tsan
