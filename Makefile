# Thin wrappers over the CMake presets; scripts/ does the work.
.PHONY: demo check setup build

setup:
	bash scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default

# A simulated meter on a pseudo-terminal, polled through the real plug-in.
demo: build
	./build/default/controller/qlt507d-host --simulate --rounds 5 --store build/demo-history.db

# Every test: native, sanitizers, the mipsel build under qemu, the C++11 check, fuzzing.
check: setup
	bash scripts/check.sh
