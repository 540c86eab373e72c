# make test: install what is missing, build, run every test.
# make run:  install what is missing, build, start trov.
# make deb:  build the programs and the Debian package build/trov_<version>_<arch>.deb.
# make fuzz: run each fuzz harness for FUZZ_SECONDS (default 600), one after the other.
.PHONY: all setup configure build test run bench deb check-asan fuzz clean
all: build

FUZZ_SECONDS ?= 600

setup:
	@scripts/setup.sh

configure: setup
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default

test: build
	@scripts/run-tests.sh

run: build
	@scripts/run-trov.sh

deb: configure
	@cmake --build --preset default --target trov trov-server trov-cli debian_changelog manual_pages
	@cd build && cpack -G DEB

bench: build
	@scripts/run-benchmarks.sh

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/.
check-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/test-session.sh ctest --preset asan

fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

clean:
	rm -rf build build-asan build-fuzz
