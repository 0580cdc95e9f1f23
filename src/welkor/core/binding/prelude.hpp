// The aliases every module uses; a module includes this after the core headers it needs.
#pragma once

#include <pybind11/pybind11.h>

#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"

namespace welkor::core::pb {}
namespace welkor::core::net {}

namespace py = pybind11;
namespace core = welkor::core;
namespace pb = welkor::core::pb;
namespace net = welkor::core::net;
using core::arg;
using core::Args;
using core::call;
using core::get;
using core::set;
