// One explanation run on a torch model: the model prepared for it and given back as it was, the
// input and target class made ready.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "welkor/explain/pictures.hpp"
#include "welkor/core/binding/ml.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace welkor::explain::torch {

namespace ex = welkor::explain;

// The model in evaluation mode, with in-place activations off, for the length of a run: full
// backward hooks (guided backprop) refuse in-place ReLU, and batch norm must neither learn from
// nor mix the samples of a batched run. Each module's own settings come back afterwards.
class ModelRun {
  public:
    explicit ModelRun(py::handle model) {
        for (py::handle m : core::call<"modules">(model)) {
            modules_.push_back(core::self_of(m));
            training_.push_back(core::truth(get<"training">(m)));
            py::object inplace = py::getattr(m, "inplace", py::none());
            if (PyBool_Check(inplace.ptr()) && inplace.ptr() == Py_True) {
                set<"inplace">(m, py::bool_(false));
                inplace_.push_back(core::self_of(m));
            }
        }
        for (auto& m : modules_) set<"training">(m, py::bool_(false));
    }
    ~ModelRun() {
        try {
            restore();
        } catch (...) {
        }
    }
    void restore() {
        for (std::size_t i = 0; i < modules_.size(); ++i) set<"training">(modules_[i], py::bool_(training_[i]));
        for (auto& m : inplace_) set<"inplace">(m, py::bool_(true));
        modules_.clear();
        inplace_.clear();
    }
    ModelRun(const ModelRun&) = delete;
    ModelRun& operator=(const ModelRun&) = delete;

  private:
    std::vector<py::object> modules_, inplace_;
    std::vector<bool> training_;
};

// A hook handle removed when the scope ends.
class Hook {
  public:
    explicit Hook(py::object handle) : handle_(std::move(handle)) {}
    ~Hook() {
        try {
            core::call<"remove">(handle_);
        } catch (...) {
        }
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

  private:
    py::object handle_;
};

// The model's first parameter, or None for a model without any.
inline py::object first_parameter(py::handle model) {
    py::object it = py::iter(core::call<"parameters">(model));
    PyObject* p = PyIter_Next(it.ptr());
    if (!p && PyErr_Occurred()) throw py::error_already_set();
    return p ? py::reinterpret_steal<py::object>(p) : py::none();
}

// The caller's image as a new 1 x C x H x W leaf tensor on the model's device and in its float
// type, needing gradients: the caller's tensor is never touched.
inline py::object input_of(py::handle model, py::handle prep_img) {
    py::object torch = core::ml::torch();
    if (!core::truth(torch.attr("is_tensor")(prep_img)))
        core::raise(PyExc_TypeError, "prep_img must be a torch tensor of shape (1, C, H, W)");
    py::object x = core::call<"detach">(prep_img);
    long ndim = py::int_(x.attr("ndim"));
    if (ndim == 3)
        x = core::call<"unsqueeze">(x, py::int_(0));
    else if (ndim != 4)
        core::raise(PyExc_ValueError, "prep_img must have the shape (1, C, H, W)");
    py::object p = first_parameter(model);
    if (!p.is_none()) {
        x = x.attr("to")(py::arg("device") = p.attr("device"));
        if (core::truth(p.attr("is_floating_point")())) x = x.attr("to")(py::arg("dtype") = p.attr("dtype"));
    }
    if (!core::truth(x.attr("is_floating_point")())) x = x.attr("float")();
    return core::call<"requires_grad_">(x.attr("clone")(), py::bool_(true));
}

// `target` as one of the model's classes, given its scores for a batch (N x classes, or any
// N x ... that a reshape to N rows makes so): IndexError, naming target_class and the classes, for a
// class the model has not.
inline py::object checked_target(py::handle target, py::handle scores) {
    return core::ml::class_index(target, core::ml::classes_per_sample(scores), "target_class", PyExc_IndexError);
}

// The class to explain: the caller's (an integer; explain() holds it against the model's classes),
// or the model's first-ranked one for the input.
inline py::object target_of(py::handle model, py::handle x, py::handle target) {
    if (!target.is_none()) return core::ml::class_integer(target, "target_class");
    py::object torch = core::ml::torch();
    return core::with(torch.attr("no_grad")(), [&]() -> py::object {
        py::object out = core::invoke(model, x);
        return py::int_(out.attr("reshape")(py::int_(1), py::int_(-1)).attr("argmax")(py::int_(1))[py::int_(0)]);
    });
}

// The caller's class held against the model's classes at each forward pass of the run, by a hook
// on the model: the check costs no pass of its own, and a class the model has not stops the run at
// its first pass, whatever library runs it.
class ClassCheck {
  public:
    ClassCheck(py::handle model, py::handle target)
        : hook_(core::call<"register_forward_hook">(
              model, py::cpp_function([t = core::self_of(target)](py::handle, py::handle, py::handle out) {
                  if (core::truth(core::ml::torch().attr("is_tensor")(out))) checked_target(t, out);
              }))) {}

  private:
    Hook hook_;
};
}  // namespace welkor::explain::torch
