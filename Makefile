# Orvalen: make run | make test | make bench
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST = ctest --output-on-failure --timeout 600 -j $(JOBS)

.PHONY: all deps build test test-plain test-tsan test-asan bench run clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# The whole suite headless: plain build, then ThreadSanitizer over the concurrent units,
# then AddressSanitizer + UndefinedBehaviorSanitizer over everything.
test: test-plain test-tsan test-asan

test-plain: build
	cd build && $(CTEST)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALEN_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(CTEST) --no-tests=ignore

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALEN_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST)

# Builds the benchmark programs only (Release) and runs every one of them; fails only when one
# of them fails.
bench: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS) --target orvalen_benchmarks
	bash scripts/run-bench build-release

# Builds only the program and the media generator that makes the sample clips (no tests, no
# benchmarks), makes the sample data if absent, serves it on 127.0.0.1:8642, runs Orvalen,
# stops the server.
run: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target orvalen mediagen
	bash tools/sample-server/run build

clean:
	rm -rf build build-tsan build-asan build-release
