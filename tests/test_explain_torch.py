"""welkor.explain.torch on tiny CNNs made here: results, layer names, the model left as it was."""
import io
import subprocess
import sys
import types
import warnings

import numpy as np
import pytest

import welkor.explain.torch as wt
from helpers import torch_models

torch = pytest.importorskip("torch")
pytest.importorskip("captum")
nn = torch.nn
Image = pytest.importorskip("PIL.Image")


class TinyCNN(nn.Module):
    """Three convolutions with in-place ReLU, batch norm and a linear head."""

    def __init__(self, classes=5):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 6, 3, padding=1), nn.BatchNorm2d(6), nn.ReLU(inplace=True),
            nn.Conv2d(6, 8, 3, padding=1), nn.ReLU(inplace=True), nn.MaxPool2d(2),
            nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(inplace=True))
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(8, classes)

    def forward(self, x):
        return self.fc(self.pool(self.features(x)).flatten(1))


CONV_NAMES = ["/features/0/Conv", "/features/3/Conv", "/features/6/Conv"]


@pytest.fixture
def model():
    torch.manual_seed(0)
    m = TinyCNN().train()
    m.fc.weight.requires_grad_(False)  # a frozen layer: its flag must survive
    return m


@pytest.fixture
def image():
    return torch.rand(1, 3, 16, 16, generator=torch.Generator().manual_seed(1))


def state_of(m):
    return {
        "training": [mod.training for mod in m.modules()],
        "inplace": [mod.inplace for mod in m.modules() if hasattr(mod, "inplace")],
        "requires_grad": [p.requires_grad for p in m.parameters()],
        "grads": [p.grad for p in m.parameters()],
        "params": {k: v.clone() for k, v in m.state_dict().items()},
        "hooks": [(len(mod._forward_hooks), len(mod._forward_pre_hooks), len(mod._backward_hooks),
                   len(mod._backward_pre_hooks)) for mod in m.modules()],
    }


def assert_same_state(before, after):
    for key in ("training", "inplace", "requires_grad", "hooks"):
        assert before[key] == after[key], key
    assert all(g is None for g in after["grads"])
    assert before["params"].keys() == after["params"].keys()
    for k, v in before["params"].items():
        assert torch.equal(v, after["params"][k]), k


def test_import_loads_no_framework():
    code = ("import sys, welkor.explain.torch as t; t.preprocess_image; "
            "print(any(m in sys.modules for m in ('torch', 'captum', 'tensorflow', 'lime')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


class TestPreprocess:
    def test_rgb_normalised(self):
        pixels = np.arange(4 * 6 * 3, dtype=np.uint8).reshape(4, 6, 3)
        t = wt.preprocess_image(Image.fromarray(pixels), [0.5, 0.25, 0.0], [0.5, 0.5, 2.0])
        assert t.shape == (1, 3, 4, 6) and t.dtype == torch.float32 and not t.requires_grad
        expected = (pixels.transpose(2, 0, 1) / 255.0 - np.array([0.5, 0.25, 0.0])[:, None, None]) \
            / np.array([0.5, 0.5, 2.0])[:, None, None]
        np.testing.assert_allclose(t[0].numpy(), expected, rtol=1e-6, atol=1e-6)

    def test_no_normalisation_other_mode_and_resize(self):
        grey = Image.fromarray(np.full((10, 20), 51, np.uint8), mode="L")
        t = wt.preprocess_image(grey, None, None)
        assert t.shape == (1, 3, 10, 20)
        np.testing.assert_allclose(t.numpy(), 0.2, rtol=1e-6)
        assert wt.preprocess_image(grey, None, None, resize_im=True).shape == (1, 3, 224, 224)
        assert grey.mode == "L"

    def test_refuses_non_image(self):
        with pytest.raises(TypeError, match="PIL image"):
            wt.preprocess_image(np.zeros((4, 4, 3)), None, None)


IMAGE_ALGORITHMS = {
    "vbp": lambda m, x: wt.vanilla_backprop(m, x, 1, "one", grad_times_image=False),
    "gxi": lambda m, x: wt.vanilla_backprop(m, x, 1, "one", grad_times_image=True),
    "gbp": lambda m, x: wt.guided_backprop(m, x, 1, "one", map_type="default", smooth_grad=False),
    "sgbp": lambda m, x: wt.guided_backprop(m, x, 1, "one", map_type="default", smooth_grad=True),
    "ig": lambda m, x: wt.integrated_gradients(m, 1, "one", x, steps=20),
    "inv_rep": lambda m, x: wt.inverted_representation(m, x, [-0.5] * 3, [2.0] * 3, image_size=(16, 16),
                                                       layer_list=None, iterations=5),
    "img_gen": lambda m, x: wt.image_generation(m, 1, True, image_size=(16, 16), iterations=5),
}


@pytest.mark.parametrize("code", IMAGE_ALGORITHMS)
def test_image_algorithms(model, image, code):
    before, x0 = state_of(model), image.clone()
    rng = torch.get_rng_state()
    result = IMAGE_ALGORITHMS[code](model, image)
    assert isinstance(result, np.ndarray) and result.shape == (16, 16, 3)
    assert np.isfinite(result).all() and result.min() >= 0 and result.max() <= 1
    if code not in ("inv_rep",):
        assert result.min() == 0 and result.max() == pytest.approx(1)
    assert_same_state(before, state_of(model))
    assert torch.equal(image, x0) and not image.requires_grad
    assert torch.equal(torch.get_rng_state(), rng)


@pytest.mark.parametrize("function, map_type", [
    ("gradcam", "heatmap"), ("gradcam", "grayscale"), ("gradcam", "heatmap_on_image"),
    ("guided_gradcam", "grayscale"), ("guided_gradcam", "default")])
def test_per_layer_maps(model, image, function, map_type):
    before = state_of(model)
    picture = Image.fromarray(np.zeros((8, 8, 3), np.uint8))
    extra = (picture,) if function == "gradcam" else ()
    # the exporter's own form of a container child's name, and the short form, in a chosen order
    names = ["/features/features.6/Conv", "/features/0/Conv"]
    maps = getattr(wt, function)(model, 2, "two", image, *extra, layer_list=names, map_type=map_type)
    assert list(maps) == names
    shape = (16, 16) if map_type == "grayscale" else (16, 16, 3)
    for m in maps.values():
        assert m.shape == shape and m.min() >= 0 and m.max() <= 1 and m.max() > 0
    every = getattr(wt, function)(model, 2, "two", image, *extra, layer_list=None, map_type=map_type)
    assert list(every) == CONV_NAMES
    assert_same_state(before, state_of(model))


def test_layer_names_from_the_exporter(model, image, tmp_path):
    onnx = pytest.importorskip("onnx")
    buffer = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(model.eval(), image, buffer, dynamo=False, opset_version=12)
    graph = onnx.load_from_string(buffer.getvalue()).graph
    names = [n.name for n in graph.node if n.op_type == "Conv" and "Conv" in n.name]
    assert len(names) == 3
    maps = wt.gradcam(model, 0, "zero", image, None, layer_list=names, map_type="grayscale")
    assert list(maps) == names
    reference = wt.gradcam(model, 0, "zero", image, None, layer_list=None, map_type="grayscale")
    for got, want in zip(maps.values(), reference.values()):
        np.testing.assert_array_equal(got, want)


class Nested(nn.Module):
    def __init__(self):
        super().__init__()
        self.block = nn.Module()
        self.block.seq = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(inplace=True))
        self.block.conv = nn.Conv2d(4, 4, 3, padding=1)
        self.head = nn.Linear(4, 3)

    def forward(self, x):
        x = self.block.conv(self.block.conv(self.block.seq(x)))  # `conv` runs twice
        return self.head(x.mean(dim=(2, 3)))


def residual_stack():
    return torch_models.residual_stack()[0]


@pytest.mark.parametrize("make, name, module", [
    (Nested, "/block/seq/0/Conv", "block.seq.0"),  # the model object's form
    (Nested, "/block/seq/seq.0/Conv", "block.seq.0"),  # the exporter's own
    (Nested, "/seq/seq.0/Conv", "block.seq.0"),  # ... when block's own forward never ran
    (Nested, "/block/conv_1/Conv", "block.conv"),  # a second call, as the exporter names it
    (Nested, "/block/conv/Conv_1", "block.conv"),  # ... and as a renamed duplicate
    (residual_stack, "/1/0/body/2/Conv", "1.0.body.2"),  # the model object's form
    (residual_stack, "/1/1.0/body/body.2/Conv", "1.0.body.2"),  # the exporter's
    (residual_stack, "/1/1.1/1.1.0/Conv", "1.1.0"),  # ... for a name of numbers alone
])
def test_layer_name_forms(image, make, name, module):
    m = make()
    maps = wt.gradcam(m, 0, "zero", image, None, layer_list=[name], map_type="grayscale")
    reference = wt.gradcam(m, 0, "zero", image, None, layer_list=None, map_type="grayscale")
    assert list(maps) == [name]
    np.testing.assert_array_equal(maps[name], reference["/" + module.replace(".", "/") + "/Conv"])


def test_layer_list_errors_and_root_nodes(model, image):
    before = state_of(model)
    with pytest.raises(ValueError, match="'/nothing/Conv' names no module"):
        wt.gradcam(model, 0, "zero", image, None, layer_list=["/nothing/Conv"])
    assert_same_state(before, state_of(model))  # given back after a failure too
    # a convolution called in the model's own forward has no module to hook: no map for it
    assert list(wt.gradcam(model, 0, "zero", image, None, layer_list=["/Conv", "/features/3/Conv"])) == [
        "/features/3/Conv"]
    with pytest.raises(ValueError, match="map_type"):
        wt.gradcam(model, 0, "zero", image, None, map_type="jet")
    with pytest.raises(ValueError, match="original image"):
        wt.gradcam(model, 0, "zero", image, None, map_type="heatmap_on_image")


class Shortcut(nn.Module):
    """A convolution whose output a later step changes in place, one called twice, and a branch
    the picture never reaches."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.again = nn.Conv2d(4, 4, 3, padding=1)
        self.unused = nn.Conv2d(4, 4, 1)
        self.head = nn.Linear(4, 3)

    def forward(self, x):
        y = self.conv(x)
        half = y * 0.5
        y.add_(1)  # after the layer: its map sees the output as it came out
        z = self.again(torch.relu(self.again(torch.relu(half + y))))
        return self.head(z.mean(dim=(2, 3)))


def captum_maps(m, x, target, modules, guided):
    """Captum's own per-layer Grad-CAM and guided Grad-CAM (one pass each), as the package shows them."""
    from captum.attr import GuidedGradCam, LayerAttribution, LayerGradCam
    maps = []
    for module in modules:
        xx = x.clone().requires_grad_(True)
        if guided:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                attr = GuidedGradCam(m, module).attribute(xx, target=target, interpolate_mode="bilinear")
            maps.append(attr[0].detach().numpy())
        else:
            cam = LayerGradCam(m, module).attribute(xx, target=target, relu_attributions=True)
            up = LayerAttribution.interpolate(cam, tuple(x.shape[2:]), interpolate_mode="bilinear")[0, 0]
            up = up.detach().numpy()
            span = up.max() - up.min()
            maps.append((up - up.min()) / span if span > 0 else np.zeros_like(up))
    return maps


def module_named(m, name):
    """The module a node name stands for (the model object's form, or a second call's)."""
    path = name.strip("/").rsplit("/", 1)[0].replace("/", ".").replace("_1", "")
    return m.get_submodule(path)


@pytest.mark.parametrize("make, layers", [
    (TinyCNN, None),
    (Nested, ["/block/conv/Conv", "/block/seq/0/Conv", "/block/conv_1/Conv"]),  # called twice; listed twice
    (Shortcut, ["/again/Conv", "/conv/Conv"]),
])
@pytest.mark.parametrize("function", ["gradcam", "guided_gradcam"])
def test_per_layer_maps_are_captums(make, layers, function, image):
    torch.manual_seed(4)
    m = make().eval()
    calls = []
    m.register_forward_pre_hook(lambda *_: calls.append(1))
    map_type = {"gradcam": "grayscale", "guided_gradcam": "raw"}[function]
    extra = (None,) if function == "gradcam" else ()
    maps = getattr(wt, function)(m, 1, "one", image, *extra, layer_list=layers, map_type=map_type)
    # one forward (and backward) pass for all layers; guided backprop adds one more, once
    assert len(calls) == {"gradcam": 1, "guided_gradcam": 2}[function]
    modules = [module_named(m, name) for name in maps]
    assert len(maps) == (len(layers) if layers else 3)
    for got, want in zip(maps.values(), captum_maps(m, image, 1, modules, function == "guided_gradcam")):
        assert np.abs(want).max() > 0
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6 * np.abs(want).max())


class Halves(nn.Module):
    def forward(self, x):
        return x[:, :1], x[:, 1:]


def test_per_layer_maps_of_layers_that_give_no_map(image):
    m = Shortcut().eval()
    m.halves = Halves()
    calls = []
    m.register_forward_pre_hook(lambda *_: calls.append(1))
    with pytest.raises(AssertionError, match="did not obtain any outputs"):  # as Captum's LayerGradCam
        wt.gradcam(m, 0, "zero", image, None, layer_list=["/conv/Conv", "/unused/Conv"])
    # without a layer list, one the picture never reaches is left out: the graph has no node for it
    for function, extra in (("gradcam", (None,)), ("guided_gradcam", ())):
        assert list(getattr(wt, function)(m, 0, "zero", image, *extra)) == ["/conv/Conv", "/again/Conv"]
    with pytest.raises(ValueError, match="layer '/halves/Split' gives no single tensor"):
        m.forward = lambda x: Shortcut.forward(m, torch.cat(m.halves(x), dim=1))
        wt.gradcam(m, 0, "zero", image, None, layer_list=["/halves/Split"])
    calls.clear()
    for function, extra in (("gradcam", (None,)), ("guided_gradcam", ())):
        assert getattr(wt, function)(m, 0, "zero", image, *extra, layer_list=["/Conv"]) == {}
    assert calls == []  # no layer, no pass


CLASS_READERS = {  # the functions that explain one class, called with target class t
    "vanilla_backprop": lambda m, x, t: wt.vanilla_backprop(m, x, t, None),
    "guided_backprop": lambda m, x, t: wt.guided_backprop(m, x, t, None, smooth_grad=True),
    "integrated_gradients": lambda m, x, t: wt.integrated_gradients(m, t, None, x, steps=4),
    "gradcam": lambda m, x, t: wt.gradcam(m, t, None, x),
    "guided_gradcam": lambda m, x, t: wt.guided_gradcam(m, t, None, x),
    "image_generation": lambda m, x, t: wt.image_generation(m, t, image_size=(16, 16), iterations=2),
}


@pytest.mark.parametrize("target", [5, 12, -1, np.int64(-1)])
@pytest.mark.parametrize("function", CLASS_READERS)
def test_a_class_the_model_has_not_is_refused(model, image, function, target):
    before = state_of(model)
    with pytest.raises(IndexError, match=rf"^target_class must be one of the model's classes, 0 \.\. 4 \(it has "
                                         rf"5 classes\), not {int(target)}$"):
        CLASS_READERS[function](model, image, target)
    assert_same_state(before, state_of(model))  # modes and hooks as they were
    CLASS_READERS[function](model, image, np.int64(4))  # the last class is one


def test_a_class_that_is_no_integer_is_refused(model, image):
    with pytest.raises(TypeError, match="target_class must be a class index \\(an integer\\), not float"):
        wt.vanilla_backprop(model, image, 2.0, None)


def test_vanilla_gradients_of_a_linear_model_are_its_weights():
    torch.manual_seed(3)
    linear = nn.Sequential(nn.Flatten(), nn.Linear(3 * 4 * 5, 7))
    x = torch.rand(1, 3, 4, 5)
    raw = wt.vanilla_backprop(linear, x, 4, "four", map_type="raw")
    weights = linear[1].weight[4].detach().reshape(3, 4, 5).numpy()
    np.testing.assert_allclose(raw, weights, rtol=1e-6)
    shown = wt.vanilla_backprop(linear, x, 4, "four")
    hwc = weights.transpose(1, 2, 0)
    np.testing.assert_allclose(shown, (hwc - hwc.min()) / (hwc.max() - hwc.min()), atol=1e-6)
    gxi = wt.vanilla_backprop(linear, x, 4, "four", grad_times_image=True, map_type="raw")
    np.testing.assert_allclose(gxi, weights * x[0].numpy(), rtol=1e-5)
    assert wt.vanilla_backprop(linear, x, 4, "four", map_type="grayscale").shape == (4, 5)


def test_target_none_explains_the_first_ranked_class(model, image):
    top = int(model.eval()(image).argmax())
    model.train()
    np.testing.assert_array_equal(wt.vanilla_backprop(model, image, None, None),
                                  wt.vanilla_backprop(model, image, top, None))


def test_integrated_gradients_completeness(model, image):
    model.eval()
    with torch.no_grad():
        delta = float(model(image)[0, 3] - model(torch.zeros_like(image))[0, 3])
    errors = []
    for steps in (2, 64):
        raw = wt.integrated_gradients(model, 3, "three", image, steps=steps, map_type="raw")
        assert raw.shape == (3, 16, 16)
        errors.append(abs(raw.sum() - delta))
    assert errors[1] < 0.02 * abs(delta) + 1e-4
    assert errors[1] <= errors[0]
    with pytest.raises(ValueError, match="steps"):
        wt.integrated_gradients(model, 3, "three", image, steps=0)


@pytest.mark.parametrize("steps, points", [(100, 50), (7, 4), (1, 1)])
def test_integrated_gradients_are_captums_default_rule(model, image, steps, points):
    from captum.attr import IntegratedGradients
    model.eval()
    raw = wt.integrated_gradients(model, 3, "three", image, steps=steps, map_type="raw")
    want, delta = IntegratedGradients(model).attribute(image, target=3, n_steps=points, return_convergence_delta=True)
    want = want[0].detach().numpy()
    np.testing.assert_allclose(raw, want, rtol=1e-5, atol=1e-6 * np.abs(want).max())
    with torch.no_grad():
        gap = float(model(image)[0, 3] - model(torch.zeros_like(image))[0, 3])
    assert abs(raw.sum() - gap) <= abs(float(delta)) + 1e-6  # complete as Captum's own


class Wide(nn.Module):
    """Cheap to run, but each 128 x 128 picture keeps 4 MiB of layer output for the backward pass."""

    def __init__(self):
        super().__init__()
        self.scale = nn.Parameter(torch.linspace(-1, 1, 64).reshape(64, 1, 1))
        self.head = nn.Linear(64, 2)

    def forward(self, x):
        return self.head(torch.relu(x.mean(dim=1, keepdim=True) * self.scale).mean(dim=(2, 3)))


def test_integrated_gradients_batches_by_memory(monkeypatch):
    from captum.attr import IntegratedGradients
    batches = []
    attribute = IntegratedGradients.attribute
    monkeypatch.setattr(IntegratedGradients, "attribute",
                        lambda self, *a, **k: batches.append(k["internal_batch_size"]) or attribute(self, *a, **k))
    torch.manual_seed(5)
    m = Wide()
    wt.integrated_gradients(m, 1, "one", torch.rand(1, 3, 8, 8), steps=100)
    big = torch.rand(1, 3, 128, 128, generator=torch.Generator().manual_seed(6))
    raw = wt.integrated_gradients(m, 1, "one", big, steps=100, map_type="raw")
    assert batches[0] == 50  # a small picture: every point in one batch
    assert 1 <= batches[1] < 50 and batches[1] * 4 * 2**20 <= 128 * 2**20
    with torch.no_grad():
        gap = float(m(big)[0, 1] - m(torch.zeros_like(big))[0, 1])
    assert raw.sum() == pytest.approx(gap, rel=1e-3)  # the whole path, over all batches


class ColourModel(nn.Module):
    """Class 0 scores the red in the picture, class 1 the green, through one 1 x 1 convolution."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 2, 1)
        self.relu = nn.ReLU(inplace=True)
        with torch.no_grad():
            self.conv.weight.zero_()
            self.conv.bias.zero_()
            self.conv.weight[0, 0] = 1
            self.conv.weight[1, 1] = 1

    def forward(self, x):
        return self.relu(self.conv(x)).mean(dim=(2, 3))


@pytest.mark.parametrize("target, lit, dark", [
    (0, np.s_[:6, :6], np.s_[8:, :]), (1, np.s_[10:, 10:], np.s_[:8, :])])
def test_gradcam_lights_the_region_the_score_depends_on(target, lit, dark):
    picture = torch.zeros(1, 3, 16, 16)
    picture[0, 0, :6, :6] = 1  # red square, top left
    picture[0, 1, 10:, 10:] = 1  # green square, bottom right
    m = ColourModel()
    cam = wt.gradcam(m, target, "c", picture, None, layer_list=["/conv/Conv"], map_type="grayscale")["/conv/Conv"]
    assert cam[lit].min() > 0.9 and cam[dark].max() < 0.05
    guided = wt.guided_gradcam(m, target, "c", picture, layer_list=None)["/conv/Conv"]
    assert guided[lit].mean() > 0.5 and guided[dark].max() < 0.05


def test_image_generation_follows_the_class_weights():
    torch.manual_seed(2)
    linear = nn.Sequential(nn.Flatten(), nn.Linear(3 * 8 * 8, 4))
    w = linear[1].weight[2].detach().reshape(3, 8, 8).permute(1, 2, 0).numpy().ravel()
    for regularize, least in ((False, 0.95), (True, 0.5)):
        picture = wt.image_generation(linear, 2, regularize, image_size=(8, 8), iterations=30)
        assert picture.shape == (8, 8, 3)
        assert np.corrcoef(picture.ravel(), w)[0, 1] > least


def test_inverted_representation_matches_the_features(model, image):
    model.eval()
    raw = wt.inverted_representation(model, image, None, None, image_size=None, iterations=60)
    mapped = wt.inverted_representation(model, image, [-0.5] * 3, [2.0] * 3, image_size=None, iterations=60)
    inside = (raw > 0) & (raw < 1)
    np.testing.assert_allclose(mapped[inside], raw[inside] / 2 + 0.5, atol=1e-6)

    def features(x):
        out = []
        h = model.features[6].register_forward_hook(lambda m, i, o: out.append(o))
        model(x)
        h.remove()
        return out[0]

    with torch.no_grad():
        target = features(image)
        got = features(torch.from_numpy(raw).permute(2, 0, 1)[None])
        blank = features(torch.full_like(image, 0.5))
    assert (got - target).norm() < 0.7 * (blank - target).norm()
    with pytest.raises(ValueError, match="one value per channel"):
        wt.inverted_representation(model, image, [0.0, 0.0], None, image_size=None, iterations=1)


@pytest.fixture
def lime_stand_in(monkeypatch):
    calls = []

    def lime_img(model, img, out_class, out_dir, min_weight):
        model.eval()  # as the explainer does
        calls.append((img, out_class, out_dir, min_weight))
        return np.asarray(img, np.float64) / 255

    module = types.ModuleType("welkor.explain.torch.algorithms.lime_picture")
    module.lime_img = lime_img
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return calls


def test_lime_picture_binds_the_lime_module(model, lime_stand_in):
    picture = Image.fromarray(np.full((6, 5), 255, np.uint8), mode="L")
    result = wt.lime_picture(model, picture, 3, min_weight=0.25)
    (img, out_class, out_dir, min_weight), = lime_stand_in
    assert img.mode == "RGB" and out_class == 3 and out_dir is None and min_weight == 0.25
    assert result.shape == (6, 5, 3) and result.max() == 1.0
    assert model.training  # the explainer's eval() is undone
    wt.lime_picture(model, picture, 3, out_dir="here")
    assert lime_stand_in[1][2:] == ("here", 0.0)


def test_lime_picture_from_a_submodule_on_the_package_path(model, tmp_path, monkeypatch):
    pkg = tmp_path / "algorithms"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "lime_picture.py").write_text(
        "def lime_img(model, img, out_class, out_dir, min_weight):\n    return ('stand-in', out_class)\n")
    monkeypatch.setattr(wt, "__path__", [str(tmp_path)] + list(wt.__path__))
    names = ("welkor.explain.torch.algorithms", "welkor.explain.torch.algorithms.lime_picture")
    for name in names:
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.delattr(wt, "algorithms", raising=False)
    try:
        assert wt.lime_picture(model, Image.new("RGB", (4, 4)), 9) == ("stand-in", 9)
    finally:  # the stand-ins go; monkeypatch then puts back what was there
        for name in names:
            sys.modules.pop(name, None)
        vars(wt).pop("algorithms", None)


@pytest.mark.parametrize("make", [TinyCNN, Nested])
def test_maps_for_the_model_objects_layer_list(make, image, recording_socket):
    """The board's road: convert, read the layer list from the graph, compute, attach the previews."""
    onnx = pytest.importorskip("onnx")
    from welkor.render.model import Model

    net = make().eval()
    wmodel = Model(recording_socket)
    wmodel.torch(net, image)
    content = wmodel.proto.onnx
    graph = onnx.load(content.onnx_filepath) if content.onnx_filepath else onnx.load_from_string(content.onnx_bytes)
    layer_list = [n.name for n in graph.graph.node if n.op_type == "Conv" and "Conv" in n.name]
    assert len(layer_list) == {TinyCNN: 3, Nested: 3}[make]
    for function, extra in (("gradcam", (None,)), ("guided_gradcam", ())):
        maps = getattr(wt, function)(net, 1, "one", image, *extra, layer_list=layer_list)
        assert list(maps) == layer_list
        wmodel.xai_previews(maps, function)
    wmodel.update()


def torchvision_model(name, **options):
    """A torchvision model without weights, in eval mode, and a small input it runs on."""
    models = pytest.importorskip("torchvision.models")
    torch.manual_seed(0)
    return getattr(models, name)(weights=None, num_classes=4, **options).eval(), torch.rand(1, 3, 32, 32)


@pytest.mark.parametrize("make", [
    torch_models.residual_stack,
    torch_models.lookalikes,
    pytest.param(lambda: torchvision_model("resnet18"), id="resnet18", marks=pytest.mark.slow),
    # its auxiliary classifiers' convolutions never run in eval mode: the graph has no node for them
    pytest.param(lambda: torchvision_model("googlenet", init_weights=False), id="googlenet", marks=pytest.mark.slow),
])
def test_maps_without_a_layer_list_are_keyed_by_the_model_objects_node_names(make, engine, ctx):
    """Called alone (no layer list), the maps come keyed by the names the model object gives the
    graph's convolutions, and the engine holds them under those names."""
    onnx = pytest.importorskip("onnx")
    net, x = make()
    wmodel = ctx.model().torch(net, x)
    graph = onnx.load(wmodel.proto.onnx.onnx_filepath).graph
    convs = [n.name for n in graph.node if n.op_type == "Conv"]
    wmodel.update()
    shapes = [list(x.shape[2:])] * len(convs)
    for function, extra in (("gradcam", (None,)), ("guided_gradcam", ())):
        maps = getattr(wt, function)(net, 1, "one", x, *extra, map_type="grayscale")
        assert list(maps) == convs
        wmodel.xai_previews(maps, function).update()
    held = {o["id"]: o for o in engine.scene()["objects"]}[wmodel.proto.id]
    assert held["summary"]["previews"] == {"gradcam": {"layers": convs, "shapes": shapes},
                                           "guided_gradcam": {"layers": convs, "shapes": shapes}}


@pytest.mark.slow
def test_lime_picture_through_the_real_explainer(model, tmp_path):
    pytest.importorskip("welkor.explain.torch.algorithms.lime_picture", reason="the LIME module is not here")
    np.random.seed(0)
    pixels = np.zeros((16, 16), np.uint8)
    pixels[:8, :8] = 255
    grey = Image.fromarray(pixels, mode="L")
    before = state_of(model)
    result = wt.lime_picture(model, grey, 4, min_weight=0.0, out_dir=str(tmp_path))
    assert result.shape == (16, 16, 3) and result.dtype == np.float64
    assert 0 <= result.min() and result.max() <= 1
    assert (tmp_path / "4_LIME.jpg").exists()
    assert_same_state(before, state_of(model))
    assert grey.mode == "L"
