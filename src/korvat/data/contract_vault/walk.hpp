// The records of a loaded instruments file, walked one after the other
// before any Instrument takes one. The walk
//   * refuses, by its position, a record that holds a value refused where
//     it was made (a placeholder, vault.hpp, or a numpy value marked by the
//     reader), a global the file named placed as a value without being
//     called, or an OrderedDict's attribute under a name that stands in for
//     the type's own (a special name, which copy and pickle look up on the
//     object itself, or a method's);
//   * refuses a record whose containers nest more than NESTING_LIMIT levels
//     deep;
//   * refuses a record that holds more values as printing or comparing walks
//     it than the load's account allows (a part it shares counted each time
//     it is reached): a list doubled at every level through the memo is a
//     file of a few hundred bytes;
//   * gives each record what it holds as its own: a container (or a
//     bytearray) that an earlier record holds too is copied for it, with
//     every mutable value within it, so that a change to one instrument's
//     attributes is never seen in another's (the file may list one record
//     twice); sharing within one record is kept as the file has it. A tuple
//     or frozenset that holds nothing mutable is checked once and shared by
//     every record that holds it, as it is.
// Every step and every copy is spent from the load's account.
#pragma once

#include "korvat/data/contract_vault/reader.hpp"

#include <memory>

namespace korvat::data::contract_vault {

class RecordWalk {
public:
    RecordWalk(std::string file, Account &account, const Loaded &loaded);
    ~RecordWalk();

    // `record` (at `position` in the file) as its instrument takes it;
    // `record` is held by the records and by the caller.
    nb::object record(nb::handle record, Py_ssize_t position);

    // Refuses the file for a value refused where it was made that no
    // record holds.
    void check_unheld();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvat::data::contract_vault
