# Two commands for a fresh Debian 12 machine:
#   make test   install missing packages, configure, build, run every test
#   make run    the same set-up, then start lmsview_blas on the default audio devices
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: test run build deps clean

deps:
	@tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/lmsview_blas ]; then exec $(BUILD)/bin/lmsview_blas; \
	 else echo "lmsview_blas is not built yet"; exit 1; fi

clean:
	rm -rf $(BUILD)
