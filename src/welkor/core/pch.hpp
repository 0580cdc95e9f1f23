// Precompiled once and shared by every module of the build.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
