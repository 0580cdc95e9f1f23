// WELKOR_MODULE(name, m): defines an extension module like PYBIND11_MODULE, except that an
// exception raised while the module body runs reaches the importer unchanged (pybind11 wraps
// it in ImportError("initialization failed")). C++ exceptions go through pybind11's translators.
#pragma once

#include <pybind11/pybind11.h>

// The one-argument PYBIND11_MODULE_PYINIT and detail::ensure_internals() came with 3.0.2.
#if PYBIND11_VERSION_HEX < 0x03000200
#error "welkor needs pybind11 3.0.2 or newer"
#endif

#define WELKOR_MODULE(name, variable)                                                      \
    PYBIND11_MODULE_PYINIT(name)                                                           \
    static void PYBIND11_CONCAT(welkor_init_, name)(::pybind11::module_&);                 \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                             \
        try {                                                                              \
            ::pybind11::detail::ensure_internals();                                        \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);              \
            if (!::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) { \
                PYBIND11_CONCAT(welkor_init_, name)(m);                                    \
                ::pybind11::detail::cache_completed_module(m);                             \
            }                                                                              \
            return 0;                                                                      \
        } catch (...) {                                                                    \
            ::pybind11::detail::try_translate_exceptions();                                \
            return -1;                                                                     \
        }                                                                                  \
    }                                                                                      \
    void PYBIND11_CONCAT(welkor_init_, name)(::pybind11::module_ & variable)
