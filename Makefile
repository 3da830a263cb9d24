# Set-up, build and tests. `make demo` and `make test` work on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
BUILD := build/py
STAMPS := .stamps
APT_PACKAGES := build-essential cmake ninja-build ccache libeigen3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
PIP_PACKAGES := pybind11==2.13.6 scikit-build-core==1.2.0 numpy pytest ninja
export PATH := $(if $(wildcard /usr/local/cuda/bin/nvcc),/usr/local/cuda/bin:,)$(PATH)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: deps build demo test test-teams cpp-test py-test bench bench-peers clean

$(STAMPS)/apt:
	@mkdir -p $(STAMPS)
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@touch $@

$(STAMPS)/venv: $(STAMPS)/apt
	@test -x $(PY) || python3 -m venv $(VENV)
	@$(PY) -m pip install -q --disable-pip-version-check $(PIP_PACKAGES)
	@touch $@

deps: $(STAMPS)/venv

# One CMake build serves both routes: the package installed into the venv and the C++ tests.
build: deps
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  --config-settings=build-dir=$(BUILD) \
	  --config-settings=cmake.define.ZV_BUILD_TESTS=ON \
	  --config-settings=cmake.define.ZV_BUILD_BENCH=ON .

demo: build
	@$(PY) examples/demo.py && $(PY) examples/vqe.py

cpp-test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

py-test: build
	@cd tests/python && ../../$(PY) -m pytest -q -p no:cacheprovider .

test: cpp-test py-test

# The tests that take teams of threads (ctest label `teams`, and their Python files), pinned to
# the processors TEAM_CPUS (a taskset list; unset: those this shell may use).
TEAM_PY_TESTS := test_fork_after_threads.py test_forked_random.py test_busy_machine_threads.py test_parallel_shots.py
TEAM_CPUS ?=
TEAM_PIN := $(if $(TEAM_CPUS),taskset -c $(TEAM_CPUS),)

test-teams: build
	@cd $(BUILD) && $(TEAM_PIN) ctest --output-on-failure -j 4 -L teams
	@cd tests/python && $(TEAM_PIN) ../../$(PY) -m pytest -q -p no:cacheprovider $(TEAM_PY_TESTS)

bench: build
	@$(PY) bench/run_benchmarks.py $(BUILD)

# Peer simulators for side-by-side timings only (never needed by the tests). A peer that
# fails to install is reported as "n/a" by the script. BENCH_PEERS_ARGS=--quick for a short run.
PEER_PACKAGES := qiskit qiskit-aer qulacs pennylane pennylane-lightning qsimcirq cirq-core
BENCH_PEERS_ARGS ?=

$(STAMPS)/peers: $(STAMPS)/venv
	@for p in $(PEER_PACKAGES); do \
	  $(PY) -m pip install -q --disable-pip-version-check $$p || echo "bench-peers: $$p not installed"; \
	done
	@touch $@

bench-peers: build $(STAMPS)/peers
	@$(PY) bench/bench_peers.py $(BENCH_PEERS_ARGS)

clean:
	rm -rf build $(STAMPS)
