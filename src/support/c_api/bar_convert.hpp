// What korvat.data.converter tells other modules about one field of a
// Converter, so that the day-bar store can write converted columns straight
// into its records (see support/data/columns.hpp for the kernels).
//
// `plan(converter, name, &out)` (0, or -1 with a Python error set) answers
//   Generic  when `converter` is not exactly a Converter, its `convert` or
//            `field_type` is not the class's own (one set on the instance
//            or on the class), or its rule for `name` is of another shape:
//            the caller goes through the converter's `convert` and
//            `field_type`;
//   NoRule   no rule for `name` (the look-up raised KeyError): the stored
//            values, in the stored type;
//   Scale    a Rule(float64, <float multiplier>, <round>): values
//            double(stored) * multiplier rounded to `decimals` (0: not
//            rounded), in a float64 field;
//   AsIs     a Rule(float64, 1, <false round>): the stored numbers
//            unchanged, in a float64 field.
// Working out the plan reads the converter's `_rules` and looks `name` up in
// it, which may run Python code; the plan holds no reference.
#pragma once

#include <Python.h>

namespace kv::bar_convert {

struct FieldPlan {
    enum What : int { Generic, NoRule, Scale, AsIs } what = Generic;
    double multiplier = 1.0;
    int decimals = 0;
};

struct Api {
    static constexpr const char *capsule = "korvat.data.converter._C_API";
    static constexpr int version = 1;
    int abi;
    int (*plan)(PyObject *converter, PyObject *name, FieldPlan *out);
};

} // namespace kv::bar_convert
