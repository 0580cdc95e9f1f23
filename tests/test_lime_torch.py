"""The torch LIME explainers: lime_picture.lime_img and darknet.darknet_lime.lime_img_darknet.

Real LIME runs use a tiny model on a small picture of coloured blocks with numpy's global seed
fixed; the call contract is checked with a recording stand-in for lime's image explainer.
"""
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("lime")
pytest.importorskip("torchvision")
pytest.importorskip("skimage")
PIL_Image = pytest.importorskip("PIL.Image")

from welkor.explain.torch.algorithms import lime_picture  # noqa: E402
from welkor.explain.torch.algorithms.darknet import darknet_lime  # noqa: E402

H, W, CLASSES = 48, 64, 3


class Tiny(torch.nn.Module):
    """A classifier of any picture size: conv, global pooling, linear."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.fc = torch.nn.Linear(4, CLASSES)

    def forward(self, x):
        return self.fc(torch.relu(self.conv(x)).mean(dim=(2, 3)))


class TinyDetector(torch.nn.Module):
    """Darknet-like output: a tuple whose first item is N x boxes x (5 + C)."""

    def __init__(self, boxes=4):
        super().__init__()
        torch.manual_seed(0)
        self.conv = torch.nn.Conv2d(3, boxes * (5 + CLASSES), 3, padding=1)
        self.boxes = boxes

    def forward(self, x):
        y = self.conv(x).mean(dim=(2, 3))
        return (y.reshape(x.shape[0], self.boxes, 5 + CLASSES), None)


def picture():
    """Twelve blocks of random colours: a dozen segments, so LIME runs fast."""
    rng = np.random.default_rng(0)
    colours = rng.integers(0, 256, (3, 4, 3))
    return PIL_Image.fromarray(np.kron(colours, np.ones((H // 3, W // 4, 1))).astype(np.uint8))


EXPLAINERS = [
    pytest.param(lime_picture.lime_img, Tiny, id="lime_img"),
    pytest.param(darknet_lime.lime_img_darknet, TinyDetector, id="lime_img_darknet"),
]


def run(explain, model, out_class=7, out_dir=None, min_weight=0.0):
    np.random.seed(0)
    return explain(model, picture(), out_class, out_dir, min_weight)


# --- real LIME runs --------------------------------------------------------------------------------

@pytest.mark.parametrize("explain, make", EXPLAINERS)
def test_explains_into_a_file_and_returns_the_marked_picture(explain, make, tmp_path):
    model = make().train()
    out = tmp_path / "results"
    out.mkdir()
    result = run(explain, model, 7, str(out))
    assert [p.name for p in out.iterdir()] == ["7_LIME.jpg"]
    assert result.shape == (H, W, 3) and result.dtype == np.float64
    assert 0.0 <= result.min() and result.max() <= 1.0
    # multiples of 1/255: the 8-bit picture divided by 255
    assert np.allclose(result * 255, np.round(result * 255))
    with PIL_Image.open(out / "7_LIME.jpg") as f:
        assert f.format == "JPEG" and f.size == (W, H)
    assert not model.training  # left in evaluation mode


@pytest.mark.parametrize("explain, make", EXPLAINERS)
def test_no_directory_writes_nothing_and_gives_the_same_picture(explain, make, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = make()
    without = run(explain, model, 7, None)
    assert list(tmp_path.iterdir()) == []
    with_dir = run(explain, model, 7, str(tmp_path))
    np.testing.assert_array_equal(without, with_dir)


def test_a_larger_min_weight_marks_no_more_segments():
    model = Tiny()
    original = np.array(picture()).astype(int)
    counts = []
    for w in (0.0, 0.01, 10.0):
        result = run(lime_picture.lime_img, model, min_weight=w)
        # pixels of marked segments and boundaries differ from the picture (beyond the cast's loss)
        counts.append(int((np.abs(np.round(result * 255) - original) > 1).any(axis=-1).sum()))
    assert counts[0] >= counts[1] >= counts[2]
    assert counts[0] > 0 and counts[2] == 0


def test_the_same_directory_and_class_name_the_same_file(tmp_path):
    run(lime_picture.lime_img, Tiny(), "cat", str(tmp_path))
    first = (tmp_path / "cat_LIME.jpg").read_bytes()
    run(darknet_lime.lime_img_darknet, TinyDetector(), "cat", str(tmp_path))
    assert [p.name for p in tmp_path.iterdir()] == ["cat_LIME.jpg"]
    assert (tmp_path / "cat_LIME.jpg").read_bytes() != first


# --- the call contract, with a recording explainer ------------------------------------------------

class RecordingExplanation:
    def __init__(self, image, top):
        self.image = image
        self.top_labels = [top, 0]
        self.calls = []

    def get_image_and_mask(self, label, **kw):
        self.calls.append((label, kw))
        mask = np.zeros(self.image.shape[:2], int)
        mask[:, : self.image.shape[1] // 2] = 1
        return self.image.copy(), mask


class RecordingLime:
    """Stands for lime.lime_image: keeps the explainer's arguments and the classifier function."""

    def __init__(self, top=2):
        self.top = top
        self.made = []

    def LimeImageExplainer(self, *args, **kw):
        self.made.append((args, kw))
        return self

    def explain_instance(self, image, classifier_fn, **kw):
        self.image, self.classifier_fn, self.kw = image, classifier_fn, kw
        self.explanation = RecordingExplanation(image, self.top)
        return self.explanation


