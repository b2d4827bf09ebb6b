// A pickle's opcodes read one by one from bytes, each with its argument, as
// the C unpickler reads them (protocols 0 to 5): fixed-size numbers,
// counted bytes, lines ending in a newline (two for GLOBAL and INST), and
// frames. Every read is checked against the data's size, so any bytes may
// be read:
//   * a counted argument (BINBYTES8, BINUNICODE8, BYTEARRAY8, FRAME, ...)
//     that declares more bytes than are left, or a line with no newline
//     before the end, is cut short (the C unpickler sets memory aside for a
//     declared length first);
//   * an opcode begun inside a frame must end inside it: every writer cuts
//     frames between opcodes, and the C unpickler reads one that runs on
//     past the frame's end otherwise than the bytes lie;
//   * a byte that is no opcode where an opcode begins, a negative LONG4
//     count, a memo index written as text that is no decimal number, are
//     refused.
// The bytes after the STOP are not read, as the unpickler does not read
// them. What the opcodes then do with the stack and the memo is the
// reader's (a pickle's reader follows the stack, its marks and the memo,
// and reports its own faults with `Found` too: an opcode that finds no mark
// or takes more than the stack holds above it, a memo index written past
// the opcodes read before it or read before it was written).
//
// Plain C++ (no Python), for any thread; checked under the sanitizers by
// `tests/support/`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::pickle_ops {

// The opcodes of protocols 0 to 5.
enum : unsigned char {
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I', BININT = 'J',
    BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P', BINPERSID = 'Q', REDUCE = 'R',
    STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U', UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a',
    BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h', INST = 'i',
    LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r',
    SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
    // protocol 2
    PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85, TUPLE2 = 0x86,
    TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
    // protocol 3
    BINBYTES = 'B', SHORT_BINBYTES = 'C',
    // protocol 4
    SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f, ADDITEMS = 0x90,
    FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95,
    // protocol 5
    BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};

// The opcode's name ("BINBYTES8"), or null for a byte that is none.
const char *opcode_name(unsigned char op);

enum class Fault : unsigned char {
    None,
    CutShort,       // an argument or a line runs past the end of the data, or they end before a STOP
    PastFrame,      // an opcode begun inside a frame runs past its end
    UnknownOpcode,  // a byte that is no opcode where an opcode begins
    BadArgument,    // a negative byte count, a memo index that is no decimal number
    // the reader's, of the stack and the memo
    NoMark,         // an opcode that takes the objects above the last mark finds none
    Underflow,      // an opcode takes more than the stack holds above its last mark
    MemoAhead,      // a memo index written past the number of opcodes read before it
    MemoMissing,    // a memo index read that was never written
};

struct Found {
    Fault fault = Fault::None;
    std::uint64_t offset = 0;     // where the opcode at fault begins
    unsigned char opcode = 0;     // that opcode (CutShort at the end of the data: 0)
    std::uint64_t asked = 0;      // CutShort, PastFrame: the bytes it needs from `at` (CutShort at the end
                                  // of the data: 1); Memo*: the index
    std::uint64_t left = 0;       // CutShort, PastFrame: the bytes left (in the data, in the frame) from `at`;
                                  // MemoAhead: the opcodes read before it
    std::uint64_t at = 0;         // CutShort, PastFrame: where the bytes asked begin
    bool line = false;            // CutShort, PastFrame: the bytes asked are a line (to its newline)

    bool ok() const { return fault == Fault::None; }
    // What is wrong, as the rest of a sentence naming the data: "is cut
    // short: the BINBYTES8 at byte 3 declares ...", "cannot be read: ...".
    std::string what() const;
};

// One opcode and its argument.
struct Op {
    unsigned char code = 0;
    std::uint64_t at = 0;           // where it begins
    // A fixed-size argument, as unsigned little-endian (BININT's and
    // BINSTRING's, EXT4's and LONG4's are 32-bit two's complement: `signed32`),
    // a count's value for counted bytes, a text index's value (saturated).
    std::uint64_t n = 0;
    // Counted bytes (BINFLOAT's 8 among them), or a line without its
    // newline; GLOBAL's and INST's second line in `bytes2`.
    const unsigned char *bytes = nullptr;
    std::size_t size = 0;
    const unsigned char *bytes2 = nullptr;
    std::size_t size2 = 0;

