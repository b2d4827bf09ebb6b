// Included ahead of every source of the helper library (CMakeLists.txt), not
// by the modules: everything the library declares from here on is part of its
// interface to the modules, so it is exported from libkv_support.so. Stated
// this way rather than by a compiler default so that it holds as well for the
// functions that take or return nanobind's types, which are hidden (a
// function is otherwise no more visible than its parameters' types).
// What must stay one per module is declared hidden where it is declared
// (support/binding/module.hpp).
#pragma once
#pragma GCC visibility push(default)
