// Explanation blocks: a captioned result image per image algorithm, on a two-column grid of
// explain_panel. Blocks are never removed; a later run refreshes a block by its name.
#pragma once

#include "welkor/explainboard/common.hpp"

namespace welkor::explainboard {

inline py::object build_block(py::handle self, const Args& a) {
    py::handle propname = a[0], image = a[1], text = a[2], scale = a[3];
    if (has(self, propname)) {
        call<"data">(attr_of(self, propname), image);
        call<"text">(attr_of(self, concat(propname, py::str("_txt"))), text);
        return {};
    }
    py::object ctx = core::get<"wcontext">(self);
    py::object img = ctx.attr("image")(image).attr("scale")(scale, scale, scale).attr("position")(8, -6, 0);
    py::object caption = ctx.attr("text")(text).attr("font")("roboto-mono").attr("font_size")(0.25)
                             .attr("billboard")(true).attr("color")(py::make_tuple(0.7, 0.7, 0.75))
                             .attr("chars_per_line")(50);
    py::setattr(self, propname, img);
    py::setattr(self, concat(propname, py::str("_txt")), caption);
    py::object panel = core::get<"explain_panel">(self);
    call<"add_wobj">(panel, caption);
    call<"add_wobj">(panel, img);
    py::object images = core::get<"images">(self);
    if (PyObject_SetItem(images.ptr(), caption.ptr(), img.ptr()) != 0) throw py::error_already_set();
    return {};
}

// Block i goes left when i is even (opening a row 3.5 lower), right when odd; caption first.
inline py::object layout_xai(py::handle self, const Args&) {
    double caption_y = 5.8, image_y = 2.7;
    py::list blocks(core::get<"images">(self).attr("items")());
    py::ssize_t i = 0;
    for (py::handle block : blocks) {
        double caption_x = 4.0, image_x = 4.0;
        if (i % 2 != 1) {
            caption_y -= 3.5;
            image_y -= 3.5;
            caption_x = -2.8;
            image_x = -3.0;
        }
        py::object caption = block[py::int_(0)], img = block[py::int_(1)];
        call<"update">(caption.attr("position")(caption_x, caption_y, 0));
        call<"update">(img.attr("position")(image_x, image_y, 0));
        ++i;
    }
    return {};
}

}  // namespace welkor::explainboard
