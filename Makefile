# make run: set up, build and open Velto. make test: set up, build and pass every test.
# make install: build and install under PREFIX (default /usr/local); DESTDIR stages it elsewhere.
# The configure lines are CMakePresets.json's: release here, test in scripts/test.
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all setup build run test bench install clean
all: build

setup:
	@./scripts/setup

build: setup
	@cmake --preset release -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target velto

run: build
	./$(BUILD)/velto

test: setup
	@./scripts/test $(BUILD) $(TEST_BUILD) $(JOBS)

bench: setup
	@cmake --preset release -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target velto benches
	@./scripts/bench $(BUILD)

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
