// welkor.analytics.wanalytics: anonymous usage analytics. `Analytics` derives a stable user
// id from the machine's hardware address and sends profile updates and events through the
// Mixpanel client. It stays silent on developer machines unless told otherwise, and no
// failure of the client or of the properties ever reaches the script from people() or track().
#include <bit>
#include <cstdint>

#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

// Deployment settings, read from the environment each time they are used. The defaults are
// placeholders so that no real token is ever part of the code; nothing here prints them.
constexpr const char* kProjectTokenVar = "WELKOR_ANALYTICS_PROJECT_TOKEN";
constexpr const char* kProjectTokenDefault = "00000000000000000000000000000000";
constexpr const char* kDeveloperTokenVar = "WELKOR_ANALYTICS_DEVELOPER_TOKEN";
constexpr const char* kDeveloperTokenDefault = "0000000000";

// ANALYTICS__DEV__TOKEN, the variable that marks a developer machine, kept base64-encoded.
constexpr const char* kDevVarBase64 = "QU5BTFlUSUNTX19ERVZfX1RPS0VO";

// The developer flag: None until the first check.
constexpr core::Lit kDevFlag = "_dev";

// SplitMix64 and xoshiro256+ with their published constants. Unsigned 64-bit arithmetic
// wraps modulo 2^64, which is what both generators are defined with.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMix1 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kMix2 = 0x94D049BB133111EBull;

// The SplitMix64 output for an already advanced state.
constexpr uint64_t splitmix_output(uint64_t z) {
    z = (z ^ (z >> 30)) * kMix1;
    z = (z ^ (z >> 27)) * kMix2;
    return z ^ (z >> 31);
}

struct Xoshiro {
    uint64_t s[4];
    uint64_t result;  // s[0] + s[3] before the step
};

// One xoshiro256+ step, the rotation of s[3] left out (it goes through the object's rotl).
constexpr Xoshiro xoshiro_step(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3) {
    uint64_t result = s0 + s3;
    uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    return {{s0, s1, s2, s3}, result};
}

constexpr uint64_t first_id(uint64_t address) {
    uint64_t s[4]{};
    for (auto& v : s) v = splitmix_output(address += kGolden);
    return xoshiro_step(s[0], s[1], s[2], s[3]).result;
}
static_assert(splitmix_output(kGolden) == 0xE220A8397B1DCDAFull);
static_assert(first_id(0) == 15757075719729598363ull);
static_assert(first_id(0x001122334455) == 17224534748704749054ull);

// The module's names, looked up when a body runs.
core::Globals g;

// A numpy.uint64 scalar, made by the module's current `np`.
py::object u64(uint64_t value) { return core::invoke(core::get<"uint64">(g.get<"np">()), py::int_(value)); }

