"""PredictBoard's Keras paths: a model whose fit and predict are recorded, and a tiny tf-keras model."""
import numpy as np
import pytest

from helpers.fakes import Call, FakeContext, FakeObject
from welkor.predictboard import PredictBoard

NAMES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]


class RecordedKeras:
    """fit and predict logged into the context's log; predict scores sample k best at class k."""

    def __init__(self, log, classes=10):
        self.log = log
        self.classes = classes

    def fit(self, *args, **kwargs):
        self.log.append(Call(self, "fit", args, kwargs))

    def predict(self, batch):
        self.log.append(Call(self, "predict", (batch,)))
        k = int(batch.reshape(-1)[0]) % self.classes
        scores = np.zeros((1, self.classes), np.float32)
        scores[0, k] = 5.0
        scores[0, (k + 1) % self.classes] = 2.0
        return scores


@pytest.fixture
def ctx():
    return FakeContext()


def make_board(ctx, classes=10):
    model = RecordedKeras(ctx.log, classes)
    return PredictBoard(model, ctx, FakeObject(ctx.log, "Model", "wmodel")), model


def events(ctx, board):
    """fit/predict and the model object's calls, in order."""
    return [c.name for c in ctx.log if c.obj in (board.model, board.wmodel)]


def model_calls(ctx, name):
    return [(c.args, c.kwargs) for c in ctx.log if isinstance(c.obj, RecordedKeras) and c.name == name]


def data10():
    # sample k holds the value k everywhere, so a batch says which sample it is
    return np.repeat(np.arange(10, dtype=np.uint8), 28 * 28).reshape(10, 28, 28, 1)


# --- training -------------------------------------------------------------------------------------------

def test_training_defaults_fit_once_then_send_sample_zero(ctx):
    board, model = make_board(ctx)
    data, ids = data10(), np.arange(10)
    assert board.keras_training(data, ids, classes=None) is model
    fit = model_calls(ctx, "fit")
    assert len(fit) == 1
    assert fit[0][0][0] is data and fit[0][0][1] is ids
    assert fit[0][1] == dict(batch_size=8, verbose=1, validation_split=0.2, shuffle=True)
    w = board.wmodel.calls()
    assert [n for n, *_ in w] == ["keras", "inputs", "update"]
    assert w[0][1] == (model,) and w[0][2] == {"name": "keras_model"}
    assert w[1][1][0].shape == (1, 28, 28, 1) and w[1][1][0][0, 0, 0, 0] == 0


def test_training_alternates_fit_and_send_showing_the_next_sample(ctx):
    board, model = make_board(ctx)
    board.keras_training(data10(), np.arange(10), [], "Classification", "m", 0.1, 4, 3, 0)
    assert events(ctx, board) == ["fit", "keras", "inputs", "update"] * 3
    shown = [c[1][0][0, 0, 0, 0] for c in board.wmodel.calls() if c[0] == "inputs"]
    assert shown == [0, 1, 2]
    fit = model_calls(ctx, "fit")
    assert fit[0][1] == dict(batch_size=4, verbose=0, validation_split=0.1, shuffle=True)
    assert all("epochs" not in f[1] for f in fit)


@pytest.mark.parametrize("model_type", ["regression", "classification ", "CLASSIFICATIONS"])
def test_other_model_types_do_nothing(ctx, model_type):
    board, _ = make_board(ctx)
    assert board.keras_training(data10(), np.arange(10), None, model_type=model_type) is None
    assert events(ctx, board) == []


@pytest.mark.parametrize("epochs, error, fits", [(0, None, 0), (-2, None, 0), (1.5, TypeError, 0),
                                                 (12, IndexError, 11)])
def test_training_epoch_edges(ctx, epochs, error, fits):
    board, model = make_board(ctx)
    if error:
        with pytest.raises(error):
            board.keras_training(data10(), np.arange(10), None, epochs=epochs)
    else:
        assert board.keras_training(data10(), np.arange(10), None, epochs=epochs) is model
    assert events(ctx, board).count("fit") == fits
    assert events(ctx, board).count("update") == min(fits, 10)
    with pytest.raises(AttributeError):
        board.keras_training(data10(), np.arange(10), None, model_type=None)


# --- inference ------------------------------------------------------------------------------------------