@pytest.fixture
def recording_lime(monkeypatch):
    fake = RecordingLime()
    for module in (lime_picture, darknet_lime):
        monkeypatch.setattr(module, "lime_image", fake)
    return fake


@pytest.mark.parametrize("explain, make", EXPLAINERS)
def test_the_explainer_gets_the_fixed_settings(explain, make, recording_lime):
    explain(make(), picture(), 5, None, 0.25)
    assert recording_lime.made == [((), {})]
    assert recording_lime.kw == {"top_labels": 1, "hide_color": 0, "num_samples": 1000}
    np.testing.assert_array_equal(recording_lime.image, np.array(picture()))
    # the top label is explained whatever out_class says
    assert recording_lime.explanation.calls == [
        (2, {"positive_only": False, "num_features": 10, "hide_rest": False, "min_weight": 0.25})]
    fn = recording_lime.classifier_fn
    assert fn.__name__ == "batch_predict"
    assert fn.__doc__.startswith("A batch prediction function the LIME Explainer requires.")
    assert not hasattr(lime_picture, "batch_predict") and not hasattr(darknet_lime, "batch_predict")


@pytest.mark.parametrize("explain, make", EXPLAINERS)
def test_batch_predict_gives_one_probability_row_per_picture(explain, make, recording_lime):
    model = make().train()
    explain(model, picture(), 0, None, 0.0)
    model.train()
    images = np.stack([np.array(picture())] * 4)
    with torch.no_grad():
        probs = recording_lime.classifier_fn(images)
    assert isinstance(probs, np.ndarray) and probs.shape == (4, CLASSES)
    np.testing.assert_allclose(probs.sum(axis=1), 1.0, rtol=1e-6)
    assert not model.training


def test_darknet_scores_are_box_sums_without_the_five_leading_entries(recording_lime):
    class Fixed(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.zeros(1))

        def forward(self, x):
            boxes = torch.tensor([[9.0, -3, 7, 100, 2, 1, 2], [-50.0, 8, 0, 1, 5, 3, 4]])
            return (boxes.expand(x.shape[0], 2, 7) + self.w,)

    darknet_lime.lime_img_darknet(Fixed(), picture(), 0, None, 0.0)
    probs = recording_lime.classifier_fn([np.array(picture())])
    np.testing.assert_allclose(probs, torch.softmax(torch.tensor([[4.0, 6.0]]), dim=1).numpy(), rtol=1e-6)