// Any integral value that fits, numpy scalars included; TypeError or OverflowError otherwise.
uint64_t as_u64(py::handle value) {
    py::object index = core::steal_or_throw(PyNumber_Index(value.ptr()));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

using core::item;
void set_item(py::handle seq, long i, py::handle value) {
    if (PyObject_SetItem(seq.ptr(), py::int_(i).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Analytics must never disturb the script: whatever the body raises is dropped.
template <typename Body>
void discarding(Body&& body) {
    try {
        body();
    } catch (py::error_already_set&) {
        // The Python error was fetched into the exception and goes with it.
    } catch (...) {
    }
}

py::object setting(const char* var, const char* fallback) {
    return core::call<"get">(core::get<"environ">(g.get<"os">()), py::str(var), py::str(fallback));
}

// A parameter whose default is this very object, shared by every call that omits it.
core::Param shared_default(const char* name, py::object value) {
    core::Param p = arg(name);
    p.dflt = std::move(value);
    return p;
}

bool not_sending(py::handle self) {
    return !core::truth(core::get<"enabled">(self)) || core::get<"mp">(self).is_none();
}

void derive_user(py::handle self) {
    py::object uuid = g.get<"uuid">();
    py::object seed = core::call<"getnode">(uuid);
    py::object shifted = core::steal_or_throw(PyNumber_Rshift(seed.ptr(), py::int_(40).ptr()));
    py::object bit = core::steal_or_throw(PyNumber_Remainder(shifted.ptr(), py::int_(2).ptr()));
    if (bit.equal(py::int_(1))) {
        // No hardware address found (getnode's random node has this bit set): one fixed identity.
        py::object fixed = core::get<"UUID">(uuid)(py::arg("int") = 1234, py::arg("version") = 4);
        core::call<"set_user">(self, fixed);
        return;
    }
    core::set<"splitmix_seed">(self, core::invoke(core::get<"uint64">(g.get<"np">()), seed));
    core::set<"s">(self, py::list(py::make_tuple(0, 0, 0, 0)));
    core::call<"splitmix64_seed">(self);
    py::object id = core::call<"random_next">(self);
    core::call<"set_user">(self, py::str(id));
}

}  // namespace

WELKOR_MODULE(wanalytics, m) {
    m.doc() = "Anonymous usage analytics.";

    core::import_from(m, "welkor.analytics.mixpanel", "Mixpanel");
    for (const char* name : {"base64", "uuid", "os", "socket", "re", "copy"}) core::import_as(m, name, name);
    core::import_as(m, "numpy", "np");
    core::import_from(m, "welkor.version", "__version__");
    g.bind(m);

    // Shared by every call that omits `args`, on every object: each call overwrites the same keys.
    py::dict people_defaults, track_defaults;

    core::Class cls(m, "Analytics", py::tuple(),
                    "Reports the use of the library, under an anonymous user id, to the analytics service.");

    cls.def("__init__", {arg("enable", true), arg("override", false)},
            [](py::handle self, const Args& a) -> py::object {
                py::handle enable = a[0], override = a[1];
                core::set<"mp">(self, py::none());
                core::set<kDevFlag>(self, py::none());
                bool dev = core::truth(core::call<"is_dev">(self));
                core::set<"enabled">(self, (!dev || core::truth(override)) ? enable : override);
                if (!core::truth(core::get<"enabled">(self))) return {};
                try {
                    core::set<"mp">(self,
                                    core::invoke(g.get<"Mixpanel">(), setting(kProjectTokenVar, kProjectTokenDefault)));
                } catch (py::error_already_set& e) {
                    // No client, no analytics; an interrupt and the like still reach the caller.
                    if (!e.matches(PyExc_Exception)) throw;
                    core::set<"mp">(self, py::none());
                }
                if (core::get<"mp">(self).is_none()) return {};
                derive_user(self);
                core::call<"people">(self);
                return {};
            });

    cls.def(
        "random_next", {},
        [](py::handle self, const Args&) -> py::object {
            py::object s = core::get<"s">(self);
            Xoshiro x = xoshiro_step(as_u64(item(s, 0)), as_u64(item(s, 1)), as_u64(item(s, 2)), as_u64(item(s, 3)));
            set_item(s, 2, u64(x.s[2]));
            set_item(s, 3, u64(x.s[3]));
            set_item(s, 1, u64(x.s[1]));
            set_item(s, 0, u64(x.s[0]));
            set_item(s, 3, core::call<"rotl">(self, item(s, 3), py::int_(45)));
            return u64(x.result);
        },
        "Advance the xoshiro256+ state `s` one step and return its output.");

    cls.def(
        "rotl", {arg("spmix"), arg("shifter")},
        [](py::handle, const Args& a) -> py::object {
            uint64_t x = as_u64(a[0]);
            // Python's modulo makes any integer amount, negative or large, a rotation.
            py::object index = core::steal_or_throw(PyNumber_Index(a[1].ptr()));
            py::object amount = core::steal_or_throw(PyNumber_Remainder(index.ptr(), py::int_(64).ptr()));
            return u64(std::rotl(x, amount.cast<int>()));
        },
        "`spmix` rotated left by `shifter` bits, as a numpy.uint64.");

    cls.def(
        "splitmix64_seed", {},
        [](py::handle self, const Args&) -> py::object {
            for (long i = 0; i < 4; ++i) {
                py::object value = core::call<"splitmix64_next">(self);
                set_item(core::get<"s">(self), i, value);
            }
            return {};
        },
        "Fill the xoshiro256+ state `s` from four SplitMix64 outputs.");

    cls.def(
        "splitmix64_next", {},
        [](py::handle self, const Args&) -> py::object {
            uint64_t state = as_u64(core::get<"splitmix_seed">(self)) + kGolden;
            core::set<"splitmix_seed">(self, u64(state));
            return u64(splitmix_output(state));
        },
        "Advance `splitmix_seed` one SplitMix64 step and return its output.");

    cls.def("enable", {}, [](py::handle self, const Args&) -> py::object {
        core::set<"enabled">(self, py::bool_(true));
        return {};
    });
    cls.def("disable", {}, [](py::handle self, const Args&) -> py::object {
        core::set<"enabled">(self, py::bool_(false));
        return {};
    });

    cls.def(
        "check_dev", {},
        [](py::handle self, const Args&) -> py::object {
            try {
                core::set<"version">(self, g.get<"__version__">());
            } catch (...) {
                // A version that cannot be read is a development build.
                core::set<"version">(self, py::str("dev"));
            }
            bool dev = !core::call<"search">(g.get<"re">(), py::str("dev"), core::get<"version">(self)).is_none();
            py::object raw = core::call<"b64decode">(g.get<"base64">(), py::str(kDevVarBase64));
            py::object var = core::call<"decode">(raw, py::str("utf-8"));
            py::object environ = core::get<"environ">(g.get<"os">());
            py::object marker = core::call<"get">(environ, var);
            py::object token = core::call<"get">(environ, py::str(kDeveloperTokenVar), py::str(kDeveloperTokenDefault));
            // An empty developer token is no token: it matches nothing.
            if (!marker.is_none() && core::truth(token) && marker.equal(token)) dev = true;
            core::set<kDevFlag>(self, py::bool_(dev));
            return {};
        },
        "Work out again whether this is a developer machine, and the package version.");

    cls.def(
        "is_dev", {},
        [](py::handle self, const Args&) -> py::object {
            py::object flag = py::getattr(self, kDevFlag.v, py::none());
            if (flag.is_none()) {
                core::call<"check_dev">(self);
                flag = core::get<kDevFlag>(self);
            }
            return py::bool_(core::truth(flag));
        },
        "Whether this is a developer machine; checked once, on the first call.");

    cls.def("get_user", {}, [](py::handle self, const Args&) { return core::get<"m_user_id">(self); });
    cls.def("set_user", {arg("user_id")}, [](py::handle self, const Args& a) -> py::object {
        core::set<"m_user_id">(self, py::str(a[0]));
        return {};
    });

    cls.def(
        "people", {shared_default("args", people_defaults)},
        [](py::handle self, const Args& a) -> py::object {
            if (not_sending(self)) return {};
            py::handle args = a[0];
            discarding([&] {
                args["$hostname"] = py::str(core::call<"gethostname">(g.get<"socket">()));
                args["version"] = core::get<"version">(self);
                args["is_dev"] = core::call<"is_dev">(self);
                py::object people_set = core::get<"people_set">(core::get<"mp">(self));
                core::invoke(people_set, core::call<"get_user">(self), args);
            });
            return {};
        },
        "Send a profile update with the properties of `args`.");

    cls.def(
        "track", {arg("event_name"), shared_default("args", track_defaults)},
        [](py::handle self, const Args& a) -> py::object {
            if (not_sending(self)) return {};
            py::handle event_name = a[0], args = a[1];
            discarding([&] {
                args["version"] = core::get<"version">(self);
                args["is_dev"] = core::call<"is_dev">(self);
                py::object track = core::get<"track">(core::get<"mp">(self));
                core::invoke(track, core::call<"get_user">(self), event_name, args);
            });
            return {};
        },
        "Send the event `event_name` with the properties of `args`.");
}