def test_inference_shows_the_debug_sample(ctx, capsys):
    board, model = make_board(ctx)
    table = {n: i for i, n in enumerate(NAMES)}
    data = data10()
    targets = np.array([3, 3, 3, 3, 0, 0, 0, 0, 0, 0])
    assert board.keras_inference(data, targets, table, debug_data_index=3) is model
    assert capsys.readouterr().out == "This is top prediction three\n"
    [((batch,), _)] = model_calls(ctx, "predict")
    assert batch.shape == (1, 28, 28, 1) and batch[0, 0, 0, 0] == 3
    sent = [(c.obj, c.name) for c in ctx.log if c.name == "update"]
    w = board.wmodel
    panels = [board.super_panel] + [getattr(board, n)[0] for n in
                                    ("all_panel_io", "all_panel_bar", "all_panel_input", "all_panel_output")]
    texts = [getattr(board, n)[0] for n in ("all_wtxt_prediction", "all_wtxt_1", "all_wtxt_2", "all_wtxt_3",
                                            "all_wtxt_4", "all_wtxt_5", "all_wtxt_output", "all_wtxt_target",
                                            "all_time_wtxt")]
    assert [o for o, _ in sent] == [w] + panels + [board.all_images[0]] + texts
    inputs = [c for c in w.calls() if c[0] == "inputs"]
    assert inputs[0][1][0][0, 0, 0, 0] == 3
    img = board.all_images[0].calls()
    assert img[1:] == [("scale", (120 / 28,) * 3, {}), ("position", (-3, -5.5, -10), {}), img[3]]
    pixels = img[3][2]["data"]
    assert img[3][0] == "update" and pixels.shape == (28, 28) and pixels.dtype == np.float32
    assert pixels[0, 0] == np.float32(3 / 255.0)
    t = [o.calls()[-2:] for o in texts]
    p_best = np.exp(np.float32(5.0)) / (np.exp(np.float32(5.0)) + np.exp(np.float32(2.0)) + 8)
    assert t[0][0] == ("text", ("PREDICTED",), {})
    assert board.all_wtxt_1[0].calls()[-3:] == [("text", ("three: " + str(np.float32(p_best)),), {}),
                                                ("color", ((0.6, 0.7, 0.24),), {}), ("update", (), {})]
    assert t[2][0][1][0].startswith("four: ")
    assert t[6][0] == ("text", ("TARGET",), {})
    assert t[7][0] == ("text", ("three",), {})
    assert t[8][0] == ("text", ("#3",), {})
    assert all(o.calls().count(("color", ((0.6, 0.7, 0.24),), {})) == 0 for o in texts[2:6])


@pytest.mark.parametrize("classes, probabilities, error", [
    (np.array([3, 10, 1, 2, 4, 5, 6, 7, 8, 9]), 10, r"^classes\[0\] is class 10, and image_table has 10 keys"),
    (np.array([3, -11, 1, 2, 4, 5, 6, 7, 8, 9]), 10, r"^classes\[0\] is class -11, and image_table has 10 keys"),
    (np.arange(7), 10, "^image_table has 10 keys, and the model gives 7 classes"),  # fewer classes than names
    (np.arange(10), 6, "out of bounds"),  # fewer probabilities
])
def test_a_ranking_that_does_not_fit_the_table_is_refused(ctx, classes, probabilities, error):
    class Ranked(PredictBoard):
        def postprocess(self, scores):
            return classes, np.full(probabilities, 0.1, np.float32)

    board = Ranked(RecordedKeras(ctx.log), ctx, FakeObject(ctx.log, "Model", "wmodel"))
    with pytest.raises(IndexError, match=error):
        board.keras_inference(data10(), np.arange(10), {n: i for i, n in enumerate(NAMES)})


class SoftmaxKeras(RecordedKeras):
    """predict ends in a soft-max, as Dense(10, activation="softmax") does: sample k is class k at 0.998."""

    def predict(self, batch):
        super().predict(batch)
        k = int(batch.reshape(-1)[0]) % self.classes
        p = np.full((1, self.classes), 0.002 / (self.classes - 1), np.float32)
        p[0, k] = 0.998
        return p


def test_a_model_ending_in_a_softmax_shows_its_own_probabilities(ctx, capsys):
    model = SoftmaxKeras(ctx.log)
    board = PredictBoard(model, ctx, FakeObject(ctx.log, "Model", "wmodel"))
    board.keras_inference(data10(), np.arange(10), {n: i for i, n in enumerate(NAMES)}, debug_data_index=3)
    rows = [[c for c in getattr(board, f"all_wtxt_{k}")[0].calls() if c[0] == "text"][-1][1][0] for k in range(1, 6)]
    assert rows[0] == "three: 0.998"
    assert all(r.endswith(": " + str(np.float32(0.002 / 9))) for r in rows[1:])