@pytest.mark.parametrize("out_class, name", [
    (7, "7_LIME.jpg"),
    ("tabby\n\n", "tabby_LIME.jpg"),
    ("cat \n", "cat _LIME.jpg"),
    ("\ncat", "\ncat_LIME.jpg"),
])
def test_file_names_keep_all_but_trailing_line_feeds(out_class, name, tmp_path, recording_lime):
    lime_picture.lime_img(Tiny(), picture(), out_class, str(tmp_path), 0.0)
    assert [p.name for p in tmp_path.iterdir()] == [name]


def test_the_marked_picture_and_the_file_hold_the_same_pixels(tmp_path, recording_lime, monkeypatch):
    saved = []
    pillow = types.SimpleNamespace(fromarray=lambda a: saved.append(a.copy()) or PIL_Image.fromarray(a))
    monkeypatch.setattr(lime_picture, "Image", pillow)
    result = lime_picture.lime_img(Tiny(), picture(), 1, str(tmp_path), 0.0)
    assert saved[0].dtype == np.uint8
    np.testing.assert_array_equal(np.round(result * 255).astype(np.uint8), saved[0])


def test_an_empty_directory_name_writes_into_the_working_directory(tmp_path, monkeypatch, recording_lime):
    monkeypatch.chdir(tmp_path)
    lime_picture.lime_img(Tiny(), picture(), 3, "", 0.0)
    assert (tmp_path / "3_LIME.jpg").is_file()


def test_a_missing_directory_fails_after_the_work(tmp_path, recording_lime):
    with pytest.raises(FileNotFoundError):
        lime_picture.lime_img(Tiny(), picture(), 3, str(tmp_path / "nope"), 0.0)


@pytest.mark.parametrize("explain", [lime_picture.lime_img, darknet_lime.lime_img_darknet])
def test_a_model_without_parameters_raises_stop_iteration(explain, recording_lime):
    explain(torch.nn.Identity(), picture(), 0, None, 0.0)
    with pytest.raises(StopIteration):
        recording_lime.classifier_fn([np.array(picture())])


def test_wrong_argument_counts_name_the_function():
    with pytest.raises(TypeError, match=r"lime_img_darknet\(\) missing 1 required positional argument"):
        darknet_lime.lime_img_darknet(Tiny(), picture(), 0, None)
    with pytest.raises(TypeError, match=r"lime_img\(\) takes 5 positional arguments but 6 were given"):
        lime_picture.lime_img(Tiny(), picture(), 0, None, 0.0, 1)


@pytest.mark.parametrize("module", [lime_picture, darknet_lime])
def test_the_transform_is_to_tensor_only(module):
    t = module.get_preprocess_transform()
    assert type(t).__name__ == "Compose" and [type(s).__name__ for s in t.transforms] == ["ToTensor"]
    x = t(np.array(picture()))
    assert tuple(x.shape) == (3, H, W) and x.dtype == torch.float32 and float(x.max()) <= 1.0
    assert module.get_preprocess_transform.__doc__.startswith("Basic transform to convert ndarray to torch.Tensor.")


def test_a_detector_returning_a_bare_tensor_fails_at_the_column_selection(recording_lime):
    class Bare(TinyDetector):
        def forward(self, x):
            return super().forward(x)[0]

    darknet_lime.lime_img_darknet(Bare(), picture(), 0, None, 0.0)
    with pytest.raises(IndexError):
        recording_lime.classifier_fn([np.array(picture())])


@pytest.mark.parametrize("explain", [lime_picture.lime_img, darknet_lime.lime_img_darknet])
def test_the_help_text_says_what_lime_highlights(explain):
    doc = explain.__doc__
    assert doc.startswith("Performs LIME for a given image.")
    assert "LIME highlights the areas positively and/or negatively associated with a given class on an image." in doc
    for name in ("model", "img", "out_class", "out_dir", "min_weight", "Returns"):
        assert name in doc
