"""Measuring memory for the leak and resource tests: the growth of traced
Python memory, of the C heap, of live objects by type and of reference counts
while a call is repeated, and whether the process runs under AddressSanitizer,
where heap, resident-size and address-space figures mean something else."""

import ctypes
import gc
import os
import sys
import tracemalloc

import pytest

# The sanitizer run preloads ASan's runtime into an uninstrumented interpreter.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# For tests whose figures ASan changes: its quarantine holds freed memory back,
# its shadow memory is resident, it reserves terabytes of address space, and
# with Python allocating through malloc (as the sanitizer run has it) traced
# memory grows on error paths even with an uninstrumented module.
not_under_asan = pytest.mark.skipif(UNDER_ASAN, reason="memory figures differ under AddressSanitizer")


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost"
        )
    ]


def heap_in_use():
    """Bytes the C heap has handed out (small blocks and mmap'd blocks), or
    None when the C library cannot tell."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError, TypeError):  # TypeError: no CDLL(None) on Windows
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def os_threads():
    """Threads of this process as the system counts them (the core's crews
    are not Python threads)."""
    import psutil

    return psutil.Process().num_threads()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def live_objects_by_type():
    counts = {}
    for obj in gc.get_objects():
        counts[type(obj)] = counts.get(type(obj), 0) + 1
    return counts


def growth(run, rounds, keep, attempts=3):
    """Runs `run` in a warm-up phase and then twice `rounds` times; returns the
    growth over the last phase of traced Python memory (every leaked object
    shows there), of the C heap (None where it cannot be measured), the types
    whose live objects grew by more than 5, and whether the reference counts
    of the objects in `keep` stayed the same. The first traced phase absorbs
    one-off growth, such as a cache or a free list filling up. Threads left
    running by other tests allocate too, so the measurement is repeated and
    the smallest growth counts: a real leak grows in every attempt."""
    for _ in range(20):
        run()
    best = None
    for _ in range(attempts):
        tracemalloc.start()
        try:
            for _ in range(rounds):
                run()
            gc.collect()
            refs = [sys.getrefcount(k) for k in keep]
            objects = live_objects_by_type()
            heap = heap_in_use()
            traced, _ = tracemalloc.get_traced_memory()
            for _ in range(rounds):
                run()
            gc.collect()
            traced_after, _ = tracemalloc.get_traced_memory()
            heap_after = heap_in_use()
        finally:
            tracemalloc.stop()
        grown = {}
        for kind, count in live_objects_by_type().items():
            if count - objects.get(kind, 0) > 5:
                grown[kind.__name__] = count - objects.get(kind, 0)
        found = {
            "traced": traced_after - traced,
            "heap": None if heap is None else heap_after - heap,
            "objects": grown,
            "refs": [sys.getrefcount(k) for k in keep] == refs,
        }
        if best is None:
            best = found
        else:
            best = {
                "traced": min(best["traced"], found["traced"]),
                "heap": None if found["heap"] is None else min(best["heap"], found["heap"]),
                "objects": best["objects"] if len(best["objects"]) <= len(found["objects"]) else found["objects"],
                "refs": best["refs"] and found["refs"],
            }
    return best
