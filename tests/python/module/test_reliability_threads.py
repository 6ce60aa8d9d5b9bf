"""Threads sharing matrices: for a few seconds, writer threads replace whole
tables with their own patterns while reader threads take bytes, arrays, rows,
cells and totals, write files and read them back. Nothing may crash, an access
conflict may only raise the two documented RuntimeErrors (and each side only
its own), and every snapshot must show each table as one writer's complete
pattern: a change is never seen half done."""

import threading
import time

import numpy as np

from tessera._tessera import _MatrixCore

DURATION = 2.0  # seconds of contention
ZONES = 200
TABLES = [("D", "D"), ("F", "2"), ("S", "S")]  # the patterns are exact in all three
WRITERS = 3
BASE = (np.arange(ZONES * ZONES).reshape(ZONES, ZONES) % 97) * 0.25


def pattern(writer, table):
    """Writer `writer`'s values for table `table` (1-based); writer 0 is the start."""
    return BASE + 1000.0 * writer + table


def whose(values, table):
    """The writer whose complete pattern `values` is, or None."""
    writer = int(round((values.flat[0] - table) / 1000.0))
    if 0 <= writer <= WRITERS and np.array_equal(values, pattern(writer, table)):
        return writer
    return None


class SlowIndex:
    """A table selector that gives the interpreter lock away while it is
    converted, that is while its caller holds access to the matrix."""

    def __init__(self, table):
        self.table = table

    def __index__(self):
        time.sleep(0.0002)
        return self.table


class Worker(threading.Thread):
    def __init__(self, role, step, stop):
        super().__init__(name=role)
        self.role, self.step, self.stop = role, step, stop
        self.refused, self.done, self.failures = {}, 0, []

    def run(self):
        rng = np.random.default_rng(sum(map(ord, self.name)))
        while not self.stop.is_set():
            try:
                self.step(rng)
                self.done += 1
            except RuntimeError as exc:
                self.refused[str(exc)] = self.refused.get(str(exc), 0) + 1
                # Back off a little, so that no thread starves the others by
                # retrying at full speed.
                time.sleep(0.0002 * rng.random())
            except BaseException as exc:  # noqa: BLE001 - recorded and reported below
                self.failures.append(repr(exc))
                return


def test_threads_reading_and_writing_shared_matrices(tmp_path):
    core = _MatrixCore.create(ZONES, TABLES)
    for t in range(1, len(TABLES) + 1):
        core.set_table_array(t, pattern(0, t))
    totals = {}
    for w in range(WRITERS + 1):
        probe = _MatrixCore.create(ZONES, TABLES)
        for t in range(1, len(TABLES) + 1):
            probe.set_table_array(t, pattern(w, t))
            totals[probe.table_total(t)] = t
    inconsistent = []

    def check_stack(stack, what):
        for t in range(1, len(TABLES) + 1):
            if whose(stack[t - 1], t) is None:
                inconsistent.append((what, t))

    def writer(number):
        def step(rng):
            t = int(rng.integers(1, len(TABLES) + 1))
            selector = SlowIndex(t) if rng.random() < 0.3 else t
            core.set_table_array(selector, pattern(number, t))
            time.sleep(0.001)

        return step

    def snapshot_bytes(rng):
        image = core.to_bytes()
        copy = _MatrixCore.from_bytes(image)
        check_stack(copy.stack_array(), "to_bytes")
        if copy.to_bytes() != image:
            inconsistent.append(("bytes round trip",))

    def snapshot_file(rng):
        path = tmp_path / f"snap{threading.get_ident()}.mat"
        core.write(path)
        check_stack(_MatrixCore.open(path).stack_array(), "write")

    def small_reads(rng):
        t = int(rng.integers(1, len(TABLES) + 1))
        o = int(rng.integers(1, ZONES + 1))
        check_stack(core.stack_array(), "stack_array")
        if whose(core.table_array(SlowIndex(t)), t) is None:
            inconsistent.append(("table_array", t))
        row = np.array(core.row(t, o))
        if not any(np.array_equal(row, pattern(w, t)[o - 1]) for w in range(WRITERS + 1)):
            inconsistent.append(("row", t, o))
        if (core.get(t, o, o) - BASE[o - 1, o - 1] - t) % 1000.0 != 0.0:
            inconsistent.append(("get", t, o))
        if totals.get(core.table_total(t)) != t:
            inconsistent.append(("table_total", t))

    stop = threading.Event()
    writers = [Worker(f"writer{w}", writer(w), stop) for w in range(1, WRITERS + 1)]
    readers = [
        Worker("bytes", snapshot_bytes, stop),
        Worker("file", snapshot_file, stop),
        Worker("small1", small_reads, stop),
        Worker("small2", small_reads, stop),
    ]
    for worker in writers + readers:
        worker.start()
    time.sleep(DURATION)
    stop.set()
    for worker in writers + readers:
        worker.join(timeout=30)
        assert not worker.is_alive(), worker.name

    report = {w.name: (w.done, w.refused) for w in writers + readers}
    print(f"\noperations done and refused in {DURATION} s: {report}")
    assert [f for w in writers + readers for f in w.failures] == []
    assert inconsistent == []
    # A change is refused while anything reads; a read while a change runs.
    assert {m for w in writers for m in w.refused} == {"Already borrowed"}
    assert {m for w in readers for m in w.refused} == {"Already mutably borrowed"}
    assert all(w.done > 0 for w in writers + readers), report
    # All access was given back: the matrix is idle and whole.
    for t in range(1, len(TABLES) + 1):
        core.set_table_array(t, pattern(0, t))
    check_stack(_MatrixCore.from_bytes(core.to_bytes()).stack_array(), "after")
    assert inconsistent == []


def test_threads_using_the_static_entry_points_at_once(tmp_path):
    # Reading and writing without a shared matrix: each thread's results must
    # be exactly what the same calls give on their own.
    cases = []
    for i in range(4):
        stack = np.random.default_rng(i).random((2, 120, 120)).round(3)
        tables = [("A", "3"), (f"B{i}", "D")]
        image = _MatrixCore.to_bytes_from_stack(120, tables, stack, f"banner {i}")
        cases.append((tables, stack, image, tmp_path / f"in{i}.mat", tmp_path / f"out{i}.mat"))
        cases[-1][3].write_bytes(image)
    failures, rounds = [], [0] * len(cases)
    stop = threading.Event()

    def work(i):
        tables, stack, image, source, target = cases[i]
        try:
            while not stop.is_set():
                assert _MatrixCore.to_bytes_from_stack(120, tables, stack, f"banner {i}") == image
                _MatrixCore.write_from_stack(target, 120, tables, stack, f"banner {i}")
                assert target.read_bytes() == image
                assert _MatrixCore.open(source).to_bytes() == image
                written = _MatrixCore.open(target).stack_array()
                assert written.tobytes() == _MatrixCore.from_bytes(image).stack_array().tobytes()
                part = _MatrixCore.open_tables(source, [f"B{i}"])
                assert part.table_array(1).tobytes() == stack[1].tobytes()
                assert _MatrixCore.read_header(image).banner == f"banner {i}"
                rounds[i] += 1
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append((i, repr(exc)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(cases))]
    for thread in threads:
        thread.start()
    time.sleep(DURATION / 2)
    stop.set()
    for thread in threads:
        thread.join(timeout=30)
    assert failures == [] and min(rounds) > 0, (failures, rounds)
