// A pickle's opcode stream followed from its first byte to its STOP before
// any unpickler reads it, so that what the C unpickler (or hashing what it
// makes) does on a file's word alone is refused first:
//   * a memo index far past what was read: the unpickler grows its memo to
//     twice the index a PUT names (4 GiB for index 2**28 in a file of a few
//     bytes). Every writer numbers what it memoises from 0, and each object
//     memoised took an opcode of its own, so an index written by PUT, BINPUT
//     or LONG_BINPUT may be at most the number of opcodes read before it
//     (MEMOIZE writes the count of indices written, always within it);
//   * a length that the data do not hold: a counted argument (BINBYTES8,
//     BINUNICODE8, BYTEARRAY8, FRAME, and every other) that declares more
//     bytes than are left, for which the unpickler sets aside memory first;
//   * a tuple or a frozenset nested deeper than NESTING_LIMIT: hashing or
//     comparing it recurses in C without a limit (a dict key or a set
//     member ends the process). Both are hashed and compared item by item,
//     so they nest as one kind: the nesting of either is known when TUPLE,
//     TUPLE1/2/3, EMPTY_TUPLE or FROZENSET builds it (neither ever changes),
//     1 more than its deepest tuple or frozenset item, anything else
//     counting 0, carried through the memo (GET, PUT) and DUP;
//   * a tuple or a frozenset whose walked size passes SIZE_LIMIT: hashing,
//     comparing or printing it walks every item of every part each time
//     the part is reached, so a tuple of a tuple doubled at each of 64
//     levels (DUP, TUPLE2, or twice from the memo: a file of a few hundred
//     bytes) never hashes to the end. Its walked size is known when it is
//     built, as its nesting is: 1 more than the sum of its items' (a tuple
//     or frozenset item counting its own walked size, any other item 1, for
//     hashing stops there), saturated;
//   * more hashing than a file of its size may ask: each opcode that hashes
//     keys or members as the unpickler runs it (SETITEM, SETITEMS, DICT:
//     the keys; ADDITEMS, FROZENSET: the members) adds their walked sizes
//     to a running total, which may not pass SIZE_LIMIT and 8 more for
//     each opcode read (a key of a million values given as a key again and
//     again is hashed anew each time). Plain keys count 1 each, so a real
//     file stays far within. (Sets and frozensets of protocols 0 to 3 are
//     calls, guarded where the call is made.) BUILD hashes again the keys
//     of the state it gives an object with no __setstate__ (an OrderedDict's
//     attributes), and may give one state many times: a state that is a
//     dict made on the stack and reached no other way since (as every
//     writer gives it) holds only the keys its own opcodes set, counted
//     there, and one that neither is nor holds a mutable container sets no
//     keys; any other counts all the keys set in dicts so far, the walked
//     sizes of all tuples and frozensets made and the opcodes read.
//
// The scan follows protocols 0 to 5 as the C unpickler reads them: opcodes
// with lines ending in a newline (two for GLOBAL and INST), fixed and
// counted arguments, frames, the stack of objects with its marks (an opcode
// takes nothing from below the last mark: the unpickler's fence), and the
// memo. It keeps of each object only its nesting and walked size as a
// tuple or frozenset, whether it holds a refused value, whether it may be
// or hold a mutable container and whether it is a dict reached one way
// only, in four bytes, so its memory is at most a few bytes per opcode
// (two bits for most memo indices); it never recurses, and every read is
// checked against the data's size: any bytes may be scanned. A stream it
// cannot follow to its STOP is a fault as well (an unknown opcode, an
// opcode that takes more than the stack holds above its mark, a memo index
// read that was never written, data that end first), so that an unpickler
// is only ever given a stream the scan followed whole; the bytes after the
// STOP are not read, as the unpickler does not read them. An opcode begun
// inside a frame must end inside it (every writer cuts frames between
// opcodes; the C unpickler reads one that runs on past the frame's end
// otherwise than the bytes lie).
//
// Where a refused value (the first one: it decides the fault reported)
// ends up is told as the position of the record that holds it in what the
// pickle gives, when that is the list (or tuple) made at the bottom of the
// stack (by EMPTY_LIST, or MARK ... LIST or TUPLE there): the scan marks
// every object that holds a refused value, a container taking the mark of
// each item given to it (and of hashing past its bound as its keys or
// members are given), and counts that list's items from its making as long
// as nothing else can reach or change them (a DUP of it, a GET of it from
// the memo, an item set in place stop the count). Otherwise no record is
// told.
//
// Plain C++ (no Python), for any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::pickle_scan {

