# The two commands of the README.
JOBS ?= $(shell nproc)

.PHONY: run test deps build-dev build-ci clean

deps:
	./scripts/install-deps

build-dev: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-ci: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)

run: build-dev
	./scripts/run-app build/dev

test: build-ci
	ctest --preset ci -j $(JOBS)

clean:
	rm -rf build
