# The two commands of the README, plus a few conveniences.
JOBS ?= $(shell nproc)

.PHONY: run test build-debug build-release bench fuzz clean wheel

run: build-release
	./build/release/src/quorvel

test: build-debug
	cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz FUZZ_SECONDS=$${FUZZ_SECONDS:-10}

build-debug:
	scripts/install-deps
	cmake --preset debug
	cmake --build build/debug -j $(JOBS)

build-release:
	scripts/install-deps
	cmake --preset release
	cmake --build build/release -j $(JOBS) --target quorvel

# The release binary packed as a wheel in dist/ (install it with pipx or into a venv).
wheel: build-release
	scripts/build-wheel --binary build/release/src/quorvel --dist-dir dist

bench:
	scripts/install-deps
	cmake --preset bench
	cmake --build build/bench -j $(JOBS)
	scripts/run-benchmarks build/bench/bench

# Short libFuzzer runs over every fuzz target; a crash fails the run.
fuzz:
	scripts/install-deps
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS)
	scripts/fuzz-smoke build/fuzz/fuzz $${FUZZ_SECONDS:-10}

clean:
	rm -rf build
