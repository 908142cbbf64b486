# The two commands of the README.
JOBS ?= $(shell nproc)
# Extra ctest options, for CI.
CTEST_FLAGS ?=
# What `make run` starts: the application and the development agent service it launches. Only
# these are built for it, so a first run does not wait for every test.
RUN_TARGETS = app caldermoss_dev_sidecar

.PHONY: run test deps build-dev build-run build-ci clean

deps:
	./scripts/install-deps

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-ci: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)

build-run: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target $(RUN_TARGETS)

run: build-run
	./scripts/run-app build/dev

test: build-ci
	ctest --preset ci -j $(JOBS) $(CTEST_FLAGS)

clean:
	rm -rf build
