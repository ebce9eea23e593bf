# make run   - set up, build, and start Harlume (SHARE=/some/folder shares that folder)
# make test  - set up, build, and run every test
BUILD     ?= build
ASAN      ?= build-asan
TSAN      ?= build-tsan
CLANG     ?= build-clang
GENERATOR := -G Ninja
ARGS      ?=

.PHONY: all setup setup-test build build-all run test test-asan test-tsan clang-check bench fuzz format format-check clean \
        install uninstall deb

all: build

# What `make run` needs, and what `make test` adds to it.
setup:
	@scripts/bootstrap.sh build
setup-test:
	@scripts/bootstrap.sh build test

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release

# The program and its window module only.
build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) --target app

# Everything, tests included. Configured again so that a tree first set up by `make run`
# finds the test libraries that setup-test has just installed.
build-all: setup-test $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) > /dev/null
	cmake --build $(BUILD)

run: build
	./$(BUILD)/harlume $(if $(SHARE),-root "$(SHARE)") $(ARGS)

# The format and lint checks first: they need no compiler, and a finding fails before the long build.
test: format-check build-all
	$(MAKE) --no-print-directory clang-check
	ctest --test-dir $(BUILD) --output-on-failure -j4 --timeout 300
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan

# The program built again with clang, warnings as errors, so that its thread-safety analysis checks
# every member a mutex guards. Nothing is run from this tree.
$(CLANG)/build.ninja: CMakeLists.txt
	cmake -S . -B $(CLANG) $(GENERATOR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DHARLUME_WINDOW=none -DHARLUME_WERROR=ON

# Then clang-tidy (.clang-tidy) over the C++ of src/ with that tree's compile commands, two files
# at a time. The sources it generates stay out, and so does the window module, which it does not
# build; -fno-caret-diagnostics drops the compiler's count of the warnings clang-tidy filtered out.
# Any finding fails the check.

clang-check: setup-test $(CLANG)/build.ninja
	cmake --build $(CLANG) --target harlume
	git ls-files -z 'src/*.cpp' ':!:src/main/window_*.cpp' | xargs -0 -n 1 -P 2 \
	  clang-tidy -p $(CLANG) --quiet --extra-arg=-fno-caret-diagnostics --warnings-as-errors='*'

# The unit and HTTP tests again, with the program and the tests built under AddressSanitizer and
# UndefinedBehaviorSanitizer. No window toolkit there, so the browser and window tests run only above.
$(ASAN)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARLUME_SANITIZE=ON -DHARLUME_WINDOW=none

test-asan: setup-test $(ASAN)/build.ninja
	cmake --build $(ASAN)
	ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j4 --timeout 600 -E '^(browser_tests|Window)'

# The unit and HTTP tests once more under ThreadSanitizer, which sees the data races that the
# clang tree's annotations cannot: every request runs on a thread of its own. The flood test stays
# out: it wants answers within a second while 250 threads run, which measures the sanitizer.
$(TSAN)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TSAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARLUME_TSAN=ON -DHARLUME_WINDOW=none

test-tsan: setup-test $(TSAN)/build.ninja
	cmake --build $(TSAN)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN) --output-on-failure -j4 --timeout 600 -E '^(browser_tests|Window|PeerFlood)'

bench: build
	@scripts/bootstrap.sh test bench
	bench/run.sh $(BUILD)/harlume

fuzz: setup
	@scripts/bootstrap.sh fuzz
	scripts/fuzz.sh

# The C++ for clang-format; the page, its stylesheet and the JavaScript of the tests and the bench
# for Prettier and ESLint (from npm, see package.json); the shell scripts for ShellCheck.
CXX_SOURCES = $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
WEB_SOURCES = web tests/browser tests/protocol tests/page scripts/*.mjs bench/*.mjs bench/node/*.js eslint.config.mjs prettier.config.mjs
# Every tracked shell script: the *.sh files, and any other file whose first line starts a shell
# (.ci/run). Reading that line with getline passes over a file deleted from the working tree.
SHELL_SOURCES = $$(git ls-files | awk '/\.sh$$/ { print; next } \
  (getline line < $$0) > 0 && line ~ /^\#!.*[\/ ](ba|da|k)?sh([ \t]|$$)/ { print } { close($$0) }')
NODE_BIN = node_modules/.bin

# Prettier formats everything, then ESLint fixes what it can and names the rest.
format: setup-test
	clang-format -i $(CXX_SOURCES)
	$(NODE_BIN)/prettier --write --log-level warn $(WEB_SOURCES)
	$(NODE_BIN)/eslint --fix $(WEB_SOURCES)

format-check: setup-test
	clang-format --dry-run --Werror $(CXX_SOURCES)
	$(NODE_BIN)/prettier --check --log-level warn $(WEB_SOURCES)
	$(NODE_BIN)/eslint --max-warnings 0 $(WEB_SOURCES)
	shellcheck --external-sources $(SHELL_SOURCES)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(CLANG) build-fuzz

# The program, its window module, the desktop entry, the icon and the AppStream metadata, under
# $(DESTDIR)$(PREFIX); `make uninstall` with the same PREFIX and DESTDIR removes them again.
PREFIX ?= /usr/local

install: $(BUILD)/build.ninja
	cmake --build $(BUILD) --target app
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

uninstall: $(BUILD)/build.ninja
	DESTDIR="$(DESTDIR)" cmake -DCMAKE_INSTALL_PREFIX="$(PREFIX)" -P $(BUILD)/uninstall.cmake

# Debian packages in $(BUILD)/packages: harlume (the program, no GUI library) and harlume-desktop
# (the window and the desktop entry).
deb: setup $(BUILD)/build.ninja
	@scripts/bootstrap.sh deb
	cmake --build $(BUILD) --target app
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/packages
