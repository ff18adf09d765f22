# The two commands of a newcomer: `make run` and `make test` (`./run` and `./test` at the root do
# the same on a machine without make: they install it first).
JOBS ?= $(shell nproc)

.PHONY: all deps host gd32 test run run-build bench soak format

all: host gd32

deps:
	@sh tools/install-deps.sh

host: deps
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

gd32: deps
	cmake --preset gd32
	cmake --build --preset gd32 -j $(JOBS)

test: host gd32
	ctest --preset host -j $(JOBS)

# Starts a gateway on the virtual board in real time with embedded defaults. Options of the
# runner go in ARGS, e.g. make run ARGS="--fast --duration 300" (make run ARGS=--help lists them).
ARGS ?=
# --elf runs the chip image on the emulated core: build it first.
run: run-build $(if $(findstring --elf,$(ARGS)),gd32)
	build/host/tools/gateway-sim/gateway-sim $(ARGS)

run-build: deps
	cmake --preset host
	cmake --build --preset host -j $(JOBS) --target gateway-sim gateway-check gw_firmware

bench: host
	@for b in build/host/tests/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The soak: the gateway for DAYS virtual days against a real broker under a seeded fault
# schedule; prints its account (a line "unexplained: N").
DAYS ?= 30
SEED ?= 1
soak: host
	build/host/tests/soak/gateway-soak --days $(DAYS) --seed $(SEED)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
