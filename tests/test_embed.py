"""welkor.explain.ModelEmbed and welkor.explain.embedmap: t-SNE views of small data sets."""
import inspect
import os
import re
from unittest import mock

import numpy as np
import pytest

pytest.importorskip("sklearn")
plt = pytest.importorskip("matplotlib.pyplot")

import welkor.explain.embedmap as embedmap_module  # noqa: E402
import welkor.explain.ModelEmbed as model_embed_module  # noqa: E402
from welkor.explain.embedmap import embedmap  # noqa: E402
from welkor.explain.ModelEmbed import ModelEmbed  # noqa: E402

ROWS = 36  # t-SNE's default perplexity (30) needs more rows than that


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    centres = np.repeat(np.eye(3, 6) * 8, ROWS // 3, axis=0)
    return centres + rng.standard_normal((ROWS, 6)), np.repeat(np.arange(3), ROWS // 3)


class FastTSNE:
    """scikit-learn's TSNE with the fewest iterations it accepts, recording its settings."""

    made = []

    def __new__(cls, **kwargs):
        from sklearn.manifold import TSNE

        cls.made.append(kwargs)
        return TSNE(**{**kwargs, "max_iter": 250, "random_state": 0})


@pytest.fixture
def fast_tsne(monkeypatch):
    FastTSNE.made = []
    monkeypatch.setattr(model_embed_module, "TSNE", FastTSNE)
    return FastTSNE.made


# ---------------------------------------------------------------------------------------------
# ModelEmbed

def test_constructor_stores_its_arguments(data):
    X, labels = data
    e = ModelEmbed(X, labels, 3)
    assert e.X is X and e.gt_label is labels and e.n_components == 3
    a, b = ModelEmbed(X), ModelEmbed(X)
    assert a.gt_label == [] and a.gt_label is b.gt_label  # one shared, never written
    assert a.n_components == 2
    assert str(inspect.signature(ModelEmbed)) == "(X, gt_label=[], n_components=2)"
    with pytest.raises(TypeError):
        ModelEmbed()


def test_transform_runs_tsne_with_n_components_only(data, fast_tsne):
    X, _ = data
    out = ModelEmbed(X, n_components=3).embedmap_transform()
    assert out.shape == (ROWS, 3)
    assert fast_tsne == [{"n_components": 3}]


@pytest.mark.slow
def test_transform_with_library_defaults(data):
    X, _ = data
    first, second = ModelEmbed(X).embedmap_transform(), ModelEmbed(X).embedmap_transform()
    assert first.shape == second.shape == (ROWS, 2)
    assert np.isfinite(first).all()


def test_mode_1_saves_embedmap_png(data, fast_tsne, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, labels = data
    e = ModelEmbed(X, labels)
    assert e.embedmap_fig() is None
    assert os.listdir(tmp_path) == ["embedmap.png"]
    ax = plt.gcf().axes[0]
    assert ax.get_xlabel() == "Dimension 1" and ax.get_ylabel() == "Dimension 2"
    assert ax.get_legend().get_title().get_text() == "Classes"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["$\\mathdefault{0}$", "$\\mathdefault{1}$",
                                                                  "$\\mathdefault{2}$"]
    assert ax.spines["bottom"].get_edgecolor() == (1, 1, 1, 1)
    assert ax.xaxis.label.get_color() == "white"
    with open("embedmap.png", "wb") as f:
        f.write(b"old")
    e.embedmap_fig(1.0)
    with open("embedmap.png", "rb") as f:
        assert f.read(4) == b"\x89PNG"  # replaced
    assert len(plt.get_fignums()) == 2  # figures are left open


def test_mode_2_returns_rgb_pixels(data, fast_tsne, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, _ = data
    pixels = ModelEmbed(X).embedmap_fig(2)
    assert os.listdir(tmp_path) == []
    w, h = plt.gcf().canvas.get_width_height()
    assert pixels.shape == (h, w, 3) and pixels.dtype == np.uint8
    assert pixels.flags.c_contiguous and pixels.flags.writeable
    assert pixels.min() < 100 and pixels.max() == 255  # points drawn on a white background
    assert plt.gcf().axes[0].get_legend() is None


@pytest.mark.parametrize("mode", [0, 3, "1"])
def test_other_modes_print_invalid_mode(data, fast_tsne, capsys, mode):
    X, _ = data
    assert ModelEmbed(X).embedmap_fig(mode=mode) is None
    assert capsys.readouterr().out == "Invalid mode\n"


def test_fig_failures(data, fast_tsne):
    X, labels = data
    with pytest.raises(IndexError):
        ModelEmbed(X, n_components=1).embedmap_fig()
    with pytest.raises(TypeError):
        ModelEmbed(X, None).embedmap_fig()
    with pytest.raises(ValueError):
        ModelEmbed(X, labels[:5]).embedmap_fig()
    with pytest.raises(ValueError):
        ModelEmbed(X[:5]).embedmap_transform()  # fewer rows than the perplexity


def test_fig_calls_transform_through_the_object(data):
    X, _ = data

    class Fixed(ModelEmbed):
        def embedmap_transform(self):
            return np.arange(2 * ROWS, dtype=float).reshape(ROWS, 2)

    pixels = Fixed(X).embedmap_fig(2)
    assert pixels.ndim == 3


# ---------------------------------------------------------------------------------------------
# embedmap

def test_embedmap_hands_every_setting_to_the_estimator(data, capsys):
    X, _ = data
    made = []

    def record(**kwargs):
        made.append(kwargs)
        return mock.Mock(fit_transform=lambda d: np.zeros((len(d), kwargs["n_components"])))

    with mock.patch.object(embedmap_module, "TSNE", record):
        out = embedmap.embedmap(X)
        assert out.shape == (ROWS, 2)
        assert made[-1] == dict(n_components=2, perplexity=30, early_exaggeration=12.0, learning_rate=200.0,
                                max_iter=1000, n_iter_without_progress=300, min_grad_norm=1e-07,
                                metric="euclidean", init="random", verbose=0, random_state=None,
                                method="barnes_hut", angle=0.5, n_jobs=None)
        assert list(made[-1]) == ["n_components", "perplexity", "early_exaggeration", "learning_rate", "max_iter",
                                  "n_iter_without_progress", "min_grad_norm", "metric", "init", "verbose",
                                  "random_state", "method", "angle", "n_jobs"]
        embedmap.embedmap(X, 99, 3)  # dataset_channels is unused but holds position 2
        assert made[-1]["n_components"] == 3
    assert re.fullmatch(r"(t-SNE done! Time elapsed: \d+\.\d+(e-\d+)? seconds\n){2}", capsys.readouterr().out)


def test_embedmap_runs_tsne(data, capsys):
    X, _ = data
    out = embedmap.embedmap(X, n_components=3, perplexity=10, n_iter=250, random_state=0)
    assert out.shape == (ROWS, 3) and np.isfinite(out).all()
    again = embedmap.embedmap(X, n_components=3, perplexity=10, n_iter=250, random_state=0)
    np.testing.assert_allclose(out, again)
    assert capsys.readouterr().out.count("t-SNE done! Time elapsed: ") == 2


def test_embedmap_timing_uses_the_module_clock(data, capsys, monkeypatch):
    X, _ = data
    ticks = iter([100.0, 103.5])
    monkeypatch.setattr(embedmap_module, "time", mock.Mock(time=lambda: next(ticks)))
    monkeypatch.setattr(embedmap_module, "TSNE", lambda **k: mock.Mock(fit_transform=lambda d: d))
    embedmap.embedmap(X)
    assert capsys.readouterr().out == "t-SNE done! Time elapsed: 3.5 seconds\n"


def test_embedmap_failures_print_nothing(data, capsys):
    X, _ = data
    with pytest.raises(ValueError):
        embedmap.embedmap(X[:5], n_iter=250)  # perplexity 30 needs more rows
    with pytest.raises(ValueError):
        embedmap.embedmap(X, n_iter=10)  # below the estimator's floor of 250
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        embedmap.embedmap()
    with pytest.raises(TypeError):
        embedmap.embedmap(X, nope=1)


def test_embedmap_is_a_plain_function_of_the_class(data):
    sig = inspect.signature(embedmap.embedmap)
    assert list(sig.parameters)[:3] == ["dataset", "dataset_channels", "n_components"]
    assert len(sig.parameters) == 16
    assert sig.parameters["n_iter"].default == 1000 and sig.parameters["init"].default == "random"
    assert "t-SNE" in embedmap.__doc__
    # through an instance, the instance takes the place of the data set
    with mock.patch.object(embedmap_module, "TSNE", lambda **k: mock.Mock(fit_transform=lambda d: d)):
        instance = embedmap()
        assert instance.embedmap() is instance
