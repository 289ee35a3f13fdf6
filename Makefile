# make run      installs what building and running needs, builds only the service and runs it (ARGS="...")
# make test     installs what the tests need, builds the sanitizer builds, runs every test, checks the package
# make package  builds the Debian package into build/package/
# make bench    builds the release binary and the benchmarks and runs them
# make demo     runs the service against a private local broker and prints a real scrape
# make image    builds the OCI image (podman) into podman's storage and build/image/
.PHONY: deps deps-test deps-image service run package image test test-asan test-tsan fuzz test-package test-image \
  build bench demo format clean

JOBS ?= $(shell nproc)
ARGS ?=
SERVICE_DIR := build/service
PACKAGE_DIR := build/package
IMAGE_ARCHIVE := build/image/quenlor-exporter.oci.tar

deps:
	@scripts/install-deps.sh run

deps-test:
	@scripts/install-deps.sh test

deps-image:
	@scripts/install-deps.sh image

# The service alone (no tests, no benchmarks), with all of Debian's hardening flags; the package is
# made from this build. Release's -O3 comes after dpkg-buildflags' -O2 and wins.
BUILDFLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
service: deps
	@cmake --preset release -B $(SERVICE_DIR) -DQUENLOR_TESTS=OFF -DQUENLOR_BENCH=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$$($(BUILDFLAGS) CPPFLAGS) $$($(BUILDFLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)" >/dev/null
	@cmake --build $(SERVICE_DIR) -j $(JOBS)

run: service
	$(SERVICE_DIR)/src/quenlor-exporter $(ARGS)

package: service
	@rm -f $(PACKAGE_DIR)/*.deb
	@cpack --config $(SERVICE_DIR)/CPackConfig.cmake -B $(CURDIR)/$(PACKAGE_DIR) >$(SERVICE_DIR)/cpack.log 2>&1 \
	  || { cat $(SERVICE_DIR)/cpack.log; exit 1; }
	@ls $(PACKAGE_DIR)/*.deb

# The service on an empty base, from this machine's Debian packages; nothing is pulled.
image: deps-image service
	@scripts/build-image.sh $(SERVICE_DIR)/src/quenlor-exporter $(IMAGE_ARCHIVE)

test: deps-test test-asan test-tsan fuzz test-package test-image

# A suite that cannot run here exits 77 and fails the run; ALLOW_SKIP=1 lets such suites count as
# skipped instead (a machine without root or podman, say), and CI never sets it.
ALLOW_SKIP ?=
SKIP_FLAG := -DQUENLOR_ALLOW_SKIP=$(if $(ALLOW_SKIP),ON,OFF)

test-asan:
	@cmake --preset asan $(SKIP_FLAG) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

test-tsan:
	@cmake --preset tsan $(SKIP_FLAG) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

fuzz:
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz.sh build/fuzz

# lintian, the unpacked binary, the alert rules and their tests; then the package installed and run
# under a real systemd booted in a throw-away container.
test-package: package
	@scripts/check-package.sh $(PACKAGE_DIR)/*.deb
	@ALLOW_SKIP=$(ALLOW_SKIP) scripts/check-package-systemd.sh $(PACKAGE_DIR)/*.deb

# The image as `make image` makes it, in podman storages of its own, run with runc against a private
# broker. 77: podman cannot run on this machine, which the test has said: a failure unless ALLOW_SKIP.
test-image: deps-test service
	@scripts/build-image.sh --private-storage $(SERVICE_DIR)/src/quenlor-exporter build/image-test/image.oci.tar
	@/usr/bin/python3 tests/e2e/test_image.py --image build/image-test/image.oci.tar || \
	  { status=$$?; [ $$status -eq 77 ] && [ -n "$(ALLOW_SKIP)" ]; }

build: deps-test
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

bench: build
	@scripts/run-bench.sh build/release

demo: deps-test service
	@scripts/demo.sh $(SERVICE_DIR)/src/quenlor-exporter

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
