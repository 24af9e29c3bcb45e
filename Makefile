# Top-level entry: drives CMake so that the README's commands are single commands.
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX   ?= /usr/local
DEMO_DIR ?= demo

.PHONY: all build check-tools test test-release-build test-release test-sanitize test-clang test-package demo bench install package clean

all: build

# The two programs and the sample tools; needs no test framework.
build:
	cmake -S . -B $(BUILD)/default -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLENTARO_TESTS=OFF -DGLENTARO_BENCH=OFF >/dev/null
	cmake --build $(BUILD)/default -j $(JOBS)

# Every test, twice: warnings as errors, then under AddressSanitizer and UndefinedBehaviorSanitizer;
# everything built once more with clang++ and warnings as errors; then the Debian package
# built and checked without installing it. The tools all of that needs are looked for first, and
# the missing ones named, before anything is built.
test: check-tools
	$(MAKE) --no-print-directory test-release test-sanitize test-clang test-package

check-tools:
	@tools/check_tools.sh

test-clang:
	CXX=clang++ cmake -S . -B $(BUILD)/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLENTARO_WERROR=ON >/dev/null
	cmake --build $(BUILD)/clang -j $(JOBS)

test-release-build:
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLENTARO_WERROR=ON >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

test-release: test-release-build
	cd $(BUILD)/release && ctest --output-on-failure -j $(JOBS) --timeout 300

test-sanitize:
	cmake -S . -B $(BUILD)/sanitize -DCMAKE_BUILD_TYPE=Debug -DGLENTARO_WERROR=ON -DGLENTARO_SANITIZE=ON -DGLENTARO_BENCH=OFF >/dev/null
	cmake --build $(BUILD)/sanitize -j $(JOBS)
	cd $(BUILD)/sanitize && ctest --output-on-failure -j $(JOBS) --timeout 300

# A sample installation in $(DEMO_DIR), one nightly run of glentaro in it, and what it changed:
# the run's block of GLENTARO.LOG, the users changed or deleted, and the report it posted.
demo: build
	rm -rf $(DEMO_DIR)
	$(BUILD)/default/tools/make_sample $(DEMO_DIR)
	cp $(DEMO_DIR)/USER.SL2 $(BUILD)/demo-USER.SL2.before
	cd $(DEMO_DIR) && $(CURDIR)/$(BUILD)/default/run/glentaro; rc=$$?; echo "glentaro ended with exit code $$rc"; test $$rc = 0
	@echo; echo "GLENTARO.LOG:"; tr -d '\r' < $(DEMO_DIR)/GLENTARO.LOG; echo
	$(BUILD)/default/tools/show_sample $(DEMO_DIR) $(BUILD)/demo-USER.SL2.before
	@echo; echo "Edit the rules in a terminal:  cd $(DEMO_DIR) && $(CURDIR)/$(BUILD)/default/editor/glentcfg"

# Every benchmark, or those named by BENCH: make bench BENCH=whole runs bench/whole_bench alone
# (the whole program against its floors; its head lists the sizes its environment can set).
BENCH ?= *
bench: test-release-build
	for b in $(BUILD)/release/bench/$(BENCH)_bench; do $$b; done

# Configured with the prefix, so that the systemd units start the installed glentaro; the programs
# are stripped, as in the Debian package.
install:
	cmake -S . -B $(BUILD)/install -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLENTARO_TESTS=OFF -DGLENTARO_BENCH=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(BUILD)/install -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)/install --prefix $(PREFIX) --strip

clean:
	rm -rf $(BUILD) $(DEMO_DIR)

# The Debian package, built in a tree of its own that needs only cmake, a compiler and dpkg-deb
# (no tests, no benchmarks), with the hardening flags Debian builds its own packages with.
PACKAGE_CXXFLAGS ?= -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
PACKAGE_LDFLAGS  ?= -Wl,-z,relro -Wl,-z,now

package:
	cmake -S . -B $(BUILD)/package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLENTARO_TESTS=OFF -DGLENTARO_BENCH=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$(PACKAGE_CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(PACKAGE_LDFLAGS)" >/dev/null
	cmake --build $(BUILD)/package -j $(JOBS)
	rm -f $(BUILD)/package/glentaro_*.deb
	cd $(BUILD)/package && cpack -G DEB >/dev/null
	ls $(abspath $(BUILD))/package/glentaro_*.deb

# The package's fields, files and permissions, its programs run from an unpacked copy in the build
# tree, and lintian. Installs nothing and removes nothing, as root or not.
test-package: package
	tools/check_package.sh $(BUILD)/package/glentaro_*.deb $(BUILD)/package/tools/make_sample
