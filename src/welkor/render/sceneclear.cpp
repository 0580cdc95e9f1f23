// welkor.render.sceneclear: SceneClear, the command that asks the engine to clear its scene.
// Constructing it sends it.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

WELKOR_MODULE(sceneclear, m) {
    m.doc() = "The SceneClear command: constructing it asks the engine to clear its scene.";
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    core::import_all(m, "welkor.socket");
    core::define_command<"sceneclear", "clear">(
        m, wobj, "SceneClear", "Asks the engine to clear its scene: the constructor sends the request at once.");
}
