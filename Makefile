# The two commands of the README, plus a few conveniences.
# Every target reaches scripts/install-deps through the one `deps` step, so a
# make run checks the packages once however many trees it builds.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10

.PHONY: run test architecture agent-test deps build-debug build-release build-fuzz bench fuzz clean wheel

deps:
	scripts/install-deps

run: build-release
	./build/release/src/quorvel

test: architecture build-debug build-fuzz
	@echo "test: $$(command -v tmux): $$(tmux -V)"
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 600
	scripts/fuzz-smoke build/fuzz/fuzz $(FUZZ_SECONDS)

# The module table of docs/ARCHITECTURE.md against src/CMakeLists.txt, and
# src/'s includes against its layers.
architecture:
	scripts/check-architecture

# The real agent CLIs (installed by scripts/install-agents) driven in tmux
# against model servers on loopback; not part of `test`, which stays offline.
# Whether they are installed is checked first, before minutes of building.
agent-test:
	scripts/agent-test --check
	$(MAKE) deps
	cmake --preset debug
	cmake --build build/debug -j $(JOBS) --target agent_suite
	scripts/agent-test build/debug/tests/agent_suite

build-debug: deps
	cmake --preset debug
	cmake --build build/debug -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build build/release -j $(JOBS) --target quorvel

# The release binary packed as a wheel in dist/ (install it with pipx or into a venv).
wheel: build-release
	scripts/build-wheel --binary build/release/src/quorvel --dist-dir dist

build-fuzz: deps
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS)

bench: deps
	cmake --preset bench
	cmake --build build/bench -j $(JOBS)
	scripts/run-benchmarks build/bench/bench

# Short libFuzzer runs over every fuzz target; a crash fails the run.
fuzz: build-fuzz
	scripts/fuzz-smoke build/fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
