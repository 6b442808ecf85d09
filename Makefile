# Thin wrapper over CMake; the dependencies come from scripts/install-deps.
BUILD ?= build
JOBS ?= 2
FUZZ_SECONDS ?= 60
# Warnings fail the project's own builds (the tests, the sanitizers, the fuzzers, CI), not a
# user's build of the program with another compiler: `make run`, `install` and `package`.
WERROR ?= ON

.PHONY: build run test bench clean format sanitize test-asan test-tsan fuzz install package check-package

# Everything: the programs, the tests and the benchmarks.
build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMEKOROT_TESTS=ON -DMEKOROT_BENCHMARKS=ON -DMEKOROT_WERROR=$(WERROR)
	cmake --build $(BUILD) -j$(JOBS)

# Only what running needs, so a first run neither waits for the tests nor needs their tools.
run:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMEKOROT_TESTS=OFF -DMEKOROT_BENCHMARKS=OFF -DMEKOROT_WERROR=OFF
	cmake --build $(BUILD) -j$(JOBS) --target mekorot mekorot-import ui_page
	cd examples && ../$(BUILD)/mekorot

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The tests again under the sanitizers, each in a build of its own. A finding ends the program
# with a status no test expects.
SANITIZED = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEKOROT_BENCHMARKS=OFF -DMEKOROT_WERROR=$(WERROR)
export ASAN_OPTIONS = exitcode=86:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS = exitcode=87:print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS = exitcode=88:halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

sanitize: test-asan test-tsan

test-asan:
	cmake -S . -B $(BUILD)-asan $(SANITIZED) -DMEKOROT_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j$(JOBS)

# The tests whose code runs on several threads at once.
test-tsan:
	cmake -S . -B $(BUILD)-tsan $(SANITIZED) -DMEKOROT_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j$(JOBS) -L concurrency

fuzz:
	WERROR=$(WERROR) ./scripts/fuzz $(FUZZ_SECONDS)

# cmake --install; PREFIX as for any program (default /usr/local).
PREFIX ?= /usr/local
install:
	cmake -S . -B $(BUILD)-install -DCMAKE_BUILD_TYPE=Release -DMEKOROT_TESTS=OFF -DMEKOROT_BENCHMARKS=OFF -DMEKOROT_WERROR=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD)-install -j$(JOBS)
	cmake --install $(BUILD)-install --strip

# A .deb of the programs in $(BUILD)-package/, with its Debian dependencies declared.
# Built with Debian's hardening flags (stack protector, checked string calls, relocations made
# read-only at start), as lintian asks of a package.
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
package:
	eval "$$(dpkg-buildflags --export=sh)" && CXXFLAGS="$$CXXFLAGS $$CPPFLAGS" \
	  cmake -S . -B $(BUILD)-package -DCMAKE_BUILD_TYPE=Release -DMEKOROT_TESTS=OFF -DMEKOROT_BENCHMARKS=OFF -DMEKOROT_WERROR=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD)-package -j$(JOBS) --target package

# Builds the package, installs it with apt and fetches the page from the installed program.
check-package: package
	./scripts/check-package $(BUILD)-package

bench: build
	cd $(BUILD) && for b in bench/bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
