"""Timing of the NumPy exchange against numpy.copy of the same array.

Copying a whole stack out of a matrix (stack_array) or into it
(set_stack_array) should cost about what numpy.copy of that stack costs: one
pass over the values, plus, for arrays handed out, the first touch of freshly
allocated pages. Each round times numpy.copy and the exchange members side by
side, so that both see the same machine state; the medians are compared.

    PYTHONPATH=build/<dir>/pkg python bench/numpy_bench.py [--zones 3000] [--tables 10] [--rounds 7]

The speed ratio printed is numpy.copy's time divided by the member's time:
1.0 means as fast as numpy.copy, 0.8 means 25 % slower.
"""

import argparse
import statistics
import time

import numpy as np

from tessera import _tessera


def timed(call):
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    del result  # freed before the next measurement allocates
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zones", type=int, default=3000)
    parser.add_argument("--tables", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    n, t = args.zones, args.tables
    stack = np.random.default_rng(1).random((t, n, n))
    matrix = _tessera._MatrixCore.create(n, [(f"T{i}", "D") for i in range(t)])
    matrix.set_stack_array(stack)  # the matrix's pages are touched from here on
    table = stack[0]
    fortran_table = np.asfortranarray(table)
    schema = [(f"T{i}", "D") for i in range(t)]

    cases = {
        "numpy.copy(stack)": lambda: np.copy(stack),
        "stack_array()": lambda: matrix.stack_array(),
        "set_stack_array(stack)": lambda: matrix.set_stack_array(stack),
        "numpy.copy(table)": lambda: np.copy(table),
        "table_array(1)": lambda: matrix.table_array(1),
        "set_table_array(1, table)": lambda: matrix.set_table_array(1, table),
        "set_table_array(1, fortran)": lambda: matrix.set_table_array(1, fortran_table),
    }
    times = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, call in cases.items():
            times[name].append(timed(call))
    # Writing is dominated by encoding; shown for scale, one run each.
    write_time = timed(lambda: _tessera._MatrixCore.to_bytes_from_stack(n, schema, stack))

    gb = stack.nbytes / 1e9
    print(f"stack: {t} tables x {n} zones = {gb:.2f} GB of float64; median of {args.rounds} rounds")
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, median in medians.items():
        reference = medians["numpy.copy(table)" if "table" in name and "stack" not in name else "numpy.copy(stack)"]
        print(f"  {name:30s} {median * 1e3:9.1f} ms   speed vs numpy.copy {reference / median:5.2f}")
    print(f"  {'to_bytes_from_stack (1 run)':30s} {write_time * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
