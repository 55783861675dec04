# Thin wrappers over the CMake presets; scripts/ does the work.
.PHONY: demo check setup build

# Every core unless the caller says otherwise (CMAKE_BUILD_PARALLEL_LEVEL=4 make ...): the
# build presets name no job count, so cmake --build takes it from here.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)

setup:
	bash scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default

# A simulated meter on a pseudo-terminal, polled through the real plug-in: only the three
# programs it runs are built.
demo: setup
	cmake --preset default
	cmake --build --preset default --target qlt507d-host qlt507d qlt507d-sim
	./build/default/controller/qlt507d-host --simulate --rounds 5 --store build/demo-history.db

# Every test: native, sanitizers, the mipsel build under qemu, the C++11 check, fuzzing.
check: setup
	bash scripts/check.sh
