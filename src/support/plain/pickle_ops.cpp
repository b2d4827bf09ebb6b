/*
 * Splits a pickle's bytes into opcodes with their arguments, and words the faults met on the way.
 * `argument` picks a reader by the byte that `opcode` took last, so the two are called in that
 * order. The readers share the position `pos_` and move it only past bytes checked against the
 * data's end and the frame in force. One that refuses fills a `Found` through `fail`, which `what`
 * turns into text. Arguments are pointers into the caller's data, which must outlive them.
 */
#include "support/plain/pickle_ops.hpp"

#include <array>
#include <cstring>

namespace kv::pickle_ops {

namespace {

// Value initialisation leaves the bytes that are no opcode null, and `opcode_name` passes that
// null on.
constexpr std::array<const char *, 256> NAMES = [] {
    std::array<const char *, 256> n{};
    n[MARK] = "MARK", n[STOP] = "STOP", n[POP] = "POP", n[POP_MARK] = "POP_MARK", n[DUP] = "DUP";
    n[FLOAT] = "FLOAT", n[INT] = "INT", n[BININT] = "BININT", n[BININT1] = "BININT1", n[LONG] = "LONG";
    n[BININT2] = "BININT2", n[NONE] = "NONE", n[PERSID] = "PERSID", n[BINPERSID] = "BINPERSID";
    n[REDUCE] = "REDUCE", n[STRING] = "STRING", n[BINSTRING] = "BINSTRING", n[SHORT_BINSTRING] = "SHORT_BINSTRING";
    n[UNICODE] = "UNICODE", n[BINUNICODE] = "BINUNICODE", n[APPEND] = "APPEND", n[BUILD] = "BUILD";
    n[GLOBAL] = "GLOBAL", n[DICT] = "DICT", n[EMPTY_DICT] = "EMPTY_DICT", n[APPENDS] = "APPENDS", n[GET] = "GET";
    n[BINGET] = "BINGET", n[INST] = "INST", n[LONG_BINGET] = "LONG_BINGET", n[LIST] = "LIST";
    n[EMPTY_LIST] = "EMPTY_LIST", n[OBJ] = "OBJ", n[PUT] = "PUT", n[BINPUT] = "BINPUT";
    n[LONG_BINPUT] = "LONG_BINPUT", n[SETITEM] = "SETITEM", n[TUPLE] = "TUPLE", n[EMPTY_TUPLE] = "EMPTY_TUPLE";
    n[SETITEMS] = "SETITEMS", n[BINFLOAT] = "BINFLOAT", n[PROTO] = "PROTO", n[NEWOBJ] = "NEWOBJ";
    n[EXT1] = "EXT1", n[EXT2] = "EXT2", n[EXT4] = "EXT4", n[TUPLE1] = "TUPLE1", n[TUPLE2] = "TUPLE2";
    n[TUPLE3] = "TUPLE3", n[NEWTRUE] = "NEWTRUE", n[NEWFALSE] = "NEWFALSE", n[LONG1] = "LONG1", n[LONG4] = "LONG4";
    n[BINBYTES] = "BINBYTES", n[SHORT_BINBYTES] = "SHORT_BINBYTES", n[SHORT_BINUNICODE] = "SHORT_BINUNICODE";
    n[BINUNICODE8] = "BINUNICODE8", n[BINBYTES8] = "BINBYTES8", n[EMPTY_SET] = "EMPTY_SET";
    n[ADDITEMS] = "ADDITEMS", n[FROZENSET] = "FROZENSET", n[NEWOBJ_EX] = "NEWOBJ_EX";
    n[STACK_GLOBAL] = "STACK_GLOBAL", n[MEMOIZE] = "MEMOIZE", n[FRAME] = "FRAME", n[BYTEARRAY8] = "BYTEARRAY8";
    n[NEXT_BUFFER] = "NEXT_BUFFER", n[READONLY_BUFFER] = "READONLY_BUFFER";
    return n;
}();

// Building a std::string from null is undefined, so a byte without a name becomes "the opcode".
std::string opcode_text(unsigned char op) {
    const char *name = opcode_name(op);
    return std::string("the ") + (name ? name : "opcode");
}

} // namespace

// An unsigned char is at most 255, so the index needs no check.
const char *opcode_name(unsigned char op) { return NAMES[op]; }

// Returns false so that a reader can end with `return fail(...)`. `offset` is where the opcode
// began, `at` where the missing bytes would start: a SHORT_BINBYTES at byte 3 declaring 10 bytes
// with 4 left gives offset 3, at 5, asked 10, left 4.
bool Stream::fail(Found &found, Fault fault, std::uint64_t asked, std::uint64_t left, bool bytes, bool line) {
    // The caller may reuse one `Found`, so what an earlier fault left in it is cleared first.
    found = Found{};
    found.fault = fault;
    found.offset = start_;
    found.opcode = code_;
    found.asked = asked;
    found.left = left;
    if (bytes) {
        found.at = pos_;
        found.line = line;
    }
    return false;
}

// Takes the place and the code from `op`, not from the stream, so a reader can report an opcode
// the stream has already moved past.
Found Stream::at(const Op &op, Fault fault, std::uint64_t asked, std::uint64_t left) {
    Found found;
    found.fault = fault;
    found.offset = op.at;
    found.opcode = op.code;
    found.asked = asked;
    found.left = left;
    return found;
}

// The next line, up to its newline (taken, not given).
bool Stream::line(Found &found, const unsigned char *&p, std::size_t &n) {
    const void *newline = pos_ < size_ ? std::memchr(data_ + pos_, '\n', size_ - pos_) : nullptr;
    if (!newline) return fail(found, Fault::CutShort, 0, size_ - pos_, true, true);
    const std::size_t end = (std::size_t)((const unsigned char *)newline - data_);
    // The newline itself must lie inside the frame: with `frame_end_` at 20, one at byte 19 is the
    // last accepted, and it leaves `pos_` at 20, where `opcode` closes the frame.
    if (in_frame_ && end >= frame_end_) return fail(found, Fault::PastFrame, 0, frame_end_ - pos_, true, true);
    p = data_ + pos_;
    n = end - pos_;
    pos_ = end + 1;
    return true;
}

bool Stream::text_index(Op &op, Found &found) {
    if (!line(op, found)) return false;
    // An empty line would otherwise pass the loop and read as index 0.
    if (op.size == 0) return fail(found, Fault::BadArgument);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < op.size; ++i) {
        if (op.bytes[i] < '0' || op.bytes[i] > '9') return fail(found, Fault::BadArgument);
        const unsigned d = op.bytes[i] - '0';
        // Tested before multiplying, so nothing wraps. UINT64_MAX ends in 5, so the largest v that
        // still takes a digit 6 is one lower than for a digit 5. Once saturated, v stays so
        // whatever digits follow.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    op.n = v;
    return true;
}

bool Stream::frame(Op &op, Found &found) {
    if (!fixed(op, found, 8)) return false;
    // The 8 length bytes are already taken, so the length counts from the first byte after them.
    const std::uint64_t left = size_ - pos_;
    if (op.n > left) return fail(found, Fault::CutShort, op.n, left, true);
    if (in_frame_) {
        // a frame within a frame: read from the one in force
        if (op.n > frame_end_ - pos_) return fail(found, Fault::PastFrame, op.n, frame_end_ - pos_, true);
    } else if (op.n > 0) {
        in_frame_ = true;
        // Cannot overflow, as the length was found to fit in the bytes left. A FRAME at byte 2 has
        // its contents from byte 11, so a length of 10 ends it at 21.
        frame_end_ = pos_ + (std::size_t)op.n;
    }
    return true;
}

bool Stream::argument(Op &op, Found &found) {
    switch (code_) {
    case MARK: case STOP: case POP: case POP_MARK: case DUP: case NONE: case NEWTRUE: case NEWFALSE:
    case NEXT_BUFFER: case READONLY_BUFFER: case EMPTY_DICT: case EMPTY_SET: case EMPTY_LIST: case EMPTY_TUPLE:
    case TUPLE: case TUPLE1: case TUPLE2: case TUPLE3: case LIST: case DICT: case FROZENSET: case OBJ:
    case APPEND: case APPENDS: case SETITEM: case SETITEMS: case ADDITEMS: case BUILD: case REDUCE: case NEWOBJ:
    case NEWOBJ_EX: case STACK_GLOBAL: case BINPERSID: case MEMOIZE:
        return true;
    case INT: case LONG: case FLOAT: case STRING: case UNICODE: case PERSID:
        // The text is handed over raw: whether it is a valid number or a quoted string is left to
        // the caller.
        return line(op, found);
    case GET: case PUT:
        return text_index(op, found);
    case GLOBAL: case INST:
        return lines(op, found);
    case BININT1: case BINGET: case BINPUT: case EXT1: case PROTO:
        return fixed(op, found, 1);
    case BININT2: case EXT2:
        return fixed(op, found, 2);
    case BININT: case LONG_BINGET: case LONG_BINPUT: case EXT4:
        return fixed(op, found, 4);
    case BINFLOAT:
        return float8(op, found);
    case LONG1: case SHORT_BINSTRING: case SHORT_BINBYTES: case SHORT_BINUNICODE:
        return counted(op, found, 1);
    case BINSTRING: case BINBYTES: case BINUNICODE: case LONG4:
        return counted(op, found, 4);
    case BINUNICODE8: case BINBYTES8: case BYTEARRAY8:
        return counted(op, found, 8);
    case FRAME:
        return frame(op, found);
    default:
        // Byte 0 ends here too, which keeps code 0 with CutShort free to mean the end of the data.
        return fail(found, Fault::UnknownOpcode);
    }
}

std::string Found::what() const {
    const std::string op = opcode_text(opcode) + " at byte " + std::to_string(offset);
    switch (fault) {
    case Fault::None:
        return "is sound";
    case Fault::CutShort:
        if (opcode == 0)
            return "is cut short: it ends at byte " + std::to_string(offset) + ", before the STOP that ends a pickle";
        if (line)
            return "is cut short: " + op + " reads a line from byte " + std::to_string(at) +
                   " that never ends (no newline in the " + std::to_string(left) + " bytes left)";
        return "is cut short: " + op + " needs " + std::to_string(asked) + " bytes from byte " + std::to_string(at) +
               ", where " + std::to_string(left) + " are left";
    // `left` is counted to the frame's end here, not to the data's.
    case Fault::PastFrame:
        if (line)
            return "cannot be read: " + op + " reads a line from byte " + std::to_string(at) +
                   " that runs past the end of its frame, " + std::to_string(left) +
                   " bytes on (a frame ends between two opcodes)";
        return "cannot be read: " + op + " needs " + std::to_string(asked) + " bytes from byte " + std::to_string(at) +
               ", past the end of its frame, " + std::to_string(left) + " bytes on (a frame ends between two opcodes)";
    case Fault::UnknownOpcode: {
        char hex[8];
        static const char digits[] = "0123456789abcdef";
        // One hex digit for each half of the byte: 0xa7 gives digits[10] and digits[7], so "0xa7".
        hex[0] = '0', hex[1] = 'x', hex[2] = digits[opcode >> 4], hex[3] = digits[opcode & 15], hex[4] = 0;
        return "cannot be read: byte " + std::to_string(offset) + " holds " + hex + ", which is no pickle opcode";
    }
    case Fault::BadArgument:
        // The stream raises BadArgument for a LONG4 count or a text index, so the opcode alone
        // tells which.
        if (opcode == LONG4) return "cannot be read: " + op + " declares a negative count of bytes";
        return "cannot be read: " + op + " names a memo index that is no decimal number";
    case Fault::NoMark:
        return "cannot be read: " + op + " finds no mark";
    case Fault::Underflow:
        return "cannot be read: " + op + " takes more from the stack than it holds above its last mark";
    // For the memo faults `asked` is an index, and here `left` is a number of opcodes, not bytes.
    case Fault::MemoAhead:
        return "cannot be read: " + op + " writes memo index " + std::to_string(asked) + ", past the " +
               std::to_string(left) + " opcodes read before it (a pickle numbers what it memoises from 0, "
               "each object taking an opcode or more)";
    case Fault::MemoMissing:
        return "cannot be read: " + op + " reads memo index " + std::to_string(asked) + ", which nothing wrote";
    }
    // The switch has no default, so a compiler can warn when a new fault lacks its wording; this
    // line covers a value outside the enum.
    return "cannot be read";
}

} // namespace kv::pickle_ops
