# make test: install what is missing, build, run every test.
# make run:  install what is missing, build, start trov.
.PHONY: all setup configure build test run bench clean
all: build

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

bench: build
	@scripts/run-benchmarks.sh

clean:
	rm -rf build
