// Reading the tables of a data bundle safely from C++.
//
// The bundle comes from outside: its row maps and its columns are checked
// before any buffer is read with them.
//
// Tables
//   * `open_table(bcolz, path)`: `bcolz.open(path, "r")`; a failure keeps its
//     type and gains a note naming the path.
//   * `read_line_map(table, path)`: the table attribute `line_map`, checked
//     once: a mapping whose every entry is a pair of integers with
//     0 <= start <= end <= number of rows. A missing attribute is a
//     KeyError, a malformed entry a ValueError, both naming the table (and
//     the order_book_id).
//   * `row_range(index, order_book_id, ...)`: one entry at query time: false
//     when the look-up raised KeyError (an instrument the table does not
//     hold); any other error, and an entry that is not a pair of integers,
//     raise.
//
// Integer columns
//   `Ints` binds a one-dimensional numpy array of any integer type (signed
//   or unsigned, 1 to 8 bytes, native byte order, any stride) through the
//   buffer protocol and releases it when destroyed. The buffer stays valid
//   while the view lives, whatever Python code runs meanwhile (numpy refuses
//   to resize an array whose buffer is exported). `visit` calls a generic
//   lambda with the element type, so loops run on the raw values:
//       kv::bundle::Ints dates(array, "trading_dates.bcolz");
//       dates.visit([&]<typename T>() { for (...) dates.at<T>(i); });
//
// Calendar dates
//   `epoch_days(yyyymmdd, days)`: the days since 1970-01-01 of a date
//   YYYYMMDD (eight digits, a real day), or false.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace nb = nanobind;

namespace kv::bundle {

nb::object open_table(nb::handle bcolz, nb::handle path);

nb::object read_line_map(nb::handle table, nb::handle path, Py_ssize_t rows);

bool row_range(nb::handle index, nb::handle order_book_id, Py_ssize_t &start, Py_ssize_t &end);

// `str(path)` for messages (the repr when str itself fails).
std::string describe(nb::handle path);

bool epoch_days(std::int64_t yyyymmdd, std::int64_t &days);

class Ints {
  public:
    enum class Kind { I8, U8, I16, U16, I32, U32, I64, U64 };

    // Raises TypeError naming `what` when `array` is not a one-dimensional
    // array of integers in native byte order.
    Ints(nb::handle array, const std::string &what);
    ~Ints();
    Ints(const Ints &) = delete;
    Ints &operator=(const Ints &) = delete;

    Py_ssize_t size() const { return size_; }
    Kind kind() const { return kind_; }

    template <typename T> T at(Py_ssize_t i) const {
        T v;
        std::memcpy(&v, base_ + i * stride_, sizeof v);
        return v;
    }

    // f.template operator()<T>() with T the element type.
    template <typename F> decltype(auto) visit(F &&f) const {
        switch (kind_) {
        case Kind::I8: return f.template operator()<std::int8_t>();
        case Kind::U8: return f.template operator()<std::uint8_t>();
        case Kind::I16: return f.template operator()<std::int16_t>();
        case Kind::U16: return f.template operator()<std::uint16_t>();
        case Kind::I32: return f.template operator()<std::int32_t>();
        case Kind::U32: return f.template operator()<std::uint32_t>();
        case Kind::I64: return f.template operator()<std::int64_t>();
        default: return f.template operator()<std::uint64_t>();
        }
    }

  private:
    Py_buffer view_{};
    bool bound_ = false;
    const char *base_ = nullptr;
    Py_ssize_t stride_ = 0;
    Py_ssize_t size_ = 0;
    Kind kind_ = Kind::I64;
};

// The number of elements of `ints` below `key` (side "left") or not above it
// (side "right"), by binary search; the elements must be in ascending order.
Py_ssize_t search(const Ints &ints, std::int64_t key, bool right);

} // namespace kv::bundle
