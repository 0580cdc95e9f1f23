// welkor.render.winclose: WinClose, the command that asks the engine to close its window.
// Constructing it sends it.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

WELKOR_MODULE(winclose, m) {
    m.doc() = "The WinClose command: constructing it asks the engine to close its window.";
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    core::import_all(m, "welkor.socket");
    core::define_command<"winclose", "close">(
        m, wobj, "WinClose", "Asks the engine to close its window: the constructor sends the request at once.");
}
