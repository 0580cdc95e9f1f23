// welkor.version: the package version, taken from the build.
#include "welkor/core/binding/module.hpp"

#ifndef WELKOR_VERSION
#define WELKOR_VERSION "0.0.0"
#endif

WELKOR_MODULE(version, m) {
    m.doc() = "The welkor package version.";
    m.attr("__version__") = WELKOR_VERSION;
}
