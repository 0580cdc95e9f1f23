"""Fixtures shared by the whole suite: a recording socket and the stand-in engine.

The numeric libraries run on one thread, and TensorFlow in Keras 2 mode: both are set here,
before any test module imports them (the library itself never sets them).
"""
import os

os.environ["OMP_NUM_THREADS"] = "1"
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import importlib.util  # noqa: E402

import pytest  # noqa: E402

from helpers import RecordingSocket  # noqa: E402


@pytest.fixture
def recording_socket():
    return RecordingSocket()


@pytest.fixture
def engine_factory():
    """Starts stand-in engines (welkor.engine.launch keywords) and stops them all afterwards."""
    from welkor.engine import launch

    started = []

    def start(**options):
        handle = launch(**options)
        started.append(handle)
        return handle

    yield start
    for handle in started:
        handle.stop()


@pytest.fixture
def engine(engine_factory):
    """A stand-in engine on a free port, dumping its scene after every frame."""
    return engine_factory()


@pytest.fixture
def ctx(engine):
    """A Context whose socket goes to the `engine` fixture's stand-in engine."""
    from welkor.context import Context

    c = Context()
    c.socket = engine.socket(timeout=5)
    yield c
    c.close()


def pytest_configure(config):
    # torch's thread count, when torch is there; importing it here costs about a second.
    if importlib.util.find_spec("torch") is not None:
        import torch

        torch.set_num_threads(1)
        torch.set_num_interop_threads(1)


@pytest.fixture(scope="session")
def tf():
    """TensorFlow with tf-keras, imported once for the whole run; skips without it."""
    return pytest.importorskip("tensorflow")


@pytest.fixture(scope="session")
def keras(tf):
    """tf-keras (Keras 2) as `keras`."""
    return pytest.importorskip("tf_keras")


@pytest.fixture(scope="session")
def torch():
    return pytest.importorskip("torch")
