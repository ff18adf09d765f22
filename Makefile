# The two commands of a newcomer: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: all deps host gd32 test run bench format

all: host gd32

deps:
	@bash tools/install-deps.sh

host: deps
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

gd32: deps
	cmake --preset gd32
	cmake --build --preset gd32 -j $(JOBS)

test: host gd32
	ctest --preset host -j $(JOBS)

bench: host
	@for b in build/host/tests/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
