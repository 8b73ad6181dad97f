# Entry points. `make test` prepares the machine (packages, Git builds), builds
# everything and runs every test.
BUILD_DIR ?= _build/cmake
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run run-cluster test test-fast test-sanitize fuzz clean

all: build

setup:
	scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds the server and starts it on a default configuration with its
# storage in _build/run (see the README).
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrel
	scripts/run-server.sh

# Builds the router and the server and starts a router before three servers
# and a PostgreSQL cluster under _build/run-cluster (see the README).
run-cluster: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrel kestrane
	scripts/run-cluster.sh

test: build
	scripts/ctest.sh $(BUILD_DIR) -j $(JOBS) --output-on-failure

# Everything but the suites labelled "slow".
test-fast: build
	scripts/ctest.sh $(BUILD_DIR) -j $(JOBS) --output-on-failure -LE slow

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in
# its own build directory (_build/sanitize).
test-sanitize: setup
	JOBS=$(JOBS) scripts/test-sanitize.sh

# Builds the fuzz targets with clang (in _build/fuzz) and runs each for
# FUZZ_SECONDS; see fuzz/README.md.
FUZZ_SECONDS ?= 60
fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz.sh

clean:
	rm -rf _build
