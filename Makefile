# make run   installs what is missing, builds the release binary and runs the service (ARGS="...")
# make test  installs what is missing, builds the sanitizer builds and runs every test
# make bench builds the release binary and the benchmarks and runs them
# make demo  runs the service against a private local broker and prints a real scrape
.PHONY: deps build run test test-asan test-tsan fuzz bench demo format clean

JOBS ?= $(shell nproc)
ARGS ?=

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	build/release/src/quenlor-exporter $(ARGS)

test: deps test-asan test-tsan fuzz

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

fuzz:
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz.sh build/fuzz

bench: build
	@scripts/run-bench.sh build/release

demo: build
	@scripts/demo.sh build/release/src/quenlor-exporter

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
