# make run: set up, build and open Velto. make test: set up, build and pass every test.
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)

.PHONY: all setup build run test bench clean
all: build

setup:
	@./scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_SANITIZE=OFF >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target velto

run: build
	./$(BUILD)/velto

test: setup
	@./scripts/test $(BUILD) $(TEST_BUILD) $(JOBS)

bench: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_SANITIZE=OFF >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target velto benches
	@./scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
