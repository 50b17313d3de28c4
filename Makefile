# make demo   installs the few packages the tool needs, builds the tool and its module alone (in
#             build-demo), and runs the main job on the bundled sample
# make check  installs what is missing, checks formatting, builds normally and with ASan + UBSan
#             (warnings as errors), runs every test and each fuzz target briefly, builds the
#             Release configuration with hardening flags, and checks the Debian packages and
#             the Windows zip
# make windows-zip  the module for 32-bit and 64-bit Windows hosts, with headers, .def files
#             and a README, in $(WINDOWS_BUILD)/mirl-windows-VERSION.zip
# make bench  builds, makes the benchmark corpus, decodes it with our module and with libtiff, and
#             encodes it at the default and the best level against libtiff's G4 encoder
# make serve-bench  mirl serve against IIPImage behind lighttpd on loopback: 20,000 tile requests
#             over 64 connections across 50 pages, cold and warm cache, peak memory
# make fuzz   builds the libFuzzer targets and runs each for FUZZ_SECONDS (check runs 30 s),
#             FUZZ_JOBS of them at once (default 1: one after the other)
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
DEMO_BUILD ?= build-demo
TSAN_BUILD ?= build-tsan
# make check (and so CI) turns warnings into errors; a plain make build does not.
WERROR ?= OFF
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
FUZZ_BUILD ?= build-fuzzers
WINDOWS_BUILD ?= build-windows
FUZZ_JOBS ?= 1
FUZZ_SECONDS ?= 300
# The core the encoder figures of make bench run on, one core for all encoders of a page.
BENCH_CPU ?= 1

.PHONY: all deps deps-demo build build-demo build-asan build-release deb deb-contents deb-check \
  windows-zip windows-zip-contents build-tsan test-tsan build-fuzz check test test-asan fuzz \
  fuzz-smoke demo bench format format-check include-check tidy clean

all: build

deps:
	@scripts/install-deps

deps-demo:
	@scripts/install-deps --demo

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRL_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DMIRL_SANITIZE=ON -DMIRL_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) $(CTEST_FLAGS)

# The sanitizer build's tests replay the seed corpora and saved findings; fuzz-smoke then
# runs every target briefly.
check: WERROR = ON
check: format-check include-check test test-asan test-tsan deb-contents windows-zip-contents \
  fuzz-smoke

# The Release configuration with Debian's hardening flags, installed under /usr: what the
# Debian packages are made from. make check builds it with -Werror (everything, tests too, so
# that warnings only optimised builds see cannot come back) and checks the packages.
build-release: deps
	scripts/configure-hardened $(RELEASE_BUILD) Release -DMIRL_WERROR=$(WERROR) \
	  -DCMAKE_INSTALL_PREFIX=/usr -DMIRL_DEBIAN=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Debian packages in $(RELEASE_BUILD)/packages: mirl, libmirl0, libmirl-dev.
deb: build-release
	rm -rf $(RELEASE_BUILD)/packages
	cd $(RELEASE_BUILD) && cpack -G DEB > cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls $(RELEASE_BUILD)/packages/*.deb

# Their contents and control fields, and lintian (no error allowed).
deb-contents: deb
	tests/packaging/deb_contents_test.sh $(RELEASE_BUILD)/packages examples/sample.mirl

# The Windows module, 32-bit and 64-bit, cross-built and zipped for legacy hosts.
windows-zip: deps
	scripts/windows-zip $(WINDOWS_BUILD) $(WERROR)

# The zip's files, the DLLs' architectures and exports, and its headers compiled on their own.
windows-zip-contents: windows-zip
	tests/packaging/windows_zip_test.sh $(WINDOWS_BUILD)

# Installs the packages on this machine (root), checks that they work, removes them and
# checks that nothing of theirs is left. Changes the running system: not part of make check.
deb-check: deb
	tests/packaging/deb_install_test.sh $(RELEASE_BUILD)/packages examples/sample.mirl

# ThreadSanitizer: only what runs on several threads at once, the module's parallel loads,
# a mirl convert batch on eight workers and mirl serve under its tests.
build-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMIRL_TSAN=ON -DMIRL_WERROR=$(WERROR) -DMIRL_BUILD_BENCHMARKS=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target load_images_test mirl mirl_filter

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 $(TSAN_BUILD)/bin/load_images_test \
	  --gtest_filter='LoadImages.LoadsOnSeveralThreadsAtOnceMatchOneAtATime'
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 tests/cli/threaded_batch_test.sh \
	  $(TSAN_BUILD)/bin/mirl $(TSAN_BUILD)/lib/mirlfilter.so examples/sample.mirl
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 MIRL_TOOL=$(TSAN_BUILD)/bin/mirl MIRL_SOURCE_DIR=. \
	  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/serve/test_serve.py

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMIRL_FUZZ=ON -DMIRL_BUILD_TESTS=OFF -DMIRL_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target info_fuzzer load_fuzzer round_trip_fuzzer \
	  model_fuzzer

fuzz: build-fuzz
	FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: build-fuzz
	scripts/run-fuzzers $(FUZZ_BUILD) 30

# The tool and its module only, in a tree of their own: no tests, benchmarks or fuzz targets,
# so that the packages of `install-deps --demo` build it, and make check's trees stay as they
# are (neither invalidates the other).
build-demo: deps-demo
	cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRL_BUILD_TESTS=OFF \
	  -DMIRL_BUILD_BENCHMARKS=OFF
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target mirl

demo: build-demo
	@scripts/demo $(DEMO_BUILD)

# Decode throughput against libtiff's G4 decoder on the corpus (made on first use), file sizes,
# where the decode's time goes (entropy layer, line reconstruction), and what the check of a
# file's end costs against a trusting decode.
bench: build
	scripts/make-corpus $(BUILD) || echo "bench: no corpus, only the generated page runs"
	$(BUILD)/bin/mirl-decode-bench $(BUILD)/corpus --benchmark_repetitions=3 \
	  --benchmark_min_time=0.1 --benchmark_display_aggregates_only=true --benchmark_color=false
	@if [ -f $(BUILD)/corpus/pages.tsv ]; then $(BUILD)/bin/mirl-decode-split $(BUILD)/corpus; fi
	@if [ -f $(BUILD)/corpus/pages.tsv ]; then \
	  taskset -c $(BENCH_CPU) $(BUILD)/bin/mirl-encode-figures --corpus $(BUILD)/corpus; fi
	$(BUILD)/bin/mirl-damage-bench --benchmark_min_time=0.2 --benchmark_color=false

# mirl serve and IIPImage side by side (scripts/serve-figures; not part of make check).
.PHONY: serve-bench
serve-bench: build
	scripts/serve-figures $(BUILD)

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

# Fails, naming the lines, when a source includes a folder later on the road of the data.
include-check:
	scripts/check-includes

# Fails, naming the files, when any source is not as clang-format writes it (make format mends).
format-check: deps
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

tidy: build
	git ls-files 'host/*.cpp' 'filter/*.cpp' 'entropy/*.cpp' 'linecode/*.cpp' 'encoder/*.cpp' \
	  'convert/*.cpp' 'serve/*.cpp' 'tools/*.cpp' | xargs -P $(JOBS) -n 4 clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) \
	  $(DEMO_BUILD)