    std::int64_t signed32() const { return (std::int32_t)(std::uint32_t)n; }
};

class Stream {
public:
    Stream(const unsigned char *data, std::size_t size) : data_(data), size_(size) {}

    // The next opcode, its argument read and checked; false, with `fault`
    // saying why, when it cannot be read. FRAME is read (and followed) as
    // any other opcode.
    bool next(Op &op, Found &fault) {
        op = Op{};
        return opcode(op, fault) && argument(op, fault);
    }

    // The next opcode alone, then its argument (what `next` reads in one),
    // for a reader that reads each opcode's argument where it runs the
    // opcode: `argument` reads it as the opcode lays it out, or one of the
    // readers below as the opcode's own layout.
    // (Only what the opcode's reader reads of `op` is set: its code, its
    // place, and what the argument's reader sets.)
    bool opcode(Op &op, Found &fault) {
        if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
        start_ = pos_;
        op.at = pos_;
        if (pos_ >= size_) {
            code_ = 0;
            return fail(fault, Fault::CutShort, 1, 0, true);
        }
        code_ = data_[pos_++];
        op.code = code_;
        return true;
    }
    bool argument(Op &op, Found &fault);

    // A fixed-size little-endian number of `n` bytes (1, 2, 4 or 8) in `n`.
    [[gnu::always_inline]] bool fixed(Op &op, Found &fault, int n) {
        const unsigned char *p;
        if (!bytes(fault, (std::uint64_t)n, p)) return false;
        if (n == 1) {
            op.n = p[0];
            return true;
        }
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
        op.n = v;
        return true;
    }
    // BINFLOAT's 8 bytes.
    bool float8(Op &op, Found &fault) {
        op.size = 8;
        return bytes(fault, 8, op.bytes);
    }
    // A count of `n` bytes, then that many bytes.
    bool counted(Op &op, Found &fault, int n) {
        if (!fixed(op, fault, n)) return false;
        if (code_ == LONG4 && (op.n & 0x80000000u)) return fail(fault, Fault::BadArgument);   // a negative count
        if (!bytes(fault, op.n, op.bytes)) return false;
        op.size = (std::size_t)op.n;
        return true;
    }
    // One line, or GLOBAL's and INST's two.
    bool line(Op &op, Found &fault) { return line(fault, op.bytes, op.size); }
    bool lines(Op &op, Found &fault) { return line(fault, op.bytes, op.size) && line(fault, op.bytes2, op.size2); }
    // A memo index written as text (GET, PUT): decimal digits, saturated.
    bool text_index(Op &op, Found &fault);
    // FRAME's length, the frame then followed.
    bool frame(Op &op, Found &fault);

    // A fault of the reader's own at the opcode `op`.
    static Found at(const Op &op, Fault fault, std::uint64_t asked = 0, std::uint64_t left = 0);

    std::size_t position() const { return pos_; }

private:
    bool fail(Found &found, Fault fault, std::uint64_t asked = 0, std::uint64_t left = 0, bool bytes = false,
              bool line = false);

    // The next `n` bytes of the argument.
    [[gnu::always_inline]] bool bytes(Found &found, std::uint64_t n, const unsigned char *&p) {
        const std::uint64_t left = size_ - pos_;
        if (n > left) return fail(found, Fault::CutShort, n, left, true);
        if (in_frame_ && n > frame_end_ - pos_) return fail(found, Fault::PastFrame, n, frame_end_ - pos_, true);
        p = data_ + pos_;
        pos_ += (std::size_t)n;
        return true;
    }

    bool line(Found &found, const unsigned char *&p, std::size_t &n);

    const unsigned char *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    unsigned char code_ = 0;
    bool in_frame_ = false;
    std::size_t frame_end_ = 0;
};

} // namespace kv::pickle_ops
