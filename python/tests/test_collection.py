"""What the suite's autouse fixture promises every test: a reference cycle a
test leaves behind is collected before the next test, on the main thread."""

import gc
import threading

import pytest

collected_on = []
left_behind = None
cycle_left = False


class Finalised:
    def __del__(self):
        collected_on.append(threading.get_ident())


def test_a_test_that_leaves_a_cycle_behind():
    global left_behind, cycle_left
    cycle = [Finalised()]
    cycle.append(cycle)
    left_behind = cycle
    gc.collect()  # the cycle, still held, moves to the oldest generation
    del cycle
    left_behind = None  # unreachable now, and only a full collection finds it
    assert collected_on == []
    cycle_left = True


def test_the_next_test_finds_it_collected_on_the_main_thread():
    if not cycle_left:
        pytest.skip("needs the test before it")
    assert collected_on == [threading.main_thread().ident]
