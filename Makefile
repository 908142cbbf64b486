# The commands of the README.
JOBS ?= $(shell nproc)
# Extra ctest options, for CI.
CTEST_FLAGS ?=
# The deliverables, in the dev tree: the application with the development agent service it
# launches, the maintenance utility with the installation checker it runs and the signed manifest
# of those programs, and the pseudo-terminal addon. Only these are built, so a first run does not
# wait for every test.
BUILD_TARGETS = app caldermoss_dev_sidecar caldermoss-utility caldermoss-codesign \
  installation_manifest termbridge

.PHONY: run test deps build build-dev build-ci clean

deps:
	./scripts/install-deps

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-ci: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target $(BUILD_TARGETS)

run: build
	./scripts/run-app build/dev

test: build-ci
	ctest --preset ci -j $(JOBS) $(CTEST_FLAGS)

clean:
	rm -rf build
