"""PredictBoard's PyTorch paths with a tiny real classifier and recording stand-ins."""
import warnings

import numpy as np
import pytest

from helpers.fakes import FakeContext, FakeObject
from welkor.predictboard import PredictBoard

torch = pytest.importorskip("torch")
nn = torch.nn

CLASSES = ["ant", "bee", "cat", "dog", "eel", "fox"]


def tiny_model(seed=0):
    torch.manual_seed(seed)
    return nn.Sequential(nn.Conv2d(3, 2, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(2), nn.Flatten(),
                         nn.Linear(8, len(CLASSES)))


def loader(n, batch, seed=1, size=8):
    g = torch.Generator().manual_seed(seed)
    x = torch.rand(n, 3, size, size, generator=g)
    y = torch.randint(0, len(CLASSES), (n,), generator=g)
    return torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=batch)


class ScriptedLoss:
    """A loss whose item() values follow a script; backward and the rest come from a real loss."""

    def __init__(self, values):
        self.values = list(values)

    def __call__(self, output, target):
        real = nn.functional.cross_entropy(output, target)
        value = self.values.pop(0)

        class L:
            def item(self):
                return value

            def backward(self):
                real.backward()

        return L()


@pytest.fixture
def ctx():
    return FakeContext()


def make_board(ctx, model=None):
    return PredictBoard(model if model is not None else tiny_model(), ctx, FakeObject(ctx.log, "Model", "wmodel"))


def wmodel_calls(board):
    return board.wmodel.calls()


# --- validation pass ------------------------------------------------------------------------------------

def test_validation_averages_per_batch_and_counts_on_the_whole_dataset(ctx, capsys):
    board = make_board(ctx)
    test = loader(10, 4)
    board.model.train()
    losses = ScriptedLoss([0.25, 0.5, 0.75])
    avg, acc = board.pytorch_test_loss("cpu", test, losses)
    with torch.no_grad():
        x, y = test.dataset.tensors
        correct = int((board.model(x).argmax(1) == y).sum())
    assert avg == pytest.approx(0.5) and acc == correct / 10
    assert capsys.readouterr().out == f"Validation set: Average loss: 0.500000, Accuracy: {correct}/10 " \
                                      f"({100 * correct / 10:.0f}%)\n\n"
    assert not board.model.training and torch.is_grad_enabled()
    assert sends(ctx) == []


def sends(ctx):
    return [c for c in ctx.log if c.name in ("update", "delete")]


def test_validation_of_an_empty_loader_divides_by_zero(ctx, capsys):
    board = make_board(ctx)
    with pytest.raises(ZeroDivisionError):
        board.pytorch_test_loss("cpu", torch.utils.data.DataLoader([]), nn.CrossEntropyLoss())
    assert capsys.readouterr().out == ""
    assert torch.is_grad_enabled()


# --- training pass ---------------------------------------------------------------------------------------

def test_training_prints_batches_averages_and_sends_each_epoch(ctx, capsys):
    board = make_board(ctx)
    train, test = loader(24, 8), loader(8, 8, seed=2)
    before = [p.clone() for p in board.model.parameters()]
    opt = torch.optim.SGD(board.model.parameters(), lr=0.1)
    assert board.pytorch_train("cpu", train, opt, 3, ScriptedLoss([0.9, 0.6, 0.3] + [1.0] * 3), test, None) \
        is board.model
    out = capsys.readouterr().out.splitlines()
    assert out[:3] == ["\tTraining batch 1 Loss: 0.900000", "\tTraining batch 2 Loss: 0.600000",
                       "\tTraining batch 3 Loss: 0.300000"]
    assert out[3] == "Training set: Average loss: 0.600000"
    assert out[4].startswith("Training set: Average Accuracy: 0.")
    assert out[5] == "Training on cpu"
    assert [line.split(":")[0] for line in out[6:] if line] == ["Validation set"] * 3
    assert any(not torch.equal(a, b) for a, b in zip(before, board.model.parameters()))
    calls = wmodel_calls(board)
    assert [c[0] for c in calls] == ["torch", "inputs", "update"] * 3
    last = train.dataset.tensors[0][16:24]
    for e in range(3):
        conv, shown = calls[3 * e], calls[3 * e + 1]
        assert conv[1] == (board.model,) and set(conv[2]) == {"inputs", "name", "opset_version"}
        assert torch.equal(conv[2]["inputs"], last[[1]])
        assert conv[2]["name"] == "pytorch_model" and conv[2]["opset_version"] == 12
        assert isinstance(shown[1][0], np.ndarray) and np.array_equal(shown[1][0], last[[e + 1]].numpy())
    assert not board.model.training


def test_training_accuracy_is_a_fraction_of_the_dataset(ctx, capsys):
    board = make_board(ctx)
    x = torch.rand(10, 3, 8, 8)
    with torch.no_grad():
        pred = board.model(x).argmax(1)
    y = pred.clone()
    y[7:] = (pred[7:] + 1) % len(CLASSES)  # 7 of 10 right before the (tiny) step
    train = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=10)
    opt = torch.optim.SGD(board.model.parameters(), lr=0.0)
    board.pytorch_train("cpu", train, opt, 0, nn.CrossEntropyLoss(), None, None)
    out = capsys.readouterr().out.splitlines()
    assert out[2] == "Training set: Average Accuracy: 0.700000"
    assert wmodel_calls(board) == [] and board.model.training


