"""A short scene in the stand-in Welkor engine.

Starts the stand-in engine on a free port, lays out panels with background, border and camera,
routes scene objects into them, moves them and deletes one; then, through a context, shows a
table read from a CSV file, a point cloud file, a dial, a pie chart and an array laid out on a
grid, asks the engine a form query and reads the answer back. At the end it prints the scene
that the engine holds.
"""
import os
import pathlib
import tempfile

import numpy as np

import welkor
from welkor.array_codec import grid
from welkor.engine import launch
from welkor.render.dial import Dial
from welkor.render.form import Form
from welkor.render.numpy import Numpy
from welkor.render.panel import Panel
from welkor.render.pieplot import PiePlot
from welkor.render.ptcloud import PtCloud
from welkor.render.table import Table
from welkor.render.wobj import Wobj

# What the stand-in engine answers to a form query, by form type.
FORMS = {"Slider": {"values": [0.25, 0.75], "words": ["low", "high"], "parent_name": "controls"}}


class Marker(Wobj):
    """A scene object with no content of its own: a place in the scene."""

    def __init__(self, nsocket):
        super().__init__(nsocket, "Marker")

    def _clear_data(self):
        pass


def build(sock):
    """Builds the scene through `sock`; returns the objects by role."""
    main = Panel(sock, "main", 1.0, 1.0, 0.0, 0.0, "3d", 0)
    main.set_background_color((0.08, 0.08, 0.12)).set_border_color((1, 1, 1)).set_border_alpha(0.8)
    main.set_camera((0, 2, 12), (0, 0, 0)).update()

    left = Panel(sock, "left", 0.5, 1.0, 0.0, 0.0, "2d", 1)
    left.set_background_gradient(top_left=(0.9, 0.2, 0.2), bottom_right=(0.2, 0.2, 0.9)).border(2)
    right = Panel(sock, "right", 0.5, 1.0, 0.5, 0.0, "static", 1, has_border=False)
    right.remove_background().set_background_alpha(0.5)
    main.add_wobj(left).add_wobj(right)
    left.update()
    right.update()

    markers = [Marker(sock).position(i, 0, 0).scale(0.5, 0.5, 0.5).send_to(left).update() for i in range(3)]
    markers[1].position(1, 2, 0).rotation(0, 0, 0.785).update()  # moved

    mover = Marker(sock).send_to(right).position(-1, -1, 0).update()
    mover.auto_update()  # from here on every setter sends at once
    mover.position(0, 0, 0)
    mover.position(1, 1, 0)

    markers[2].delete()
    return {"main": main, "left": left, "right": right, "markers": markers, "mover": mover}


def build_content(ctx, workdir):
    """Content kinds in a panel of the context, on a grid; returns them by role."""
    board = ctx.panel("board", 0.5, 1.0, 0.5, 0.0, navigation="2d")
    board.set_background_color((0.1, 0.1, 0.15)).set_camera((0, 0, 12), (0, 0, 0)).update()

    csv = workdir / "scores.csv"
    csv.write_text("name,score\nada,3\nbob,5\ncy,4\n")
    table = Table(ctx.socket, str(csv)).header(0).column(["name", "score"])
    table[0:2]  # the first two rows
    cloud = PtCloud(ctx.socket, str(workdir / "points.ply")).point_size(0.05).point_is_circle(True)
    dial = Dial(ctx.socket).set_max(100).set_indicator_value(42.5)
    pie = PiePlot(ctx.socket).pielabels({"train": 0.7, "validation": 0.2, "test": 0.1})
    array = Numpy(ctx.socket, np.arange(12, dtype=np.float32).reshape(3, 4))
    items = [table, cloud, dial, pie, array]
    for item in items:
        item.send_to(board)
    # places each object and sends it with everything set above
    grid(items, cell_height=2, cell_width=2, num_columns=3, origin=(-2, 2, 0))

    form = Form(ctx.socket, "Slider")
    form.update()
    return {"board": board, "table": table, "cloud": cloud, "dial": dial, "pie": pie, "array": array,
            "form": form, "answer": (list(form.get_values(timeout=5)), list(form.get_words(timeout=5)),
                                     form.get_parent())}


def main():
    engine = launch(forms=FORMS)
    os.environ["WELKOR_ENGINE_ADDRESS"] = engine.address  # where every Context connects
    try:
        print(f"stand-in engine at {engine.address}")
        objects = build(engine.socket())
        for role in ("main", "left", "right"):
            print(f"panel {role!r} has id {objects[role].proto.id}")
        print(f"deleted {objects['markers'][2].get_name()}")

        with welkor.Context().launch() as ctx, tempfile.TemporaryDirectory() as tmp:
            content = build_content(ctx, pathlib.Path(tmp))
            values, words, parent = content["answer"]
            print(f"form 'Slider' answered values={values} words={words} parent={parent!r}")
    finally:
        output = engine.stop()
    print(output, end="")


if __name__ == "__main__":
    main()
