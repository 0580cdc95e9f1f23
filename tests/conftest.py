"""Fixtures shared by the whole suite: a recording socket and the stand-in engine."""
import pytest

from helpers import RecordingSocket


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