@pytest.mark.parametrize("model_type", ["regression", "classification "])
def test_training_other_model_types_return_at_once(ctx, capsys, model_type):
    board = make_board(ctx)
    board.model.eval()
    assert board.pytorch_train("cpu", loader(4, 2), None, 1, None, None, None, model_type=model_type) is board.model
    assert capsys.readouterr().out == "" and not board.model.training and wmodel_calls(board) == []


@pytest.mark.parametrize("n, epochs, converted, shown", [
    (9, 1, 0, [0]),  # a last batch of one sample
    (10, 2, 1, [1, 0]),  # of two: sample 2 is not there in epoch 2
    (10, 3, 1, [1, 0, 0]),
    (12, 3, 1, [1, 2, 3]),  # full batches
])
def test_training_shows_sample_e_of_the_last_batch_or_sample_0(ctx, capsys, n, epochs, converted, shown):
    board = make_board(ctx)
    opt = torch.optim.SGD(board.model.parameters(), lr=0.1)
    train = loader(n, 4)
    board.pytorch_train("cpu", train, opt, epochs, nn.CrossEntropyLoss(), loader(4, 4), None)
    calls = wmodel_calls(board)
    assert [c[0] for c in calls] == ["torch", "inputs", "update"] * epochs
    last = train.dataset.tensors[0][(n - 1) // 4 * 4:]
    assert all(torch.equal(c[2]["inputs"], last[[converted]]) for c in calls[::3])
    assert [int(np.flatnonzero([np.array_equal(c[1][0][0], s.numpy()) for s in last])[0]) for c in calls[1::3]] \
        == shown
    assert capsys.readouterr().out.count("Validation set") == epochs


def test_training_an_empty_loader_reports_no_average(ctx, capsys):
    board = make_board(ctx)
    with pytest.raises(ValueError, match="no batch"):
        board.pytorch_train("cpu", torch.utils.data.DataLoader([]), None, 1, None, None, None)
    assert capsys.readouterr().out == ""


# --- inference run --------------------------------------------------------------------------------------

TEXT_LISTS = ["all_wtxt_prediction", "all_wtxt_1", "all_wtxt_2", "all_wtxt_3", "all_wtxt_4", "all_wtxt_5",
              "all_wtxt_output", "all_wtxt_target", "all_time_wtxt"]


def test_inference_shows_the_debug_sample_of_every_batch(ctx, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    board = make_board(ctx)
    board.model.train()
    test = loader(8, 4, size=32)
    table = {n: i for i, n in enumerate(CLASSES)}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert board.pytorch_inference("cpu", test, nn.CrossEntropyLoss(), table, debug_data_index=2) is board.model
    assert capsys.readouterr().out == ""
    assert not board.model.training and torch.is_grad_enabled()
    kinds = [(c.obj.kind, c.name) for c in sends(ctx)]
    per_batch = [("Model", "update"), ("Image", "update")] + [("Text", "update")] * 9
    assert kinds == per_batch[:1] + [("Panel", "update")] * 5 + per_batch[1:] + per_batch
    calls = wmodel_calls(board)
    assert [c[0] for c in calls] == ["torch", "inputs", "update"] * 2
    x, y = test.dataset.tensors
    assert torch.equal(calls[0][2]["inputs"], x[[0]]) and torch.equal(calls[3][2]["inputs"], x[[5]])
    assert calls[0][2]["name"] == "pytorch_model" and calls[0][2]["opset_version"] == 12
    assert np.array_equal(calls[4][1][0], x[[6]].numpy())
    # the display ends on batch 2's sample 2
    img = board.all_images[0].calls()
    assert img[-3:-1] == [("scale", (3.75,) * 3, {}), ("position", (-3, -5, -10), {})]
    shown = img[-1][2]["data"]
    assert shown.dtype == np.float32 and np.array_equal(shown, x[6].numpy().transpose(1, 2, 0))
    with torch.no_grad():
        p = torch.softmax(board.model(x[[6]]), 1)[0].numpy()
    order = np.argsort(p)[::-1]
    rows = [getattr(board, f"all_wtxt_{k}")[0].calls() for k in range(1, 6)]
    expected = [CLASSES[order[k]] + ":" + str(p[order[k]]) for k in range(5)]
    assert [rows[0][-3][1][0]] + [r[-2][1][0] for r in rows[1:]] == expected
    right = CLASSES[order[0]] == CLASSES[int(y[6])]
    assert rows[0][-2] == ("color", ((0.6, 0.7, 0.24) if right else (0.9, 0.3, 0.3),), {})
    assert board.all_wtxt_target[0].calls()[-2] == ("text", (CLASSES[int(y[6])],), {})
    assert board.all_time_wtxt[0].calls()[-2] == ("text", ("#2",), {})
    assert board.all_wtxt_prediction[0].calls()[-2] == ("text", ("PREDICTED",), {})
    assert board.all_wtxt_output[0].calls()[-2] == ("text", ("TARGET",), {})


def test_a_model_ending_in_a_softmax_shows_its_own_probabilities(ctx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = nn.Sequential(tiny_model(), nn.Softmax(dim=1))
    with torch.no_grad():
        model[0][-1].weight.mul_(40)  # a confident classifier
    board = make_board(ctx, model)
    test = loader(2, 2)
    board.pytorch_inference("cpu", test, nn.CrossEntropyLoss(), {n: i for i, n in enumerate(CLASSES)})
    with torch.no_grad():
        p = model(test.dataset.tensors[0][[0]])[0].numpy()
    order = np.argsort(p)[::-1]
    rows = [getattr(board, f"all_wtxt_{k}")[0].calls() for k in range(1, 6)]
    assert [rows[0][-3][1][0]] + [r[-2][1][0] for r in rows[1:]] == \
        [CLASSES[order[k]] + ":" + str(p[order[k]]) for k in range(5)]
    assert p[order[0]] > 0.9


def test_inference_converts_with_sample_zero_when_the_batch_index_lies_beyond_the_batch(ctx, tmp_path,
                                                                                        monkeypatch):
    monkeypatch.chdir(tmp_path)
    board = make_board(ctx)
    test = loader(12, 2)
    board.pytorch_inference("cpu", test, nn.CrossEntropyLoss(), {n: 0 for n in CLASSES})
    x = test.dataset.tensors[0]
    conversions = [c[2]["inputs"] for c in wmodel_calls(board) if c[0] == "torch"]
    assert len(conversions) == 6
    expected = [x[[0]], x[[3]], x[[4]], x[[6]], x[[8]], x[[10]]]  # sample i while i < 2, else 0
    assert all(torch.equal(a, b) for a, b in zip(conversions, expected))


def test_an_existing_model_file_stops_every_conversion(ctx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "net.onnx").write_bytes(b"")
    board = make_board(ctx)
    board.pytorch_inference("cpu", loader(4, 2), nn.CrossEntropyLoss(), {n: 0 for n in CLASSES}, "net.onnx")
    assert [c[0] for c in wmodel_calls(board)] == ["inputs", "update"] * 2


def test_a_negative_debug_index_sends_no_input_but_shows_the_last_sample(ctx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    board = make_board(ctx)
    test = loader(3, 3)
    board.pytorch_inference("cpu", test, nn.CrossEntropyLoss(), {n: 0 for n in CLASSES}, debug_data_index=-1)
    assert [c[0] for c in wmodel_calls(board)] == ["torch"]
    assert np.array_equal(board.all_images[0].calls()[-1][2]["data"],
                          test.dataset.tensors[0][2].numpy().transpose(1, 2, 0))
    assert board.all_time_wtxt[0].calls()[-2] == ("text", ("#-1",), {})


def test_an_empty_loader_sends_nothing(ctx):
    board = make_board(ctx)
    board.model.train()
    assert board.pytorch_inference("cpu", [], None, {}) is board.model
    assert sends(ctx) == [] and not board.model.training and board.panels_were_created is False


def test_a_debug_index_beyond_the_last_batch_fails_after_the_panel(ctx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    board = make_board(ctx)
    with pytest.raises(IndexError):
        board.pytorch_inference("cpu", loader(5, 4), nn.CrossEntropyLoss(), {n: 0 for n in CLASSES},
                                debug_data_index=3)
    assert board.panels_were_created is True
    assert len([c for c in board.all_images[0].calls() if c[0] == "update"]) == 1
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("right", [True, False])
def test_integer_keys_are_compared_as_keys(ctx, tmp_path, monkeypatch, right):
    monkeypatch.chdir(tmp_path)
    board = make_board(ctx)
    x = torch.rand(2, 3, 8, 8)
    with torch.no_grad():
        best = int(board.model(x[[0]]).argmax())
    y = torch.tensor([best if right else (best + 1) % len(CLASSES)] * 2)
    test = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=2)
    board.pytorch_inference("cpu", test, nn.CrossEntropyLoss(), {i: n for i, n in enumerate(CLASSES)})
    assert board.all_wtxt_1[0].calls()[-2] == ("color", ((0.6, 0.7, 0.24) if right else (0.9, 0.3, 0.3),), {})
    assert board.all_wtxt_1[0].calls()[-3][1][0].startswith(f"{best}:")
    target = board.all_wtxt_target[0].calls()[-2][1][0]
    assert isinstance(target, int) and target == int(y[0])


def test_inference_arguments_are_checked(ctx):
    board = make_board(ctx)
    with pytest.raises(TypeError):
        board.pytorch_inference("cpu", [], None, {}, "m", 0, 12, 1)
    with pytest.raises(TypeError):
        board.pytorch_inference("cpu", [], None, {}, bogus=1)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        board.pytorch_inference("cpu", [(1, 2, 3)], None, {})
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        board.pytorch_test_loss("cpu", [(1,)], None)
    assert torch.is_grad_enabled()
