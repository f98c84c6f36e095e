# One-command entry points. `make test` goes from a clean clone to a full test
# run: packages, configure, build, every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=
PREFIX ?= /usr/local
# Empty: `make install` installs stripped programs; keep: with their debug
# information; split: stripped, the debug information under
# PREFIX/lib/debug/.build-id as Debian's -dbgsym packages hold it.
DEBUG_INFO ?=

.PHONY: all deps configure build test test-asan test-tsan bench fuzz format clean install uninstall demo

all: build

deps:
	scripts/install-deps

configure:
	@scripts/timed configure cmake -S . -B $(BUILD_DIR) -G Ninja -DCORVANE_WERROR=ON $(CMAKE_FLAGS)

build: configure
	@scripts/timed build cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	@scripts/timed tests ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

test-asan: deps
	$(MAKE) BUILD_DIR=build-asan CMAKE_FLAGS="-DCORVANE_SANITIZE=address -DCORVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)" \
	  CTEST_FLAGS="-L 'unit|integration|blackbox' $(CTEST_FLAGS)" build-and-test

test-tsan: deps
	$(MAKE) BUILD_DIR=build-tsan CMAKE_FLAGS="-DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)" \
	  CTEST_FLAGS="-L 'unit|integration|blackbox' $(CTEST_FLAGS)" build-and-test

.PHONY: build-and-test
build-and-test: build
	@scripts/timed tests ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# Installs the programs, the systemd units, the sysusers.d and tmpfiles.d
# entries and the README under PREFIX, the logrotate entry in
# /etc/logrotate.d, staged below DESTDIR when it is set, and the list of those
# files in PREFIX/share/corvane/install_manifest.txt.
install: build
	$(if $(filter-out keep split,$(DEBUG_INFO)),$(error DEBUG_INFO is keep or split when set))
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" $(if $(filter keep,$(DEBUG_INFO)),,--strip)
	$(if $(filter split,$(DEBUG_INFO)),DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component debug)

# Removes what the installs at PREFIX (below DESTDIR) put there, as their
# installed list names it, the list included, then the directories that only
# they made and left empty; needs no build tree.
MANIFEST = $(DESTDIR)$(PREFIX)/share/corvane/install_manifest.txt
uninstall:
	@test -f "$(MANIFEST)" || { echo "uninstall: no $(MANIFEST): nothing installed at $(PREFIX)" >&2; exit 1; }
	dirs=$$(sed -n 's|^\(.*/lib/debug/\.build-id/[0-9a-f]*\)/.*|$(DESTDIR)\1|p' "$(MANIFEST)" | sort -u) && \
	sed 's|^|$(DESTDIR)|' "$(MANIFEST)" | xargs -d '\n' rm -f -- && \
	printf '%s\n' $$dirs "$(DESTDIR)$(PREFIX)/share/corvane" "$(DESTDIR)$(PREFIX)/share/doc/corvane" | \
	  xargs -d '\n' rmdir --ignore-fail-on-non-empty --

# The road of a cloud command end to end, in private namespaces (needs root).
demo: deps build
	BUILD_DIR=$(BUILD_DIR) scripts/demo

bench: build
	scripts/install-deps --bench
	BUILD_DIR=$(BUILD_DIR) bench/run
	$(BUILD_DIR)/bench/registry_bench
	$(BUILD_DIR)/bench/logger_bench
	bench/task_tool_timing.sh $(BUILD_DIR)
	$(BUILD_DIR)/bench/hv_bridge_bench
	$(BUILD_DIR)/bench/kx_adapter_bench
	$(BUILD_DIR)/bench/roundtrip_bench
	taskset -c 0,1 $(BUILD_DIR)/bench/roundtrip_bench
	$(BUILD_DIR)/bench/hostile_bench

fuzz: deps
	fuzz/run

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
