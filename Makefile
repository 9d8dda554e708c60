# Thin shortcuts; the scripts do the work (and install what is missing).
.PHONY: run test bench
run:
	./scripts/run.sh
test:
	./scripts/test.sh
bench:
	./scripts/bench.sh
