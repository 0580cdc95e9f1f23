"""welkor.explain.keras.algorithms.tf_lime: Lime.transform_img_fn and Lime.lime_picture.

Most runs use a numpy stand-in for the model's predict (cheap, deterministic); one slow test
runs a tiny tf-keras model on a loaded picture.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("lime")
pytest.importorskip("skimage")
PIL_Image = pytest.importorskip("PIL.Image")

from welkor.explain.keras.algorithms import tf_lime  # noqa: E402
from welkor.explain.keras.algorithms.tf_lime import Lime  # noqa: E402


@pytest.fixture(autouse=True)
def keras_loaded(tf):
    """transform_img_fn converts through Keras: TensorFlow is loaded once for the run."""


class Scores:
    """predict: three class scores from the mean colour of each image; records batch shapes."""

    def __init__(self):
        self.shapes = []

    def predict(self, batch):
        self.shapes.append(batch.shape)
        m = batch.mean(axis=(1, 2))
        return np.stack([m[:, 0], m[:, 1] * 2, m[:, 2] * 0.5], axis=1)


def blocks(h, w, dtype=np.uint8):
    a = np.zeros((h, w, 3), dtype)
    a[: h // 2, : w // 2] = (200, 30, 30)
    a[: h // 2, w // 2:] = (30, 200, 30)
    a[h // 2:, : w // 2] = (30, 30, 200)
    a[h // 2:, w // 2:] = (220, 220, 40)
    return a


def grid(h, w):
    """Twelve blocks of random colours: a dozen segments."""
    colours = np.random.default_rng(0).integers(0, 256, (3, 4, 3))
    return np.kron(colours, np.ones((h // 3, w // 4, 1))).astype(np.uint8)


def write(path, mode, size=(50, 40)):
    PIL_Image.fromarray(blocks(size[1], size[0])).convert(mode).save(path)
    return str(path)


def explain(img, model=None, result_dir="unused", visualize=False):
    np.random.seed(0)
    return Lime().lime_picture(img, model or Scores(), result_dir, visualize)


# --- transform_img_fn ------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["L", "P", "RGBA", "RGB"])
def test_a_path_gives_a_224_rgb_picture_in_0_1(mode, tmp_path):
    path = write(tmp_path / "p.png", mode, size=(70, 30))
    out = Lime().transform_img_fn([path])
    assert out.shape == (1, 224, 224, 3) and out.dtype == np.float64
    assert 0.0 <= out.min() and out.max() <= 1.0 and out.max() > 0.5


def test_items_stack_in_order_and_arrays_keep_their_size(tmp_path):
    a = write(tmp_path / "a.png", "RGB")
    batch = blocks(224, 224)[None]
    out = Lime().transform_img_fn([a, batch])
    assert out.shape == (2, 224, 224, 3)
    # Keras' float32 conversion, divided by 255, then widened
    np.testing.assert_array_equal(out[1], (batch[0].astype(np.float32) / 255.0).astype(np.float64))
    small = blocks(100, 150)[None]
    assert Lime().transform_img_fn(iter([small])).shape == (1, 100, 150, 3)


def test_a_two_dimensional_image_gains_a_channel_axis():
    gray = np.full((1, 8, 6), 51, np.uint8)
    out = Lime().transform_img_fn([gray])
    assert out.shape == (1, 8, 6, 1)
    np.testing.assert_allclose(out, 0.2)


def test_an_image_without_its_batch_axis_gives_its_first_row():
    out = Lime().transform_img_fn([blocks(5, 6)])
    assert out.shape == (1, 6, 3, 1)


@pytest.mark.parametrize("items, error", [([], ValueError), ([object()], TypeError)])
def test_bad_lists_fail_with_numpy_or_python_errors(items, error):
    with pytest.raises(error):
        Lime().transform_img_fn(items)


def test_a_missing_picture_file_fails_in_pillow(tmp_path):
    with pytest.raises(FileNotFoundError):
        Lime().transform_img_fn([str(tmp_path / "none.png")])


# --- lime_picture ----------------------------------------------------------------------------------

def test_a_uint8_batch_is_explained_at_its_own_size():
    batch = grid(48, 64)[None]
    model = Scores()
    temp, mask = explain(batch, model)
    assert temp.shape == (48, 64, 3) and temp.dtype == np.float64
    assert mask.shape == (48, 64) and np.issubdtype(mask.dtype, np.integer)
    assert set(np.unique(mask)) <= {-1, 0, 1} and mask.any()
    # outside the (at most ten) marked segments the picture is the batch's image / 255
    assert (mask == 0).any()
    np.testing.assert_allclose(temp[mask == 0], batch[0][mask == 0] / 255.0, rtol=1e-6)
    assert 0.0 <= temp.min() and temp.max() <= 1.0
    # 1000 samples in the library's batches, 64-bit floats on the 0..1 scale
    assert sum(s[0] for s in model.shapes) == 1000 and all(s[1:] == (48, 64, 3) for s in model.shapes)


def test_visualize_writes_the_picture_and_returns_the_same_pair(tmp_path):
    import matplotlib.pyplot as plt

    plt.close("all")
    batch = blocks(30, 40)[None]
    quiet = explain(batch, result_dir=str(tmp_path))
    assert list(tmp_path.iterdir()) == [] and plt.get_fignums() == []
    try:
        shown = explain(batch, result_dir=str(tmp_path) + "/", visualize=1)
        assert [p.name for p in tmp_path.iterdir()] == ["Lime_Picture.png"]
        assert plt.gca().axison is False and len(plt.gca().images) == 1
    finally:
        plt.close("all")
    for a, b in zip(quiet, shown):
        np.testing.assert_array_equal(a, b)
    with PIL_Image.open(tmp_path / "Lime_Picture.png") as f:
        assert f.format == "PNG"


@pytest.mark.parametrize("result_dir, error", [(None, TypeError), ("/nonexistent-dir/x", FileNotFoundError)])
def test_a_bad_result_directory_fails_only_when_visualizing(result_dir, error):
    import matplotlib.pyplot as plt

    batch = blocks(20, 20)[None]
    explain(batch, result_dir=result_dir)
    try:
        with pytest.raises(error):
            explain(batch, result_dir=result_dir, visualize=True)
    finally:
        plt.close("all")


def test_the_explainer_gets_the_fixed_settings(monkeypatch):
    seen = {}

    class Explanation:
        top_labels = [4, 1, 0]

        def get_image_and_mask(self, *args, **kw):
            seen["mask"] = (args, kw)
            return "temp", "mask"

    class Explainer:
        def __init__(self, *args, **kw):
            seen["made"] = (args, kw)

        def explain_instance(self, image, fn, **kw):
            seen["explain"] = (image.shape, fn, kw)
            return Explanation()

    class FakeLime:
        LimeImageExplainer = Explainer

    monkeypatch.setattr(tf_lime, "lime_image", FakeLime)
    model = Scores()
    assert Lime().lime_picture(blocks(10, 12)[None], model, "x") == ("temp", "mask")
    assert seen["made"] == ((), {})
    shape, fn, kw = seen["explain"]
    assert shape == (10, 12, 3)
    # lime takes the rows for probabilities: scores (logits) are soft-maxed, probabilities kept
    batch = np.random.default_rng(0).random((4, 10, 12, 3))
    scores = model.predict(batch)
    probabilities = np.exp(scores) / np.exp(scores).sum(axis=1, keepdims=True)
    np.testing.assert_allclose(fn(batch), probabilities)
    model.predict = lambda images: probabilities
    Lime().lime_picture(blocks(10, 12)[None], model, "x")
    assert seen["explain"][1](batch) is probabilities
    assert kw == {"top_labels": 5, "hide_color": 0, "num_samples": 1000}
    assert seen["mask"] == ((4,), {"positive_only": False, "num_features": 10, "hide_rest": False})


def test_a_model_without_predict_fails_before_sampling():
    with pytest.raises(AttributeError):
        Lime().lime_picture(blocks(10, 10)[None], object(), "x")


def test_argument_counts():
    with pytest.raises(TypeError):
        Lime().lime_picture(blocks(10, 10)[None], Scores())
    with pytest.raises(TypeError):
        Lime().lime_picture(1, 2, 3, 4, 5)


@pytest.mark.slow
def test_a_keras_model_explains_a_loaded_picture(keras, tmp_path):
    keras.utils.set_random_seed(0)
    model = keras.Sequential([
        keras.layers.Input((224, 224, 3)),
        keras.layers.Conv2D(2, 3, strides=8),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(3, activation="softmax"),
    ])

    class Quiet:  # model.predict, without its progress bar
        def predict(self, x):
            return model.predict(x, verbose=0)

    path = write(tmp_path / "gray.png", "L", size=(90, 60))
    temp, mask = explain(path, Quiet())
    assert temp.shape == (224, 224, 3) and mask.shape == (224, 224)
    assert 0.0 <= temp.min() and temp.max() <= 1.0


# --- import --------------------------------------------------------------------------------------

def run_python(*parts, cwd=None, unset=()):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    for name in unset:
        env.pop(name, None)
    code = "".join(textwrap.dedent(p) for p in parts)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env=env)


def test_where_lime_imports_the_search_path_is_unchanged():
    out = run_python("""
        import sys
        before = list(sys.path)
        import welkor.explain.keras.algorithms.tf_lime as m
        m.lime_image.LimeImageExplainer
        assert sys.path == before, sys.path[len(before):]
    """)
    assert out.returncode == 0, out.stderr


HIDE_LIME = """
    import importlib.machinery, site, sys
    site_dirs = set(site.getsitepackages() + [site.getusersitepackages()])

    class HideInstalledLime:
        # finds `lime` only outside site-packages, so the installed one looks missing
        def find_spec(self, name, path=None, target=None):
            if name != "lime":
                return None
            spec = importlib.machinery.PathFinder.find_spec(name, [p for p in sys.path if p not in site_dirs])
            if spec is None:
                raise ModuleNotFoundError("No module named 'lime'", name="lime")
            return spec

    sys.meta_path.insert(0, HideInstalledLime())
    before = list(sys.path)
