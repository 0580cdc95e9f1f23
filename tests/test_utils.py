"""welkor.utils: wait_until and remap."""
import threading
import time

import numpy as np
import pytest

from welkor.utils import remap, wait_until


def test_wait_until_looks_once_even_with_timeout_zero():
    calls = []
    assert wait_until(lambda: calls.append(1) or True, 0) is True
    assert calls == [1]
    calls.clear()
    assert wait_until(lambda: calls.append(1), 0) is False
    assert calls == [1]


def test_wait_until_times_out_and_sees_a_late_change():
    t = time.monotonic()
    assert wait_until(lambda: False, 0.2) is False
    assert 0.15 < time.monotonic() - t < 1
    flag = threading.Event()
    threading.Timer(0.1, flag.set).start()
    assert wait_until(flag.is_set, 5) is True


def test_wait_until_errors_pass_through():
    with pytest.raises(ZeroDivisionError):
        wait_until(lambda: 1 / 0, 1)
    with pytest.raises(TypeError):
        wait_until(lambda: True, "soon")


@pytest.mark.parametrize("kwargs", [{"timeout": float("nan")}, {"timeout": 1, "period": float("nan")}])
def test_wait_until_refuses_nan(kwargs):
    # a NaN limit would never be reached: the wait must not hang
    with pytest.raises(ValueError, match="NaN"):
        wait_until(lambda: False, **kwargs)


def test_remap_stretches_to_uint8():
    pic = np.array([[[-1.0], [1.0]], [[0.0], [np.nan]]])
    out = remap(pic)
    assert out.dtype == np.uint8 and out.shape == pic.shape
    assert out.ravel().tolist() == [0, 255, 128, 0]
    assert remap(np.full((2, 2, 3), 7.0)).max() == 0
    img = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    assert remap(img) is img


def test_remap_refuses_other_shapes():
    with pytest.raises(ValueError, match="height, width"):
        remap(np.zeros(3))
