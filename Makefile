.PHONY: setup test test-full demo cpp-test asan tsan python-test python-asan bench

setup:
	bash scripts/setup.sh

test:
	bash scripts/test.sh

# Everything CI runs: sanitizers, fuzzing, TSan.
test-full:
	bash scripts/test.sh --full

demo:
	bash scripts/demo.sh

cpp-test:
	bash scripts/cpp_tests.sh build/cpp-release Release OFF

# Core tests under AddressSanitizer and UBSan.
asan:
	bash scripts/cpp_tests.sh build/cpp-asan Debug ON

# Core tests under ThreadSanitizer.
tsan:
	bash scripts/cpp_tsan.sh

python-test:
	.venv/bin/python -m pytest -q tests/python

# Python tests against an extension built with AddressSanitizer and UBSan.
python-asan:
	bash scripts/python_asan.sh

bench:
	.venv/bin/python -m pip install -q faiss-cpu
	.venv/bin/python bench/bench_functions.py
