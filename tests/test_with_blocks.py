"""A `with` block run from C++ ends as the statement ends: __exit__ sees the error that ends the
block, a true result swallows it, and an error of __exit__ replaces it (with it as context).

Driven through PredictBoard's validation pass, whose loop runs in `with torch.no_grad():`; the
block's manager is swapped for a recording one."""
import traceback

import pytest

from helpers.fakes import FakeContext, FakeObject
from welkor.predictboard import PredictBoard

torch = pytest.importorskip("torch")
nn = torch.nn


class BrokenLoader:
    """One batch, then the error a broken data source raises."""

    dataset = [None, None]  # its samples, as the accuracy counts them

    def __iter__(self):
        g = torch.Generator().manual_seed(0)
        yield torch.rand(2, 3, 8, 8, generator=g), torch.tensor([0, 1])
        raise OSError("the data source went away")


class Block:
    """Stands in for torch.no_grad(): records each exit; `exit` decides what __exit__ does."""

    def __init__(self, log, exit):
        self.log, self.exit = log, exit

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, *exc):
        self.log.append(exc)
        return self.exit(exc)


def board():
    torch.manual_seed(0)
    ctx = FakeContext()
    return PredictBoard(nn.Sequential(nn.Flatten(), nn.Linear(3 * 8 * 8, 5)), ctx,
                        FakeObject(ctx.log, "Model", "wmodel"))


def validate(monkeypatch, exit, loader=None):
    """The validation pass, run with the block's manager swapped (torch itself uses no_grad while
    it makes the model, so the swap comes after)."""
    b, loss, log = board(), nn.CrossEntropyLoss(), []
    monkeypatch.setattr(torch, "no_grad", lambda: Block(log, exit))
    return log, lambda: b.pytorch_test_loss("cpu", loader or BrokenLoader(), loss)


def test_exit_sees_the_error_that_ends_the_block_and_the_error_goes_on(monkeypatch):
    log, run = validate(monkeypatch, lambda exc: False)
    with pytest.raises(OSError, match="the data source went away") as err:
        run()
    assert log[0] == "enter" and len(log) == 2
    kind, value, trace = log[1]
    assert kind is OSError and value is err.value
    assert "__iter__" in [frame.f_code.co_name for frame, _ in traceback.walk_tb(trace)]


def test_a_true_exit_swallows_the_error_and_the_run_goes_on(monkeypatch, capsys):
    log, run = validate(monkeypatch, lambda exc: True)
    average, accuracy = run()  # the one batch before the error counts
    assert log[1][0] is OSError
    assert capsys.readouterr().out.startswith("Validation set: Average loss: ")
    assert 0 <= accuracy <= 1 and average > 0


def test_an_error_of_exit_replaces_the_blocks_error_which_becomes_its_context(monkeypatch):
    def fail(exc):
        raise RuntimeError("exit failed")

    log, run = validate(monkeypatch, fail)
    with pytest.raises(RuntimeError, match="exit failed") as err:
        run()
    assert isinstance(err.value.__context__, OSError)
    assert err.value.__context__ is log[1][1]


def test_a_block_that_ends_normally_exits_with_no_error(monkeypatch):
    data = torch.utils.data.TensorDataset(torch.rand(4, 3, 8, 8), torch.tensor([0, 1, 2, 3]))
    log, run = validate(monkeypatch, lambda exc: None, torch.utils.data.DataLoader(data, batch_size=2))
    run()
    assert log == ["enter", (None, None, None)]
