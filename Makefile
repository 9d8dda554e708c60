# Thin shortcuts; the scripts do the work (and install what is missing).
.PHONY: run test bench fuzz
# How long `make fuzz` runs each fuzzer, in seconds.
FUZZ_SECONDS ?= 600
run:
	./scripts/run.sh
test:
	./scripts/test.sh
bench:
	./scripts/bench.sh
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh
