"""PredictBoard's inference refuses a class table, a model or targets it cannot show, saying which
argument holds what and what it needs, before anything of the sample is shown."""
import numpy as np
import pytest

from helpers.fakes import FakeContext, FakeObject
from welkor.predictboard import PredictBoard

torch = pytest.importorskip("torch")

NAMES = ["ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen", "ibis", "jay"]


class ScoresKeras:
    """A Keras model's predict: `classes` scores, sample k best at class k."""

    def __init__(self, classes):
        self.classes = classes

    def predict(self, batch):
        scores = np.zeros((1, self.classes), np.float32)
        scores[0, int(batch.reshape(-1)[0]) % self.classes] = 3.0
        return scores


def keras_run(classes, table, labels):
    data = np.repeat(np.arange(4, dtype=np.uint8), 4).reshape(4, 2, 2, 1)
    ctx = FakeContext()
    board = PredictBoard(ScoresKeras(classes), ctx, FakeObject(ctx.log, "Model", "wmodel"))
    return ctx, lambda: board.keras_inference(data, labels, table)


def torch_run(classes, table, labels):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * 2 * 2, classes))
    x = torch.rand(4, 3, 2, 2)
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, torch.as_tensor(labels)), batch_size=2)
    ctx = FakeContext()
    board = PredictBoard(model, ctx, FakeObject(ctx.log, "Model", "wmodel"))
    return ctx, lambda: board.pytorch_inference("cpu", loader, lambda out, target: torch.zeros(()), table,
                                                model_name="absent/model.onnx")


def one_hot(classes):
    return np.eye(classes, dtype=np.float32)[[0, 1, 2, 3]]


@pytest.mark.parametrize("run", [keras_run, torch_run], ids=["keras", "torch"])
@pytest.mark.parametrize("classes, table, labels, error, text", [
    (10, NAMES, np.arange(4), AttributeError,
     r"^image_table must be a mapping whose keys name the classes in class order \(a dict: the key at position k "
     r"names class k\), not \['ant', .*\(list\); a list of names makes one as dict.fromkeys\(names\)$"),
    (10, dict.fromkeys(NAMES[:6]), np.arange(4), IndexError,
     r"^image_table has 6 keys, and the model gives 10 classes: it needs one key per class, the key at position k "
     r"naming class k$"),
    (3, dict.fromkeys(NAMES[:3]), np.arange(4) % 3, IndexError,
     r"^PredictBoard's model gives 3 class scores per sample, and the board shows the five best classes: it "
     r"needs a classifier of at least five classes$"),
    (10, dict.fromkeys(NAMES), one_hot(10), TypeError,
     r"must be a class index \(an integer\), not a (torch\.)?float32 array of shape \(10,\): one-hot labels give "
     r"their class indices as labels.argmax\(1\)$"),
    (10, dict.fromkeys(NAMES), np.array([12, 0, 0, 0]), IndexError,
     r"is class 12, and image_table has 10 keys: it needs one key per class the model has, the key at position k "
     r"naming class k$"),
], ids=["table-list", "fewer-names", "fewer-than-five", "one-hot", "target-unnamed"])
def test_what_inference_cannot_show_is_named(run, classes, table, labels, error, text):
    ctx, infer = run(classes, table, labels)
    with pytest.raises(error, match=text) as info:
        infer()
    if "class index" in text or "is class 12" in text:  # the target is named where it was found
        assert str(info.value).startswith("test_data_id[0] " if run is keras_run else
                                          "the target of sample 0 in batch 0 of test_loader ")
    assert [c.obj.kind for c in ctx.sends() if c.obj.kind in ("Text", "Image")] == []
