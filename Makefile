# make test: install what is missing, build the sanitizer test build (all but the benchmarks), run
# every test. The release configuration is compiled by make build-release (make bench and make run
# use it), so a warning only the optimiser shows is seen there; make check-release runs both.
# make bench: the release build and the benchmarks (outside CI); make side-by-side: ours beside
# mbsync and notmuch on the shared corpus; make kill-nine: kill -9 of the sync engine and the
# outbox against the peers (minutes; the test build).
# make run: builds and starts the desktop program.
JOBS ?= $(shell nproc)
TEST_DIR := build
RELEASE_DIR := build-release

.PHONY: deps bench-deps test check-release build-test bench side-by-side kill-nine build-release run clean

deps:
	@scripts/install-deps.sh
	@ui/scripts/ensure-deps.sh
	@tests/mcp/scripts/ensure-deps.sh

bench-deps:
	@scripts/install-deps.sh --bench

build-test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQM_SANITIZE=ON -DQM_TESTS=ON -DQM_BENCH=OFF >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	@cd $(TEST_DIR) && TZ=UTC ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

check-release: test build-release

build-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TESTS=ON -DQM_BENCH=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

bench: build-release bench-deps
	@for b in $(RELEASE_DIR)/bin/*_bench; do echo "== $$b"; $$b || exit 1; done

# make side-by-side: ours beside mbsync and notmuch on the shared corpus (N=20000 messages).
N ?= 20000
side-by-side: build-release bench-deps
	@/usr/bin/python3 bench/side_by_side.py --qm-dev $(RELEASE_DIR)/bin/qm-dev --n $(N)

# make kill-nine: 50 kills during a first sync, 30 during a triage replay, 10 during an outbox pass,
# on the sanitizer build (KILL_NINE="--kills 5" for a short run, "--seed S" repeats a run's draw).
KILL_NINE ?=
kill-nine: build-test
	@cd $(TEST_DIR) && TZ=UTC ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  /usr/bin/python3 ../bench/kill_nine.py --qm-dev bin/qm-dev $(KILL_NINE)

# make run: the program from the release build, on the user's display, its data in
# $$XDG_DATA_HOME/org.quillmarch.Quillmarch (ARGS="..." passes arguments, e.g. a mailto: link).
run: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TESTS=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target quillmarch
	@$(RELEASE_DIR)/bin/quillmarch $(ARGS)

clean:
	rm -rf $(TEST_DIR) $(RELEASE_DIR)
