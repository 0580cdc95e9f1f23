"""welkor.explain.keras.keras_imgtools: load_image and show_image on pictures made here."""
import inspect
import os

import numpy as np
import pytest

Image = pytest.importorskip("PIL.Image")
plt = pytest.importorskip("matplotlib.pyplot")

from welkor.explain.keras import keras_imgtools  # noqa: E402
from welkor.explain.keras.keras_imgtools import load_image, show_image  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def picture(tmp_path, mode, size=(640, 480), name="pic.png"):
    rng = np.random.default_rng(1)
    w, h = size
    if mode == "L":
        im = Image.fromarray(rng.integers(0, 256, (h, w), dtype=np.uint8), "L")
    elif mode == "P":
        im = Image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8), "RGB").convert("P")
    else:
        im = Image.fromarray(rng.integers(0, 256, (h, w, len(mode)), dtype=np.uint8), mode)
    path = str(tmp_path / name)
    im.save(path)
    return path, im


def test_grayscale_picture_loads_as_three_equal_channels(tmp_path):
    path, im = picture(tmp_path, "L")
    arr = load_image(path)
    assert arr.shape == (480, 640, 3) and arr.dtype == np.uint8
    assert (arr[..., 0] == arr[..., 1]).all() and (arr[..., 1] == arr[..., 2]).all()
    np.testing.assert_array_equal(arr[..., 0], np.asarray(im))
    assert load_image(path, (224, 224)).shape == (224, 224, 3)
    assert load_image(path, size=(100, 50)).shape == (50, 100, 3)  # size is (width, height)


@pytest.mark.parametrize("mode", ["RGBA", "P", "RGB"])
def test_colour_pictures_load_as_rgb(tmp_path, mode):
    path, im = picture(tmp_path, mode, (32, 20))
    arr = load_image(path)
    assert arr.shape == (20, 32, 3) and arr.dtype == np.uint8
    np.testing.assert_array_equal(arr, np.asarray(im.convert("RGB")))


def test_load_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_image(str(tmp_path / "missing.png"))
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"not a picture")
    with pytest.raises(Image.UnidentifiedImageError):
        load_image(str(bad))


def test_grayscale_map_sums_absolute_channels(tmp_path):
    image = np.random.default_rng(2).standard_normal((12, 10, 3))
    before = len(plt.get_fignums())
    assert show_image(image, str(tmp_path), title="map") is None
    assert os.path.isfile(tmp_path / "map.png")
    assert len(plt.get_fignums()) == before + 1  # a new figure, left open
    shown = plt.gca().get_images()[-1]
    collapsed = np.abs(image).sum(axis=2)
    np.testing.assert_allclose(shown.get_array(), collapsed)
    assert shown.get_clim() == (pytest.approx(collapsed.min()), pytest.approx(np.percentile(collapsed, 99)))
    assert shown.get_cmap().name == "gray"
    assert not plt.gca().axison


def test_two_dimensional_image_keeps_its_signs_even_without_grayscale(tmp_path):
    image = np.linspace(-3, 5, 24).reshape(4, 6)
    show_image(image, str(tmp_path), False, title="flat")
    shown = plt.gca().get_images()[-1]
    np.testing.assert_allclose(shown.get_array(), image)
    assert shown.get_clim()[0] == pytest.approx(-3)


@pytest.mark.parametrize("grayscale, colour", [(True, False), (1, False), (1.0, False), (False, True),
                                               (2, True), ("yes", True)])
def test_grayscale_is_compared_with_true(tmp_path, grayscale, colour):
    image = np.linspace(-127.5, 127.5, 4 * 5 * 3).reshape(4, 5, 3)
    show_image(image, str(tmp_path), grayscale, title="g")
    shown = np.asarray(plt.gca().get_images()[-1].get_array())
    if colour:
        assert shown.shape == (4, 5, 3) and shown.dtype == np.uint8
        np.testing.assert_array_equal(shown, (image + 127.5).astype("uint8"))
        assert shown.min() == 0 and shown.max() == 255
    else:
        assert shown.shape == (4, 5)


def test_default_title_and_given_axes(tmp_path):
    plt.figure()
    before = len(plt.get_fignums())
    show_image(np.ones((3, 3)), str(tmp_path), ax="anything")
    assert len(plt.get_fignums()) == before  # no new figure: it draws into the current one
    assert os.listdir(tmp_path) == [".png"]


def test_show_errors_pass_through(tmp_path):
    with pytest.raises(AttributeError):
        show_image([[1, 2], [3, 4]], str(tmp_path))
    with pytest.raises(TypeError):
        show_image(np.ones((3, 3)), tmp_path)  # a path object is not a string
    with pytest.raises(FileNotFoundError):
        show_image(np.ones((3, 3)), str(tmp_path / "nowhere"), title="x")


def test_signatures():
    assert str(inspect.signature(load_image)) == "(file_path, size=None)"
    assert str(inspect.signature(show_image)) == "(image, result_dir, grayscale=True, ax=None, title='')"
    assert keras_imgtools.np is np
