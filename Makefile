# make test: install what is missing, build, run every test.
# make run:  install what is missing, build, start trov.
# make deb:  build the programs and the Debian package build/trov_<version>_<arch>.deb.
# make fuzz: run each fuzz harness for FUZZ_SECONDS (default 600), one after the other.
.PHONY: all setup configure build test run bench deb check-asan fuzz clean
all: build

FUZZ_SECONDS ?= 600

# Each phase's wall and CPU time goes to build/phase-times.txt; scripts/build-report.sh shows them
# with the slowest build steps.
setup:
	@scripts/phase.sh packages scripts/setup.sh

configure: setup
	@scripts/phase.sh configure cmake --preset default >/dev/null

build: configure
	@scripts/phase.sh build cmake --build --preset default

test: build
	@scripts/phase.sh tests scripts/run-tests.sh

run: build
	@scripts/run-trov.sh

deb: configure
	@cmake --build --preset default --target trov trov-server trov-cli debian_changelog manual_pages
	@cd build && cpack -G DEB

bench: build
	@scripts/run-benchmarks.sh

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/.
check-asan: setup
	@scripts/phase.sh asan-configure cmake --preset asan >/dev/null
	@scripts/phase.sh asan-build cmake --build --preset asan
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/phase.sh asan-tests scripts/test-session.sh ctest --preset asan

fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

clean:
	rm -rf build build-asan build-fuzz
