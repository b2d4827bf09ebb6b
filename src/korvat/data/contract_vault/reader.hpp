// The reader of an instruments file's pickle: the opcodes of protocols 0 to
// 5 read as the C unpickler reads them (pickle.load), the stack with its
// marks and the memo followed as it follows them, and plain data made where
// the unpickler would make an object: the containers, texts, bytes and
// numbers the opcodes make, and for the globals the file may name (the set
// types, the datetime module's types, Decimal, OrderedDict, bytes' encoding
// and numpy's dtype and scalar, values.cpp) the value its call with the
// arguments pickle writes makes. Any other global is refused before
// anything of it is looked up, and so is a persistent reference: reading
// the file runs no code it names.
//
// Every step is counted in the load's account (vault.hpp) before it is
// taken: each opcode; each value made, by its bytes (a container's items as
// it grows); each key or member hashed, by what hashing it walks, and
// compared with each key or member of an equal hash already in its dict or
// set (hashes are taken by the reader before a key is set, for every key but
// a text or bytes, whose hashes the interpreter draws at random). A file
// past the account's bound is refused there (an UnsafePickleError naming
// the record being read, where the stack tells it).
//
// A tuple is known when it is made: it is refused (made a placeholder that
// refuses the record holding it, vault.hpp) when tuples and frozensets are
// nested in it deeper than NESTING_LIMIT (hashing or comparing it would
// recurse in C to the end of the stack), or when hashing it would walk past
// the account's bound (a tuple of a tuple doubled at each of 64 levels is a
// few bytes of the file). The numpy values are made when their calls are
// read (values.cpp); a number given a state, a type given a state other
// than its own, or a datetime type whose state changes its unit after it
// was placed as a value, is kept refused (`Loaded::marked`).
//
// The reader's faults in the stream itself (cut short, a memo index past
// what was read, an opcode that finds no mark, ...) are
// pickle.UnpicklingError saying what (support/plain/pickle_ops.hpp); the
// unpickler's own errors of values (an unhashable key, a state given to a
// value that takes none, an odd number of items) are the errors pickle.load
// raises.
#pragma once

#include "korvat/data/contract_vault/vault.hpp"

#include <functional>
#include <unordered_map>
#include <vector>

namespace korvat::data::contract_vault {

struct Loaded {
    nb::object value;                    // what the pickle gives
    std::vector<nb::object> refused;     // every placeholder made and every value marked
    std::unordered_map<PyObject *, std::string> marked;   // numpy values refused after they were made
    // What copying a set or an OrderedDict costs beyond its bytes (each held
    // by `held`).
    std::unordered_map<PyObject *, std::uint64_t> rebuild;
    std::vector<nb::object> held;
};

// Reads the pickle of `size` bytes at `data` (the instruments file named
// `file`), spending from `account`; `consumed(n)` is told now and then that
// the first `n` bytes will not be read again.
void read_pickle(const unsigned char *data, std::size_t size, const std::string &file, Account &account,
                 const std::function<void(std::size_t)> &consumed, Loaded &out);

} // namespace korvat::data::contract_vault
