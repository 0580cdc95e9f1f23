"""Test helpers shared by the suites of every scene-object kind."""
from .recording import Frame, RecordingSocket

__all__ = ["Frame", "RecordingSocket"]
