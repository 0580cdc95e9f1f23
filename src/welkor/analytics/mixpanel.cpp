// welkor.analytics.mixpanel: the client through which analytics reaches its service. This
// build talks to no service: every profile update and event is kept in memory, as given, so
// that it can be inspected.
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"

WELKOR_MODULE(mixpanel, m) {
    m.doc() = "Analytics client that keeps profile updates and events in memory.";

    core::Class cls(m, "Mixpanel", py::tuple(),
                    "Client for one analytics project.\n\n"
                    "``people_sets`` holds one ``(user_id, properties)`` tuple per profile update and\n"
                    "``events`` one ``(user_id, event_name, properties)`` tuple per event, in call order;\n"
                    "the objects are the ones the caller passed, not copies.");

    cls.def("__init__", {arg("token")}, [](py::handle self, const Args& a) -> py::object {
        if (!PyUnicode_Check(a[0].ptr())) core::raise(PyExc_TypeError, "the project token must be a str");
        // Private, and never part of a message or a repr: it is a deployment setting.
        core::set<"_token">(self, a[0]);
        core::set<"people_sets">(self, py::list());
        core::set<"events">(self, py::list());
        return {};
    });

    cls.def(
        "people_set", {arg("user_id"), arg("properties")},
        [](py::handle self, const Args& a) -> py::object {
            core::call<"append">(core::get<"people_sets">(self), py::make_tuple(a[0], a[1]));
            return {};
        },
        "Record a profile update for `user_id`.");

    cls.def(
        "track", {arg("user_id"), arg("event_name"), arg("properties")},
        [](py::handle self, const Args& a) -> py::object {
            core::call<"append">(core::get<"events">(self), py::make_tuple(a[0], a[1], a[2]));
            return {};
        },
        "Record the event `event_name` for `user_id`.");
}
