"""The ONNX graph tap on a 2,000-node graph against onnx's own shape inference plus save.

Run: PYTHONPATH=<build>/python python benchmarks/bench_node_tap.py
Goal: node_tap (load, expose, infer, check, save) within 2x of
onnx.shape_inference.infer_shapes + onnx.save on the same graph.
"""
import os
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from welkor.node_tap import node_tap

NODES = 2000


def build(n=NODES):
    """A chain of small float32 layers (Conv, Relu, Add, Sigmoid, Mul) with their weights."""
    rng = np.random.default_rng(0)
    nodes, inits, prev = [], [], "x"
    for i in range(n):
        out = f"t{i}"
        kind = i % 5
        if kind == 0:
            inits.append(numpy_helper.from_array(rng.standard_normal((4, 4, 1, 1)).astype(np.float32), f"w{i}"))
            nodes.append(helper.make_node("Conv", [prev, f"w{i}"], [out], name=f"conv{i}"))
        elif kind in (2, 4):
            inits.append(numpy_helper.from_array(rng.standard_normal((1, 4, 1, 1)).astype(np.float32), f"c{i}"))
            nodes.append(helper.make_node("Add" if kind == 2 else "Mul", [prev, f"c{i}"], [out], name=f"n{i}"))
        else:
            nodes.append(helper.make_node("Relu" if kind == 1 else "Sigmoid", [prev], [out], name=f"n{i}"))
        prev = out
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                              [helper.make_tensor_value_info(prev, TensorProto.FLOAT, [1, 4, 8, 8])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def best(fn, runs=15):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), float(np.median(times))


def main():
    model = build()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "chain.onnx")
        onnx.save(model, path)
        baseline_out = os.path.join(tmp, "baseline.onnx")
        loaded = onnx.load(path)

        def baseline():
            onnx.save(onnx.shape_inference.infer_shapes(loaded), baseline_out)

        def ours():
            node_tap(path, False)

        baseline(), ours()  # warm up
        b_best, b_med = best(baseline)
        o_best, o_med = best(ours)
        exposed = len(onnx.load(os.path.join(tmp, "chain_exposed_nodes.onnx")).graph.output) - 1
    print(f"graph: {NODES} nodes, {exposed} outputs exposed")
    print(f"  infer_shapes + save (baseline): best {b_best * 1e3:7.1f} ms, median {b_med * 1e3:7.1f} ms")
    print(f"  node_tap (load..check..save):   best {o_best * 1e3:7.1f} ms, median {o_med * 1e3:7.1f} ms")
    print(f"  ratio node_tap / baseline: best {o_best / b_best:.2f}x, median {o_med / b_med:.2f}x (goal <= 2x)")


if __name__ == "__main__":
    main()