@pytest.mark.parametrize("layout", ["C", "fortran", "strided"])
@pytest.mark.parametrize("index", [7, np.int64(7)], ids=["int", "numpy-int"])
def test_the_samples_handed_on_are_copies_as_list_indexing_makes(ctx, capsys, layout, index):
    base = data10()
    data = {"C": base, "fortran": np.asfortranarray(base), "strided": np.repeat(base, 2, axis=2)[:, :, ::2]}[layout]
    board, _ = make_board(ctx)
    board.keras_inference(data, np.zeros(10, int), {n: 0 for n in NAMES}, debug_data_index=index)
    want = data[[7]]
    [((batch,), _)] = model_calls(ctx, "predict")
    [(_, (sent,), _)] = [c for c in board.wmodel.calls() if c[0] == "inputs"]
    for got in (batch, sent):
        assert got.dtype == want.dtype and got.shape == want.shape and np.array_equal(got, want)
        assert not np.shares_memory(got, data)
        assert got.flags.c_contiguous == want.flags.c_contiguous and got.flags.f_contiguous == want.flags.f_contiguous
    pixels = board.all_images[0].calls()[-1][2]["data"]
    assert np.array_equal(pixels, np.squeeze(want).astype(np.float32) / 255.0)


def test_a_second_inference_reuses_the_panel_and_marks_a_miss(ctx, capsys):
    board, _ = make_board(ctx)
    table = {n: i for i, n in enumerate(NAMES)}
    board.keras_inference(data10(), np.zeros(10, int), table)
    assert board.panels_were_created is True
    first = board.all_wtxt_1[0]
    start = len(ctx.log)
    board.keras_inference(data10(), np.zeros(10, int), table, debug_data_index=5)
    sent = [c.obj.kind for c in ctx.log[start:] if c.name == "update"]
    assert sent == ["Model", "Image"] + ["Text"] * 9
    assert board.all_wtxt_1[0] is first
    assert first.calls()[-2] == ("color", ((0.9, 0.3, 0.3),), {})
    assert capsys.readouterr().out.splitlines() == ["This is top prediction zero", "This is top prediction five"]


@pytest.mark.parametrize("table, target, colour", [
    ({i: f"digit {i}" for i in range(10)}, 3, (0.6, 0.7, 0.24)),  # keys that are not texts
    ({i: f"digit {i}" for i in range(10)}, 4, (0.9, 0.3, 0.3)),
    ({k: None for k in [0, 1, 2, "3", 3, 5, 6, 7, 8, 9]}, 4, (0.9, 0.3, 0.3)),  # "3" is another class than 3
])
def test_the_best_class_is_compared_with_the_target_as_the_table_holds_them(ctx, capsys, table, target, colour):
    board, _ = make_board(ctx)
    board.keras_inference(data10(), np.full(10, target), table, debug_data_index=3)
    assert board.all_wtxt_1[0].calls()[-2] == ("color", (colour,), {})
    assert board.all_wtxt_target[0].calls()[-2] == ("text", (list(table)[target],), {})
    assert capsys.readouterr().out == "This is top prediction 3\n"


@pytest.mark.parametrize("index", [10, -1])
def test_a_debug_index_outside_the_data_lays_out_then_fails(ctx, index, capsys):
    board, _ = make_board(ctx)
    with pytest.raises(IndexError):
        board.keras_inference(data10(), np.zeros(10, int), {n: 0 for n in NAMES}, debug_data_index=index)
    assert model_calls(ctx, "predict") == []
    assert board.panels_were_created is True
    assert any(c[0] == "update" for c in board.all_images[0].calls()) == (index == -1)


def test_a_table_longer_than_the_outputs_fails_before_showing(ctx):
    board, _ = make_board(ctx, classes=6)
    with pytest.raises(IndexError):
        board.keras_inference(data10(), np.zeros(10, int), {n: 0 for n in NAMES})
    assert board.panels_were_created is False


def test_fewer_than_five_classes_fail_before_anything_is_shown(ctx, capsys):
    board, _ = make_board(ctx, classes=3)
    with pytest.raises(IndexError, match="gives 3 class scores per sample"):
        board.keras_inference(data10(), np.zeros(10, int), {n: 0 for n in NAMES[:3]})
    assert board.panels_were_created is False and capsys.readouterr().out == ""