// The depth to which any value of an instruments file may be nested (a
// tuple, a list or a dict inside another, 100 deep): well within what the
// interpreter can hash, compare, print and deep-copy, each of which takes a
// C call per level, on the C stack, with no limit of its own for hashing.
inline constexpr int NESTING_LIMIT = 100;

// The most values a value of an instruments file may hold as hashing,
// comparing or printing walks it: every part counted each time it is
// reached (a part shared twice counts twice), a container reached again
// from within itself counted once there, as printing shows it. A real
// file's records hold tens; a record that shares one list of a thousand
// items fifty times holds fifty thousand.
inline constexpr std::uint64_t SIZE_LIMIT = 1000000;

enum class Fault : unsigned char {
    None,
    CutShort,       // an argument or a line runs past the end of the data, or they end before a STOP
    PastFrame,      // an opcode begun inside a frame runs past its end
    UnknownOpcode,  // a byte that is no opcode where an opcode begins
    NoMark,         // an opcode that takes the objects above the last mark finds none
    Underflow,      // an opcode takes more than the stack holds above its last mark
    BadArgument,    // a negative byte count, a memo index that is no decimal number
    MemoAhead,      // a memo index written past the number of opcodes read before it
    MemoMissing,    // a memo index read that was never written
    TooDeep,        // a tuple or frozenset nested deeper than NESTING_LIMIT
    TooLarge,       // a tuple or frozenset whose walked size passes SIZE_LIMIT
    TooMuchHashing, // keys and members hashed (set again by BUILD) past SIZE_LIMIT and 8 for each opcode read
};

struct Found {
    Fault fault = Fault::None;
    std::uint64_t offset = 0;     // where the opcode at fault begins
    unsigned char opcode = 0;     // that opcode (CutShort at the end of the data: 0)
    std::uint64_t asked = 0;      // CutShort, PastFrame: the bytes it needs from `at` (CutShort at the end
                                  // of the data: 1); Memo*: the index; TooMuchHashing: the walked sizes
                                  // hashed
    std::uint64_t left = 0;       // CutShort, PastFrame: the bytes left (in the data, in the frame) from `at`;
                                  // MemoAhead, TooMuchHashing: the opcodes read before it
    std::uint64_t at = 0;         // CutShort, PastFrame: where the bytes asked begin
    bool line = false;            // CutShort, PastFrame: the bytes asked are a line (to its newline)
    std::int64_t record = -1;     // TooDeep, TooLarge, TooMuchHashing: the position of the record that
                                  // holds it (that was being given the keys or members), or -1

    bool ok() const { return fault == Fault::None; }
    // What is wrong, as the rest of a sentence naming the data: "is cut
    // short: the BINBYTES8 at byte 3 declares 1099511627776 bytes, ...",
    // "cannot be read: ...", "holds a tuple nested deeper than ...", "holds a
    // tuple that holds more than ...", "asks for more hashing ...".
    std::string what() const;
};

// Follows the pickle in `data` (`size` bytes) to its STOP.
Found scan(const unsigned char *data, std::size_t size);

// The opcode's name ("BINBYTES8"), or null for a byte that is none.
const char *opcode_name(unsigned char op);

} // namespace kv::pickle_scan
