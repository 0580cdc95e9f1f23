"""The core's guide to writing a kind shows the model kind as it stands."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_guide_example_is_the_dial_kind():
    guide = (ROOT / "src/welkor/core/README.md").read_text()
    example = guide.split("```cpp\n", 1)[1].split("```", 1)[0]
    assert example == (ROOT / "src/welkor/render/dial.cpp").read_text()
