# The two commands of a newcomer: `make run` and `make test` (`./run` and `./test` at the root do
# the same on a machine without make: they install it first). Both are quiet: one line per step,
# the step's whole output in build/logs/ (named when a step fails); VERBOSE=1 shows it all.
# `make host` and `make gd32` show the build's own output.
JOBS ?= $(shell nproc)
LOGS := build/logs
STEP := sh tools/step.sh

.PHONY: all deps host gd32 test run run-build bench soak format fuzz

all: host gd32

deps:
	@sh tools/install-deps.sh

host: deps
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

gd32: deps
	cmake --preset gd32
	cmake --build --preset gd32 -j $(JOBS)

test: deps
	@$(STEP) "building the host image, the tests and the tools" $(LOGS)/host.log \
	  $(MAKE) --no-print-directory host
	@$(STEP) "building the chip image" $(LOGS)/gd32.log $(MAKE) --no-print-directory gd32
	@STEP_TAIL=0 $(STEP) "running the tests" $(LOGS)/test.log \
	  ctest --preset host -j $(JOBS) --output-junit $(abspath $(LOGS))/tests.xml; \
	  status=$$?; sh tools/test-summary.sh $(LOGS)/test.log $(LOGS)/tests.xml; exit $$status

# Starts a gateway on the virtual board in real time with embedded defaults. Options of the
# runner go in ARGS, e.g. make run ARGS="--fast --duration 300" (make run ARGS=--help lists them).
ARGS ?=
# With --help: the options and nothing else.
run: deps
	@$(if $(filter --help -h,$(ARGS)),STEP_QUIET=1) $(STEP) "building the host image" $(LOGS)/run-build.log $(MAKE) --no-print-directory run-build
	@# --elf runs the chip image on the emulated core: build it first.
	@$(if $(findstring --elf,$(ARGS)),$(STEP) "building the chip image" $(LOGS)/gd32.log \
	  $(MAKE) --no-print-directory gd32)
	@build/host/tools/gateway-sim/gateway-sim $(ARGS)

run-build: deps
	cmake --preset host
	cmake --build --preset host -j $(JOBS) --target gateway-sim gateway-check gw_firmware

# One table of the board's speed figures beside their peers, then the other benchmarks' lines;
# MONTH=1 adds the 30-day run.
MONTH ?= 0
bench: host gd32
	@sh tools/bench.sh $(if $(filter 1,$(MONTH)),--month)

# The soak: the gateway for DAYS virtual days against a real broker under a seeded fault
# schedule; prints its account (a line "unexplained: N"). MUTANT= plants a fault in the world
# around the firmware (value-off-by-one, publish-stops-at-boot, slow-restart).
DAYS ?= 30
SEED ?= 1
MUTANT ?=
soak: host
	build/host/tests/soak/gateway-soak --days $(DAYS) --seed $(SEED) $(if $(MUTANT),--mutant $(MUTANT))

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Every fuzz target at once for SECONDS seconds, each in libFuzzer's fork mode with its share of
# the cores, from its committed seeds and the corpus it has grown in build/host/fuzz/<name>;
# then one line per target: executions, coverage (libFuzzer's cov:), findings. A run goes on past
# a finding; each leaves its input in build/host/fuzz/<name>/ and makes the target fail. CI keeps
# ctest's short runs.
SECONDS ?= 600
FUZZ_DIR := build/host/fuzz
# name:executable:max_len:dictionary:seeds:processes (paths below build/host/tests and tests)
FUZZ_TABLE := \
  config:config/fuzz_device_message:8192:config/fuzz.dict:config/corpus:1 \
  modem:modem/fuzz_modem_input:4096:modem/fuzz.dict:modem/corpus:1 \
  dlt645:fieldbus/fuzz_dlt645:300:fieldbus/dlt645.dict:fieldbus/dlt645-corpus:1 \
  gdb:debug/fuzz_gdb_packets:4096:debug/gdb.dict:debug/gdb-corpus:1 \
  modbus:fieldbus/fuzz_modbus_reply:512:fieldbus/modbus.dict:fieldbus/modbus-corpus:4 \
  pc-frames:ota/fuzz_pc_frames:2048:ota/pc-frames.dict:ota/pc-frames-corpus:1 \
  xmodem:ota/fuzz_xmodem:1024:ota/pc-frames.dict:ota/xmodem-corpus:4 \
  downlink:system/fuzz_downlink:8192:system/fuzz-downlink.dict:system/corpus-downlink:1 \
  telemetry:system/fuzz_telemetry:8192:system/fuzz-telemetry.dict:system/corpus-telemetry:1
fuzz: host
	@mkdir -p $(FUZZ_DIR)
	@for t in $(FUZZ_TABLE); do \
	  set -- $$(echo $$t | tr : ' '); \
	  d=$(FUZZ_DIR)/$$1; mkdir -p $$d/corpus; \
	  build/host/tests/$$2 -fork=$$6 -ignore_crashes=1 -max_total_time=$(SECONDS) -max_len=$$3 -timeout=10 \
	    -dict=tests/$$4 -artifact_prefix=$$d/ $$d/corpus tests/$$5 > $$d/log 2>&1 & \
	done; wait
	@status=0; for t in $(FUZZ_TABLE); do \
	  set -- $$(echo $$t | tr : ' '); d=$(FUZZ_DIR)/$$1; \
	  line=$$(grep -E '^#[0-9]+: cov:' $$d/log | tail -n 1); \
	  found=$$(ls $$d | grep -cE '^(crash|leak|timeout|oom)-'); \
	  printf '%-10s %s findings: %s\n' $$1 "$$(echo $$line | sed -E 's/^#([0-9]+): cov: ([0-9]+) ft: ([0-9]+).*/execs: \1 cov: \2 ft: \3/')" $$found; \
	  [ $$found -eq 0 ] || status=1; \
	done; exit $$status
