// The notification panel: one line of progress text in a small top-level panel, made on demand.
#pragma once

#include "welkor/explainboard/common.hpp"

namespace welkor::explainboard {

// An early return needs both attributes; if just one is there, the leftover is deleted and both
// are built again. set_notification_message and border_animation call this before they touch the
// text or the panel, so repeated messages reuse the same pair.
inline py::object make_notification_panel(py::handle self, const Args&) {
    if (has(self, core::interned<"wtxt_notification">()) && has(self, core::interned<"notification_panel">()))
        return {};
    call<"_delete_notification_panel">(self);
    py::object ctx = core::get<"wcontext">(self);
    py::object panel = ctx.attr("panel")("notification_panel", "width"_a = 0.265, "height"_a = 0.0347,
                                         "screen_x"_a = 0.4, "screen_y"_a = 0.95, "has_border"_a = false,
                                         "navigation"_a = "");
    // Stored before the updates: if a step raises before the text is stored, the next call finds a
    // panel without a text, deletes it and starts over.
    core::set<"notification_panel">(self, panel);
    call<"update">(panel.attr("set_background_color")(py::make_tuple(0.04, 0.04, 0.06))
                       .attr("set_background_alpha")(0.5)
                       .attr("border")(2)
                       .attr("set_border_color")(py::make_tuple(0.01, 0.01, 0.02)));
    py::object text = ctx.attr("text")("Loading...").attr("align")("center").attr("font")("roboto-mono")
                          .attr("font_size")(2).attr("color")(py::make_tuple(0.7, 0.7, 0.8));
    core::set<"wtxt_notification">(self, text);
    call<"update">(call<"send_to">(text, panel));
    return {};
}

// The type check comes first, so a refused message does not create a panel.
inline py::object set_notification_message(py::handle self, const Args& a) {
    core::require_exact(a[0], &PyUnicode_Type, "message");
    call<"_make_notification_panel">(self);
    call<"update">(call<"text">(core::get<"wtxt_notification">(self), a[0]));
    return {};
}

// The text goes before the panel; an attribute is dropped only once its delete() returned.
inline py::object delete_notification_panel(py::handle self, const Args&) {
    for (py::handle name : {core::interned<"wtxt_notification">(), core::interned<"notification_panel">()}) {
        // Either one may be missing, on the first call or after a build that stopped halfway.
        if (!has(self, name)) continue;
        call<"delete">(attr_of(self, name));
        if (PyObject_DelAttr(self.ptr(), name.ptr()) != 0) throw py::error_already_set();
    }
    return {};
}

// The path is a template argument, so the lambda needs no capture and each path gets a body of its
// own.
template <core::Lit Path>
core::MethodBody border_animation() {
    return [](py::handle self, const Args&) -> py::object {
        call<"_make_notification_panel">(self);
        // The panel is read after the call above, which may just have replaced it.
        core::get<"wcontext">(self).attr("load")(Path.v, core::get<"notification_panel">(self),
                                                 "parse_api_tags"_a = false, "resolve_absolute_path"_a = false);
        return {};
    };
}

}  // namespace welkor::explainboard
