// What the sources of korvat.model.bar share: bar.cpp (the module body and
// BarObject) and bar/bar_map.cpp (BarMap, the bar dictionary of the
// universe). What the module does is said at the top of bar.cpp.
#pragma once

#include "support/binding/field_object.hpp"
#include "support/binding/kv.hpp"
#include "support/data/record.hpp"

#include <cmath>
#include <string>

namespace korvat::model::bar {

inline const char *const MOD = "korvat.model.bar";

// What the hot paths compare with or return, kept for the process
// (kv::keep): numpy's objects, the BAR_STATUS members, the BarObject type.
struct HotObjects {
    kv::record::Reader *reader = nullptr;
    PyTypeObject *bar_type = nullptr;
    kv::ClassVersion bar_as_made;         // BarObject as the module made it
    newfunc bar_new = nullptr;            // BarObject's own tp_new
    PyTypeObject *float64_type = nullptr;
    PyTypeObject *uint64_type = nullptr;
    PyObject *nan = nullptr;              // numpy.nan
    PyObject *np_true = nullptr;
    PyObject *np_false = nullptr;
    PyObject *np_isnan = nullptr;
    PyObject *zero = nullptr;             // the int 0
    PyObject *status_error = nullptr, *status_up = nullptr, *status_down = nullptr,
             *status_normal = nullptr;
};

extern HotObjects hot;   // (defined in bar.cpp)

// BarMap's class (bar/bar_map.cpp).
void register_bar_map(nb::module_ &m);

} // namespace korvat::model::bar