class VerboseKeras(RecordedKeras):
    def predict(self, batch, verbose="auto"):
        self.log.append(Call(self, "predict", (batch,), {"verbose": verbose}))
        return np.arange(self.classes, dtype=np.float32)[None, :]


class KwargsKeras(VerboseKeras):
    def predict(self, batch, **kwargs):
        return super().predict(batch, **kwargs)


@pytest.mark.parametrize("kind", [VerboseKeras, KwargsKeras])
@pytest.mark.parametrize("verbose", [None, 0, 2])
def test_inference_hands_its_verbose_to_predict(ctx, capsys, kind, verbose):
    model = kind(ctx.log)
    board = PredictBoard(model, ctx, FakeObject(ctx.log, "Model", "wmodel"))
    table = {n: i for i, n in enumerate(NAMES)}
    if verbose is None:
        board.keras_inference(data10(), np.zeros(10, int), table)
    else:
        board.keras_inference(data10(), np.zeros(10, int), table, verbose=verbose)
    [(_, kwargs)] = model_calls(ctx, "predict")
    assert kwargs == {"verbose": 1 if verbose is None else verbose}


def test_a_predict_that_takes_only_the_batch_gets_only_the_batch(ctx, capsys):
    board, model = make_board(ctx)
    table = {n: i for i, n in enumerate(NAMES)}
    board.keras_inference(data10(), np.zeros(10, int), table, verbose=0)
    [(args, kwargs)] = model_calls(ctx, "predict")
    assert len(args) == 1 and kwargs == {}
    got = []
    model.predict = lambda batch, verbose="auto": got.append(verbose) or np.ones((1, 10), np.float32)
    board.keras_inference(data10(), np.zeros(10, int), table, verbose=0)
    model.predict = lambda batch: got.append("batch only") or np.ones((1, 10), np.float32)
    board.keras_inference(data10(), np.zeros(10, int), table, verbose=0)
    assert got == [0, "batch only"]


# --- a tiny real tf-keras classifier --------------------------------------------------------------------

@pytest.mark.slow
def test_a_tiny_keras_classifier_trains_and_runs(keras, capsys):
    ctx = FakeContext()
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)), keras.layers.Conv2D(2, 3, name="conv"),
                              keras.layers.Flatten(), keras.layers.Dense(6, activation="softmax")])
    model.compile(optimizer="adam", loss="sparse_categorical_crossentropy")
    rng = np.random.default_rng(0)
    data = rng.integers(0, 256, (12, 8, 8, 1)).astype(np.float32)
    ids = rng.integers(0, 6, 12)
    board = PredictBoard(model, ctx, FakeObject(ctx.log, "Model", "wmodel"))
    assert board.keras_training(data, ids, None, epochs=2, verbose=0) is model
    table = {f"c{i}": i for i in range(6)}
    assert board.keras_inference(data, ids, table, debug_data_index=2) is model
    best = capsys.readouterr().out.split()[-1]
    own = model.predict(data[[2]], verbose=0)[0]
    assert best == list(table)[int(np.argmax(own))]
    rows = [getattr(board, f"all_wtxt_{k}")[0].calls() for k in range(1, 6)]
    probs = [r[-2 if k else -3][1][0].split(": ")[1] for k, r in enumerate(rows)]
    assert probs == [str(v) for v in np.sort(own)[::-1][:5]]  # the model's own soft-max, not a second one


@pytest.mark.slow
def test_a_quiet_keras_run_prints_only_its_own_line(keras, capsys):
    ctx = FakeContext()
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((4, 4, 1)), keras.layers.Flatten(),
                              keras.layers.Dense(6, activation="softmax")])
    model.compile(optimizer="adam", loss="sparse_categorical_crossentropy")
    data = np.random.default_rng(0).integers(0, 256, (8, 4, 4, 1)).astype(np.float32)
    ids = np.arange(8) % 6
    board = PredictBoard(model, ctx, FakeObject(ctx.log, "Model", "wmodel"))
    table = {f"c{i}": i for i in range(6)}
    board.keras_training(data, ids, None, verbose=0)
    board.keras_inference(data, ids, table, verbose=0)
    out = capsys.readouterr().out
    assert out.startswith("This is top prediction c") and out.count("\n") == 1
    board.keras_inference(data, ids, table)  # verbose=1: Keras' progress bar for the one predict
    assert "1/1" in capsys.readouterr().out