"""


def test_lime_two_levels_up_is_found_through_an_absolute_entry(tmp_path):
    (tmp_path / "lime").mkdir()
    (tmp_path / "lime" / "__init__.py").write_text("WHERE = 'two levels up'\n")
    cwd = tmp_path / "a" / "b"
    cwd.mkdir(parents=True)
    out = run_python(HIDE_LIME, """
        import welkor.explain.keras.algorithms.tf_lime as m
        assert sys.path == before  # lime is looked for when first needed
        print(m.lime.WHERE)
        assert sys.path[:-1] == before, sys.path
        print(sys.path[-1])
    """, cwd=cwd)
    assert out.returncode == 0, out.stderr
    where, added = out.stdout.splitlines()
    assert added == str(tmp_path) and where == "two levels up"


def test_without_lime_the_module_imports_and_the_first_use_fails(tmp_path):
    out = run_python(HIDE_LIME, """
        import numpy as np
        import welkor.explain.keras.algorithms.tf_lime as m
        for _ in range(2):
            try:
                m.Lime().lime_picture(np.zeros((1, 4, 4, 3)), None, "x")
            except ModuleNotFoundError as e:
                print(e.name)
        print(len(sys.path) - len(before))
    """, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["lime", "lime", "1"]


def test_importing_the_explainers_and_wrappers_loads_no_heavy_library():
    out = run_python("""
        import sys
        import welkor.WelkorViz
        import welkor.explain.keras.algorithms.tf_lime as k
        import welkor.explain.torch.algorithms.lime_picture as t
        import welkor.explain.torch.algorithms.darknet.darknet_lime as d
        heavy = ("torch", "torchvision", "tensorflow", "tf_keras", "onnx", "lime", "sklearn", "skimage", "matplotlib")
        print(sorted(m for m in heavy if m in sys.modules))
        print(hasattr(d, "nothing"), "tensorflow" in sys.modules)
        print(type(k.lime_image).__name__, "lime" in sys.modules, "torch" in sys.modules)
        # read by a script first, TensorFlow's Keras image tools are still tf-keras's
        print(k.image.img_to_array.__module__.split(".")[0])
    """, unset=["TF_USE_LEGACY_KERAS"])
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[]", "False False", "module True False", "tf_keras"]
