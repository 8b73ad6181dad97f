# Entry points. `make test` prepares the machine (packages, Git builds), builds
# everything and runs every test.
BUILD_DIR ?= _build/cmake
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test test-fast clean

all: build

setup:
	scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

# Everything but the suites labelled "slow".
test-fast: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure -LE slow

clean:
	rm -rf _build
