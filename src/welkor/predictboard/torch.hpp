// PyTorch: one training pass then per-epoch validation and model sends; the validation pass; and
// the inference run that shows the debug sample of every batch.
#pragma once

#include "welkor/core/binding/ml.hpp"
#include "welkor/predictboard/display.hpp"
#include "welkor/predictboard/keras.hpp"

namespace welkor::predictboard {

// PyTorch returns the same tensor when it is already on the device, so the result may share its
// memory with the argument.
inline py::object to(py::handle tensor, py::handle device) { return call<"to">(tensor, device); }
// Turns a one-element tensor into a plain Python number; PyTorch raises for a tensor with more
// elements.
inline py::object item_of(py::handle tensor) { return call<"item">(tensor); }

// torch.max(output.data, 1)[1]: the predicted class of each sample.
inline py::object predicted(py::handle torch, py::handle output) {
    // Given a dimension, torch.max returns values and indices, and index 1 picks the indices: a
    // row of 0.1, 0.7, 0.2 gives 1. The output must therefore be laid out as samples by classes.
    return core::item(core::invoke(get<"max">(torch), get<"data">(output), py::int_(1)), 1);
}

// torch.sum(a == b).item(): how many samples agree.
inline py::object agreeing(py::handle torch, py::handle a, py::handle b) {
    // The rich comparison keeps the elementwise tensor instead of reducing it to one truth value.
    // The shapes should be equal: N labels against N by 1 would broadcast to N by N and count too
    // many matches.
    py::object same = core::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return item_of(core::invoke(get<"sum">(torch), same));
}

// The dimension torch's soft-max picks when none is given (0 for 0-, 1- and 3-D input, else 1),
// passed explicitly: the same numbers, without the deprecation warning.
inline py::int_ implicit_softmax_dim(py::handle tensor) {
    // A single sample's output of shape (1, 10) has two dimensions, so the soft-max runs over
    // dimension 1, the classes.
    long ndim = py::int_(call<"dim">(tensor));
    return py::int_(ndim == 0 || ndim == 1 || ndim == 3 ? 0 : 1);
}

// Returns the average loss and the accuracy, which have different divisors: loss is averaged over
// batches, accuracy over the length of the dataset. Batch losses of 0.4 and 0.2 give 0.3, whatever
// the batch sizes, and 90 hits in a dataset of 100 give 0.9. The loader must yield at least one
// batch, as the batch count is a divisor.
inline py::object pytorch_test_loss(py::handle self, const Args& a) {
    py::handle device = a[0], test_loader = a[1], loss_criteria = a[2];
    py::object torch = core::ml::torch();
    py::module_::import("torch.nn.functional");
    // Evaluation mode fixes dropout and batch normalisation for the measurement. It is not
    // switched back, so the model is still in this mode when the method returns.
    call<"eval">(get<"model">(self));
    py::object test_loss = py::int_(0), correct = py::int_(0), batch_count = py::int_(0);
    // Without gradient tracking PyTorch keeps no graph for these forward passes, which saves
    // memory.
    core::with(call<"no_grad">(torch), [&] {
        py::object it = core::steal_or_throw(PyObject_GetIter(test_loader.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object pair = py::reinterpret_steal<py::object>(raw);
            batch_count = core::add(batch_count, py::int_(1));
            auto batch = core::unpack(pair, 2);
            py::object inputs = to(batch[0], device), target = to(batch[1], device);
            py::object output = core::invoke(get<"model">(self), inputs);
            test_loss = core::add(test_loss, item_of(core::invoke(loss_criteria, output, target)));
            correct = core::add(correct, agreeing(torch, target, predicted(torch, output)));
        }
        // PyIter_Next returns null both at the end and on an error, so only this test tells a
        // finished loader from one that failed midway.
        if (PyErr_Occurred()) throw py::error_already_set();
    });
    py::object avg_loss = core::div(test_loss, batch_count);
    py::object n = py::int_(py::len(get<"dataset">(test_loader)));
    py::object test_acc = core::div(correct, n);
    core::print(g, py::str("Validation set: Average loss: {:.6f}, Accuracy: {}/{} ({:.0f}%)\n")
                       .format(avg_loss, correct, n, core::div(core::mul(py::float_(100.0), correct), n)));
    return py::make_tuple(avg_loss, test_acc);
}

// Goes through train_loader once, whatever epochs is; epochs then sets how often the result is
// validated and sent. With epochs = 3 there is one pass of weight updates and three rounds of
// validation and sending, and with 0 the model is trained but not sent. A model type other than
// classification returns the model untouched.
inline py::object pytorch_train(py::handle self, const Args& a) {
    py::handle device = a[0], train_loader = a[1], optimizer = a[2], epochs = a[3], loss_criteria = a[4],
               test_loader = a[5], model_name = a[7], opset_version = a[9];
    core::refuse_null(model_name, "model_name");  // the model file's name, before any work
    py::object torch = core::ml::torch();
    py::module_::import("torch.nn.functional");
    if (!is_classification(a[8])) return get<"model">(self);
    call<"train">(get<"model">(self));
    py::object train_loss = py::int_(0), running_corrects = py::int_(0);
    Py_ssize_t batches = 0;
    py::object data;  // the last batch, on the device: the epochs show its samples
    py::object it = core::steal_or_throw(PyObject_GetIter(train_loader.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        auto batch = core::unpack(pair, 2);
        data = to(batch[0], device);
        py::object target = to(batch[1], device);
        // PyTorch adds new gradients to the old ones, so they are cleared before each backward
        // pass.
        call<"zero_grad">(optimizer);
        py::object output = core::invoke(get<"model">(self), data);
        py::object loss = core::invoke(loss_criteria, output, target);
        // Summing plain numbers and not loss tensors lets each batch's graph be freed.
        train_loss = core::add(train_loss, item_of(loss));
        call<"backward">(loss);
        call<"step">(optimizer);
        // The output was computed before this batch's step, so the training accuracy mixes the
        // results of weights that changed from batch to batch.
        running_corrects = core::add(running_corrects, agreeing(torch, get<"data">(target), predicted(torch, output)));
        ++batches;
        core::print(g, py::str("\tTraining batch {} Loss: {:.6f}").format(batches, item_of(loss)));
    }
    // Tested before the batch count, so that a loader failing on its first batch reports its own
    // error and not an empty loader.
    if (PyErr_Occurred()) throw py::error_already_set();
    // Past this point the batch count is a valid divisor and data holds a tensor.
    if (batches == 0) core::raise(PyExc_ValueError, "train_loader yielded no batch: nothing to train on");

    py::object avg_loss = core::div(train_loss, py::int_(batches));
    py::object train_acc = core::div(running_corrects, py::int_(py::len(get<"dataset">(train_loader))));
    core::print(g, py::str("Training set: Average loss: {:.6f}").format(avg_loss));
    core::print(g, py::str("Training set: Average Accuracy: {:.6f}").format(train_acc));
    core::print(g, py::str("Training on"), device);

    const Py_ssize_t count = core::range_count(epochs);
    for (Py_ssize_t e = 1; e <= count; ++e) {
        // The returned pair is dropped, since the method prints its own figures. The call also
        // leaves the model in evaluation mode, and so the conversion below sees it that way.
        core::unpack(call<"pytorch_test_loss">(self, device, test_loader, loss_criteria), 2);
        py::object w = core::call_kw<"torch">(get<"wmodel">(self), {get<"model">(self)},
                                              {{core::interned<"inputs">(), sample_or_first(data, 1)},
                                               {core::interned<"name">(), model_name},
                                               {core::interned<"opset_version">(), opset_version}});
        // The conversion above asks for index 1 in every epoch, while the input shown follows the
        // epoch number: epochs 1, 2 and 3 ask for samples 1, 2 and 3 of the last training batch.
        // The copy to the CPU comes first because PyTorch converts only CPU tensors to NumPy.
        py::object shown = call<"numpy">(call<"cpu">(sample_or_first(data, e)));
        call<"update">(call<"inputs">(w, shown));
    }
    return get<"model">(self);
}

// One batch of the inference run: rank every sample, send the model with the debug sample, show it.
inline void infer_batch(py::handle self, py::handle torch, py::handle functional, Py_ssize_t i, py::handle inputs,
                        py::handle targets, py::handle loss_criteria, py::handle image_table, Py_ssize_t keys,
                        py::handle model_name, py::handle debug, py::handle opset_version) {
    py::object np = g.get<"np">();
    const Py_ssize_t n = core::range_count(core::item(get<"shape">(inputs), 0));
    // The conversion is skipped as soon as a file of this name exists, so normally at most the
    // first batch needs it.
    if (!core::truth(core::invoke(get<"exists">(get<"path">(g.get<"os">())), model_name))) {
        // The conversion input is sample i of batch i.
        core::call_kw<"torch">(get<"wmodel">(self), {get<"model">(self)},
                               {{core::interned<"inputs">(), sample_or_first(inputs, i)},
                                {core::interned<"name">(), model_name},
                                {core::interned<"opset_version">(), opset_version}});
    }
    // The value is dropped, but a batch, target or criterion that do not fit together raise here,
    // before any sample is ranked.
    item_of(core::invoke(loss_criteria, core::invoke(get<"model">(self), inputs), targets));

    py::list all_top_k, all_top_k_prob, target_output_list;
    py::object softmax = get<"softmax">(functional);
    // Each sample gets a forward pass of its own, and all are checked and ranked although only the
    // debug sample is shown, so one bad target anywhere in the batch stops the run.
    for (Py_ssize_t l = 0; l < n; ++l) {
        py::int_ position(l);
        py::object sample = one_sample(inputs, position);
        py::object output_single = core::invoke(get<"model">(self), sample);
        py::object p = call<"numpy">(call<"cpu">(output_single));
        // A second soft-max would flatten the figures: 0.9 and 0.1 would become about 0.69 and
        // 0.31.
        if (!core::ml::are_probabilities(np, p)) {  // a model ending in a soft-max is ranked as it is
            py::object probabilities_single =
                core::steal_or_throw(PyObject_Call(softmax.ptr(), py::make_tuple(output_single).ptr(),
                                                   py::dict("dim"_a = implicit_softmax_dim(output_single)).ptr()));
            p = call<"numpy">(call<"cpu">(probabilities_single));
        }
        // Counts every element of the one-sample output as a class score. The table may name more
        // classes than that: 10 scores pass with 12 keys and raise with 8.
        check_classes(py::int_(get<"size">(p)).cast<Py_ssize_t>(), keys, false);
        if (core::equal(position, debug))
            call<"update">(call<"inputs">(get<"wmodel">(self), call<"numpy">(call<"cpu">(sample))));
        p = squeeze(np, p);
        // Sorting is ascending, so both results are reversed: 0.1, 0.7, 0.2 gives the
        // probabilities 0.7, 0.2, 0.1 and the classes 1, 2, 0.
        py::object class_prob = reversed(sort(np, p));
        py::object class_label = reversed(argsort(np, p));
        py::object target_id = call<"numpy">(call<"cpu">(core::item(get<"data">(targets), position)));
        check_target(target_id, keys,
                     "the target of sample " + std::to_string(l) + " in batch " + std::to_string(i) + " of test_loader");
        // image_map works on a list of classes, so the target is wrapped and its name comes back
        // in a list of one; this is why names are read with a second index 0 further down.
        py::list target;
        target.append(target_id);
        target_output_list.append(call<"image_map">(self, target, image_table));
        // Five rows are within range because check_classes has refused a model with fewer classes.
        append_top_k(self, class_label, class_prob, 5, image_table, all_top_k, all_top_k_prob);
    }

    ensure_io_panel(self);

    // Channels last, in the loader's own values and type.
    py::object img_scl = core::div(py::int_(static_cast<long>(kImageSize)), core::item(get<"shape">(inputs), 2));
    // debug indexes every batch, so it must lie from 0 up to the size of the smallest one: a last
    // batch of 4 samples raises for debug = 7.
    py::object input_numpy = call<"numpy">(call<"cpu">(core::item(inputs, debug)));
    // Moves the channels from first to last, for example (3, 224, 224) to (224, 224, 3).
    input_numpy = core::invoke(get<"transpose">(np), input_numpy, py::make_tuple(1, 2, 0));
    show_image(self, img_scl, py::int_(-5), input_numpy);

    py::object names = core::item(all_top_k, debug), probabilities = core::item(all_top_k_prob, debug);
    py::object top_prediction = core::item(core::item(names, 0), 0);
    py::object expected_target = core::item(core::item(target_output_list, debug), 0);
    py::str sep(":");
    auto row = [&](Py_ssize_t k) { return ranked_row(names, probabilities, k, sep); };
    // Both are keys of the class table, compared as the table holds them.
    show_ranking(self, row, best_colour(core::not_equal(top_prediction, expected_target)), expected_target, debug);
}

// Runs infer_batch on each batch in loader order; the running index i goes into its error texts
// and picks the conversion input. The table's keys are counted once, up front, so an unusable
// image_table raises before the model is touched.
inline py::object pytorch_inference(py::handle self, const Args& a) {
    py::handle device = a[0], test_loader = a[1], loss_criteria = a[2], image_table = a[3], model_name = a[4],
               debug = a[5], opset_version = a[6];
    core::refuse_null(model_name, "model_name");  // the model file's name, before any work
    py::object torch = core::ml::torch();
    py::object functional = py::module_::import("torch.nn.functional");
    const Py_ssize_t keys = py::len(table_keys(image_table));  // checked before anything is sent
    // Needed because samples are run one at a time: in training mode batch normalisation would use
    // the statistics of a single sample, and dropout would make the ranking random.
    call<"eval">(get<"model">(self));
    core::with(call<"no_grad">(torch), [&] {
        py::object it = core::steal_or_throw(PyObject_GetIter(test_loader.ptr()));
        Py_ssize_t i = 0;
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object pair = py::reinterpret_steal<py::object>(raw);
            auto batch = core::unpack(pair, 2);
            py::object inputs = to(batch[0], device), targets = to(batch[1], device);
            infer_batch(self, torch, functional, i++, inputs, targets, loss_criteria, image_table, keys, model_name,
                        debug, opset_version);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    });
    return get<"model">(self);
}

}  // namespace welkor::predictboard
