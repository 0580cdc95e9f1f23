"""A short scene in the stand-in Welkor engine.

Starts the stand-in engine on a free port, lays out panels with background, border and camera,
routes scene objects into them, moves them, deletes one, and prints the scene that the engine
holds at the end.
"""
from welkor.engine import launch
from welkor.render.panel import Panel
from welkor.render.wobj import Wobj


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


def main():
    engine = launch()
    try:
        print(f"stand-in engine at {engine.address}")
        objects = build(engine.socket())
        for role in ("main", "left", "right"):
            print(f"panel {role!r} has id {objects[role].proto.id}")
        print(f"deleted {objects['markers'][2].get_name()}")
    finally:
        output = engine.stop()
    print(output, end="")


if __name__ == "__main__":
    main()
