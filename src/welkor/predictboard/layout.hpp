// The dashboard's panels and display objects: the super panel, and the IO panels stacked in it,
// each with a bar, an input and an output panel holding nine texts and one image.
#pragma once

#include "welkor/predictboard/common.hpp"

namespace welkor::predictboard {

// Names of the lists that hold one entry per IO panel, in the order they are (re)made.
#define WELKOR_PB_PANEL_LISTS "all_panel_io", "all_panel_bar", "all_panel_input", "all_panel_output"
// Both list macros expand to bare comma-separated literals, so they can be spliced into one braced
// list together with further names.
#define WELKOR_PB_TEXT_LISTS                                                                           \
    "all_wtxt_1", "all_wtxt_2", "all_wtxt_3", "all_wtxt_4", "all_wtxt_5", "all_wtxt_target", \
        "all_wtxt_prediction", "all_wtxt_output"

// Binds a new empty list to each attribute instead of clearing the old one, so code that still
// holds a former list keeps its former entries.
inline void fresh_lists(py::handle self, std::initializer_list<const char*> names) {
    for (const char* name : names) py::setattr(self, name, py::list());
}

// One text of the output panel: position, font, size 0.18 and colour, chained.
inline py::object output_text(py::handle self, py::handle x, py::handle y, const char* font, py::handle clr) {
    // The text starts empty, and each setter's return value becomes the object the next setter is
    // called on, so the caller gets what the last call returned.
    py::object t = call<"text">(get<"wcontext">(self), py::str(""));
    t = call<"position">(t, x, y, py::int_(4));
    t = call<"font">(t, py::str(font));
    t = call<"font_size">(t, py::float_(0.18));
    return call<"color">(t, clr);
}

// Makes the display objects of one IO panel and returns them as a tuple of eleven. Nothing is
// attached to a panel here; generate_io_panels does that, and it reads the tuple by position, so a
// change of order or length must be made in both places.
inline py::object metric_initialization(py::handle self) {
    const char* bold = "roboto-mono-bold";
    const char* regular = "roboto-mono";
    // The five ranking rows share this x and step down by 0.5 from y = 1.5 to y = -0.5. The titles
    // sit one step higher, at y = 2, and the target stands in a second column at x = 2, level with
    // the first row.
    py::float_ x_rows(-3.5);
    py::int_ x_target(2);

    py::tuple top_clr = rgb255(150, 180, 60);
    py::object wtxt_1 = output_text(self, x_rows, py::float_(1.5), bold, top_clr);
    py::tuple other_clr = rgb255(120, 110, 100);
    py::object wtxt_2 = output_text(self, x_rows, py::float_(1.0), regular, other_clr);
    py::object wtxt_3 = output_text(self, x_rows, py::float_(0.5), regular, other_clr);
    py::object wtxt_4 = output_text(self, x_rows, py::float_(0.0), regular, other_clr);
    py::object wtxt_5 = output_text(self, x_rows, py::float_(-0.5), regular, other_clr);
    py::tuple target_clr = rgb255(130, 130, 80);
    py::object wtxt_target = output_text(self, x_target, py::float_(1.5), bold, target_clr);
    py::tuple title_clr = rgb255(90, 90, 100);
    py::object wtxt_prediction = output_text(self, x_rows, py::int_(2), bold, title_clr);
    py::object wtxt_output = output_text(self, x_target, py::int_(2), bold, title_clr);

    // The bar's left line: the index of the sample shown, after its prefix, in a grey gradient.
    py::object time_wtxt = call<"text">(get<"wcontext">(self));
    // The same point size and y as the right line below, but anchored at x = -7.5 where that one
    // has 7.5, so the two lines face each other across the bar.
    time_wtxt = call<"position">(time_wtxt, py::float_(-7.5), py::int_(0), py::int_(9));
    time_wtxt = call<"font">(time_wtxt, py::str(regular));
    time_wtxt = call<"font_size">(time_wtxt, py::float_(0.18));
    py::tuple gradient = py::make_tuple(rgb255(140, 140, 144), rgb255(180, 180, 190), rgb255(180, 180, 190));
    time_wtxt = core::call_kw<"gradient">(time_wtxt, {}, {{core::interned<"color_list">(), gradient}});
    time_wtxt = call<"prefix">(time_wtxt, py::str("Debugging Model Input"));
    time_wtxt = call<"postfix">(time_wtxt, py::str(""));
    time_wtxt = call<"precision">(time_wtxt, py::int_(5));

    // The bar's right line, for the input's file name.
    py::tuple filepath_clr = rgb255(50, 50, 60);
    py::object wtxt_input = call<"text">(get<"wcontext">(self));
    wtxt_input = call<"position">(wtxt_input, py::float_(7.5), py::int_(0), py::int_(9));
    // Right alignment makes the text end at x = 7.5, so a longer file name grows towards the
    // middle of the bar and not past its edge.
    wtxt_input = call<"align">(wtxt_input, py::str("right"));
    wtxt_input = call<"font">(wtxt_input, py::str(regular));
    wtxt_input = call<"font_size">(wtxt_input, py::float_(0.18));
    wtxt_input = call<"color">(wtxt_input, filepath_clr);
    wtxt_input = call<"prefix">(wtxt_input, py::str("#"));

    // The image object is made without pixels; it only gives the input panel something that a
    // later call can fill.
    py::object wimg = call<"image">(get<"wcontext">(self));
    // The order here is not the order of creation: the image is at index 9 and the file name's
    // text comes last, at index 10.
    return py::make_tuple(wtxt_1, wtxt_2, wtxt_3, wtxt_4, wtxt_5, wtxt_target, wtxt_prediction, wtxt_output,
                          time_wtxt, wimg, wtxt_input);
}

// Brings the board to its empty state: new lists, a new super panel and a cleared
// panels_were_created flag. It can run again on a board in use, because the lists are replaced and
// an existing super panel is deleted before its successor is made.
inline void initialize(py::handle self) {
    fresh_lists(self, {WELKOR_PB_PANEL_LISTS, WELKOR_PB_TEXT_LISTS, "all_images", "all_time_wtxt"});
    // On the first call the attribute does not exist yet, hence the test before reading it.
    if (core::has<"super_panel">(self)) call<"delete">(get<"super_panel">(self));
    // The super panel covers the left third of the screen at full height, and the IO panels are
    // later stacked inside it.
    py::object panel = core::call_kw<"panel">(get<"wcontext">(self), {py::str("super_panel")},
                                              {{core::interned<"width">(), py::float_(0.33)},
                                               {core::interned<"height">(), py::float_(1.0)},
                                               {core::interned<"screen_x">(), py::float_(0.0)},
                                               {core::interned<"screen_y">(), py::int_(0)},
                                               {core::interned<"has_border">(), py::bool_(false)}});
    set<"super_panel">(self, panel);
    call<"remove_background">(panel);
    // The new super panel holds no IO panels yet; generate_io_panels does not touch this flag
    // itself.
    set<"panels_were_created">(self, py::bool_(false));
}

// Works on the super panel alone: the IO panels are not deleted one by one, and the lists that
// refer to them are left to _initialize, which is looked up on the Python object so that an
// override there takes effect.
inline void delete_io_panels(py::handle self) {
    if (core::has<"super_panel">(self)) call<"delete">(get<"super_panel">(self));
    call<"_initialize">(self);
}

// An inner panel of an IO panel: its factory call, with screen_y left to the factory's default
// when `screen_y` is null, and its background colour, border alpha and a 0-pixel border.
inline py::object inner_panel(py::handle self, const char* name, double width, double height, double screen_x,
                              py::handle screen_y, py::tuple background, double border_alpha,
                              py::handle camera_position = py::handle(), py::handle camera_aim = py::handle()) {
    py::object ctx = get<"wcontext">(self);
    py::object p;
    // The test is for a null handle and not for Python truth, so a screen_y of 0.0 is still passed
    // on to the factory.
    if (screen_y)
        p = core::call_kw<"panel">(ctx, {py::str(name)},
                                   {{core::interned<"width">(), py::float_(width)},
                                    {core::interned<"height">(), py::float_(height)},
                                    {core::interned<"screen_x">(), py::float_(screen_x)},
                                    {core::interned<"screen_y">(), screen_y},
                                    {core::interned<"navigation">(), py::str("")}});
    else
        p = core::call_kw<"panel">(ctx, {py::str(name)},
                                   {{core::interned<"width">(), py::float_(width)},
                                    {core::interned<"height">(), py::float_(height)},
                                    {core::interned<"screen_x">(), py::float_(screen_x)},
                                    {core::interned<"navigation">(), py::str("")}});
    p = core::call_kw<"set_background_color">(p, {}, {{core::interned<"rgb">(), background}});
    p = call<"set_border_alpha">(p, py::float_(border_alpha));
    // The aim is read only when a position is given, so pass both or neither. Without them the
    // panel keeps the camera it was made with.
    if (camera_position)
        p = core::call_kw<"set_camera">(p, {}, {{core::interned<"position">(), camera_position},
                                                {core::interned<"aim">(), camera_aim}});
    return call<"border">(p, py::int_(0));
}

// Divides an IO panel without gaps. The bar takes the top, from 0.825 up to 0.825 + 0.175 = 1;
// below it the input fills the width from 0 to 0.45 and the output the rest, 0.45 + 0.55 = 1. The
// caller unpacks the result as bar, input, output.
inline py::object panel_initialization(py::handle self) {
    py::object bar = inner_panel(self, "bar", 1.0, 0.175, 0.0, py::float_(0.825), rgb(0.07, 0.07, 0.1), 0.1);
    py::object input = inner_panel(self, "input", 0.45, 0.825, 0.0, py::handle(), rgb(0.02, 0.02, 0.03), 0.2);
    // The camera looks straight along z at y = 0.75, which is the middle of the text rows: they
    // run from 2 down to -0.5, and (2 - 0.5) / 2 = 0.75. Moving the rows means moving both tuples.
    py::object output = inner_panel(self, "output", 0.55, 0.825, 0.45, py::handle(), rgb(0.025, 0.02, 0.025), 0.2,
                                    py::make_tuple(0, 0.75, 8.1), py::make_tuple(0, 0.75, 0));
    return py::make_tuple(bar, input, output);
}

// Sends `obj` into `panel` now: obj.send_to(panel).update().
inline py::object send_into(py::handle obj, py::handle panel) {
    return call<"update">(call<"send_to">(obj, panel));
}

// Builds the stack from the top down. With a panel_height of 0.25 the panels get screen_y 0.75,
// 0.5, 0.25 and 0.0, so panel_count times panel_height has to stay within 1 for the stack to fit.
// A count of zero leaves the lists empty.
inline void generate_io_panels(py::handle self, py::handle panel_count, py::handle panel_height) {
    call<"update">(get<"super_panel">(self));
    // Starting from empty lists keeps them parallel: entry k of every list made here belongs to IO
    // panel k, also after a second call.
    fresh_lists(self, {WELKOR_PB_PANEL_LISTS, WELKOR_PB_TEXT_LISTS, "all_wtxt_input", "all_images", "all_time_wtxt"});
    py::object panel_pos_y = py::float_(1.0);
    const Py_ssize_t count = core::range_count(panel_count);
    for (Py_ssize_t k = 0; k < count; ++k) {
        // repeated subtraction, as the stack is laid out from the top
        panel_pos_y = core::sub(panel_pos_y, panel_height);
        py::object io = core::call_kw<"panel">(get<"wcontext">(self), {py::str("io_panel")},
                                               {{core::interned<"width">(), py::int_(1)},
                                                {core::interned<"height">(), panel_height},
                                                {core::interned<"screen_y">(), panel_pos_y},
                                                {core::interned<"has_border">(), py::bool_(false)}});
        io = call<"remove_background">(io);
        // The IO panel goes into the super panel before its own inner panels are sent into it, so
        // a parent is in place before its children.
        io = send_into(io, get<"super_panel">(self));

        // Both factories are called by name on the Python object, so an override is honoured but
        // must keep the number and order of the values.
        auto inner = core::unpack(call<"_panel_initialization">(self), 3);
        const py::object &bar = inner[0], &input = inner[1], &output = inner[2];
        // The results of these sends are dropped; the lists below store the panels as the factory
        // returned them.
        send_into(bar, io);
        send_into(input, io);
        send_into(output, io);
        append<"all_panel_io">(self, io);
        append<"all_panel_bar">(self, bar);
        append<"all_panel_input">(self, input);
        append<"all_panel_output">(self, output);

        auto o = core::unpack(call<"_metric_initialization">(self), 11);
        const py::object &wtxt_1 = o[0], &wtxt_2 = o[1], &wtxt_3 = o[2], &wtxt_4 = o[3], &wtxt_5 = o[4],
                         &wtxt_target = o[5], &wtxt_prediction = o[6], &wtxt_output = o[7], &time_wtxt = o[8],
                         &wimg = o[9], &wtxt_input = o[10];
        append<"all_time_wtxt">(self, time_wtxt);
        append<"all_wtxt_1">(self, wtxt_1);
        append<"all_wtxt_2">(self, wtxt_2);
        append<"all_wtxt_3">(self, wtxt_3);
        append<"all_wtxt_4">(self, wtxt_4);
        append<"all_wtxt_5">(self, wtxt_5);
        append<"all_wtxt_target">(self, wtxt_target);
        append<"all_wtxt_prediction">(self, wtxt_prediction);
        append<"all_wtxt_output">(self, wtxt_output);
        append<"all_wtxt_input">(self, wtxt_input);
        append<"all_images">(self, wimg);

        // Routed only: each object's first send from an inference method carries it.
        call<"send_to">(wimg, input);
        // Pointers are used because a braced list cannot hold references, and this way no
        // reference counts are touched.
        for (const py::object* t : {&wtxt_1, &wtxt_2, &wtxt_3, &wtxt_4, &wtxt_5, &wtxt_target, &wtxt_prediction,
                                    &wtxt_output})
            call<"send_to">(*t, output);
        call<"send_to">(time_wtxt, bar);
        call<"send_to">(wtxt_input, bar);
    }
}

}  // namespace welkor::predictboard
