#include "support/plain/pickle_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kv::pickle_scan {

namespace {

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

// What the scan keeps of an object, on the stack and in the memo: for a
// tuple or a frozenset (which never change once made) its nesting, 1 more
// than its deepest tuple or frozenset item, and its walked size, 1 more
// than the sum of its items' (a tuple or frozenset item counting its own,
// any other item 1: hashing and comparing stop there), each capped at one
// past its limit; anything else nests 0 and walks 1. Whether it holds a
// refused value (or is one), and, in the memo, whether it was the bottom of
// the stack when written (a way back to the list being counted). Whether it
// may be or hold a mutable container (anything the scan does not follow: a
// list, a dict, a set, what a call or a class makes; a tuple or frozenset
// holding one), and whether it is a dict made on the stack and not
// reached through another way yet (DUP, the memo), whose keys are all
// those its own opcodes gave it.
struct Slot {
    std::uint32_t size : 21 = 1;
    std::uint32_t depth : 7 = 0;
    std::uint32_t refused : 1 = 0;
    std::uint32_t bottom : 1 = 0;
    std::uint32_t mutable_ : 1 = 0;
    std::uint32_t fresh : 1 = 0;

    // what most objects are: a memo entry of this kind takes a bit
    bool plain() const { return size == 1 && depth == 0 && !refused && !bottom; }
};
constexpr std::uint32_t SIZE_CAP = (std::uint32_t)SIZE_LIMIT + 1;
static_assert(NESTING_LIMIT + 1 < (1 << 7) && SIZE_LIMIT + 1 < (1 << 21) && sizeof(Slot) == 4);

// A sum of walked sizes, saturated at one past the limit.
std::uint32_t capped(std::uint64_t n) { return n > SIZE_CAP ? SIZE_CAP : (std::uint32_t)n; }

struct Stopped {};

std::uint64_t le(const unsigned char *p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

class Scanner {
public:
    Scanner(const unsigned char *data, std::size_t size) : data_(data), size_(size) {}

    Found run() {
        try {
            for (;;) {
                if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
                start_ = pos_;
                if (pos_ >= size_) {
                    op_ = 0;
                    fail_bytes(Fault::CutShort, 1, 0);
                }
                op_ = data_[pos_++];
                if (op_ == STOP) {
                    stop();
                    break;
                }
                step();
                ++ops_;
            }
        } catch (Stopped &) {
            if (!refused_) return fault_;
            first_.record = -1;
        }
        return refused_ ? first_ : Found{};
    }

private:
    [[noreturn]] void fail(Fault fault, std::uint64_t asked = 0, std::uint64_t left = 0) {
        fault_.fault = fault;
        fault_.offset = start_;
        fault_.opcode = op_;
        fault_.asked = asked;
        fault_.left = left;
        throw Stopped{};
    }

    [[noreturn]] void fail_bytes(Fault fault, std::uint64_t asked, std::uint64_t left, bool line = false) {
        fault_.at = pos_;
        fault_.line = line;
        fail(fault, asked, left);
    }

    // ---- reading

    // The next `n` bytes of the opcode's argument.
    const unsigned char *bytes(std::uint64_t n) {
        const std::uint64_t left = size_ - pos_;
        if (n > left) fail_bytes(Fault::CutShort, n, left);
        if (in_frame_ && n > frame_end_ - pos_) fail_bytes(Fault::PastFrame, n, frame_end_ - pos_);
        const unsigned char *p = data_ + pos_;
        pos_ += (std::size_t)n;
        return p;
    }

    std::uint64_t count(int n) { return le(bytes((std::uint64_t)n), n); }

    // The next line of the argument, up to its newline (taken, not given).
    std::pair<const unsigned char *, std::size_t> line() {
        const void *newline = pos_ < size_ ? std::memchr(data_ + pos_, '\n', size_ - pos_) : nullptr;
        if (!newline) fail_bytes(Fault::CutShort, 0, size_ - pos_, true);
        const std::size_t end = (std::size_t)((const unsigned char *)newline - data_);
        if (in_frame_ && end >= frame_end_) fail_bytes(Fault::PastFrame, 0, frame_end_ - pos_, true);
        const unsigned char *p = data_ + pos_;
        const std::size_t n = end - pos_;
        pos_ = end + 1;
        return {p, n};
    }

    // A memo index written as text: decimal digits (saturated).
    std::uint64_t text_index() {
        auto [p, n] = line();
        if (n == 0) fail(Fault::BadArgument);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] < '0' || p[i] > '9') fail(Fault::BadArgument);
            const unsigned d = p[i] - '0';
            v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
        }
        return v;
    }

    // ---- the stack

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // At least `n` objects above the last mark.
    void need(std::size_t n) {
        if (stack_.size() - fence() < n) fail(Fault::Underflow);
    }

    Slot pop() {
        need(1);
        const Slot s = stack_.back();
        stack_.pop_back();
        return s;
    }

    void push(Slot s) {
        // a new object at the bottom: a list counted from here, if any
        if (stack_.empty()) {
            ++bottom_;
            counting_ = false;
        }
        stack_.push_back(s);
    }

    std::size_t marker() {
        if (marks_.empty()) fail(Fault::NoMark);
        const std::size_t m = marks_.back();
        marks_.pop_back();
        return m;
    }

    // What the objects taken off the stack held, together.
    struct Items {
        bool refused = false;       // one holds a refused value, or is one
        bool mutable_ = false;      // one may be or hold a mutable container
        unsigned depth = 0;         // the nesting of the deepest
        std::uint32_t size = 0;     // the sum of their walked sizes (capped)
    };

    // The objects from `from` up.
    Items items(std::size_t from) const {
        Items in;
        std::uint64_t size = 0;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            in.refused |= stack_[i].refused;
            in.mutable_ |= stack_[i].mutable_;
            in.depth = std::max<unsigned>(in.depth, stack_[i].depth);
            size = capped(size + stack_[i].size);
        }
        in.size = (std::uint32_t)size;
        return in;
    }

    // The objects from `from` up, taken off the stack.
    Items take_from(std::size_t from) {
        const Items in = items(from);
        stack_.resize(from);
        return in;
    }

    // An object that is no tuple or frozenset: a container, or what a call
    // or a class made (the scan does not follow what it holds).
    static Slot other(bool refused) {
        Slot s;
        s.refused = refused;
        s.mutable_ = 1;
        return s;
    }

    // The first refused value (or the first hashing past its bound) is the
    // one reported; the scan goes on to the STOP to tell the record.
    void refuse(Fault fault, std::uint64_t asked = 0, std::uint64_t left = 0) {
        if (refused_) return;
        refused_ = true;
        first_.fault = fault;
        first_.offset = start_;
        first_.opcode = op_;
        first_.asked = asked;
        first_.left = left;
    }

    // The objects from `from` up, every `step`th, are hashed by the opcode
    // (keys of a dict, members of a set or a frozenset): true when the work
    // of all the hashing so far passes its bound.
    bool hashes(std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < stack_.size(); i += step) {
            if (hashed_ < HASHED_CAP) hashed_ += stack_[i].size;
            if (step == 2 && keyed_ < HASHED_CAP) keyed_ += stack_[i].size;
        }
        return hashed_past();
    }

    // True when the work of all the hashing so far passes its bound.
    bool hashed_past() {
        const std::uint64_t allowed = SIZE_LIMIT + 8 * ops_;
        if (hashed_ <= allowed) return false;
        refuse(Fault::TooMuchHashing, hashed_, ops_);
        return true;
    }

    // BUILD gives an object a state: an object with no __setstate__ of its
    // own (an OrderedDict) has the state's keys set in its attributes, each
    // hashed again, and BUILD may give one state any number of times. A
    // dict made on the stack and not reached another way since is given
    // once, its keys hashed as its own opcodes set them (counted there);
    // a state that is or holds no mutable container holds no keys BUILD
    // sets. Any other state may hold any keys the file set in a dict or
    // made as tuples and frozensets, and as many plain keys as opcodes were
    // read: all of them count.
    bool rebuilds(Slot state) {
        if (state.fresh || !state.mutable_) return false;
        for (std::uint64_t n : {keyed_, made_, ops_ + 1})
            hashed_ = n > HASHED_CAP - hashed_ ? HASHED_CAP : hashed_ + n;
        return hashed_past();
    }

    // The items from `from` up are given to the list at the bottom,
    // `before` items in: the record holding a refused value is told.
    void to_bottom(std::size_t from, std::uint64_t before) {
        for (std::size_t i = from; i < stack_.size(); ++i)
            if (stack_[i].refused && (record_ < 0 || record_bottom_ != bottom_)) {
                record_ = (std::int64_t)(before + (i - from));
                record_bottom_ = bottom_;
                break;
            }
    }

    enum class Made { Other, List, Dict, Tuple, Frozenset };

    // A container made of the objects from `from` up. Made at the bottom, a
    // list or a tuple has them for its records.
    void make(std::size_t from, Made kind) {
        const std::uint64_t count = stack_.size() - from;
        std::int64_t first_refused = -1;
        if (from == 0 && (kind == Made::Tuple || kind == Made::List))
            for (std::size_t i = 0; i < stack_.size() && first_refused < 0; ++i)
                if (stack_[i].refused) first_refused = (std::int64_t)i;
        const Items in = items(from);
        Slot made = other(in.refused);
        if (kind == Made::Tuple || kind == Made::Frozenset) {
            // hashed and compared item by item, both kinds nest as one
            const unsigned depth = in.depth + 1;
            const std::uint64_t size = std::uint64_t(1) + in.size;
            if (depth > (unsigned)NESTING_LIMIT) {
                refuse(Fault::TooDeep);
                made.refused = 1;
            } else if (size > SIZE_LIMIT) {
                refuse(Fault::TooLarge);
                made.refused = 1;
            }
            made.depth = std::min<unsigned>(depth, NESTING_LIMIT + 1) & 0x7f;
            made.size = capped(size) & 0x1fffff;
            made.mutable_ = in.mutable_;
            made_ = size > HASHED_CAP - made_ ? HASHED_CAP : made_ + size;
        }
        made.fresh = kind == Made::Dict;
        // the members of a frozenset, the keys of a dict, hashed as it is
        // made (after the value itself is judged: the first fault is its own)
        if ((kind == Made::Dict && hashes(from, 2)) || (kind == Made::Frozenset && hashes(from, 1))) made.refused = 1;
        stack_.resize(from);
        push(made);
        if (from == 0) {
            if (first_refused >= 0) {
                record_ = first_refused;
                record_bottom_ = bottom_;
            }
            if (kind == Made::List) {
                counting_ = true;
                length_ = count;
            }
        }
    }

    enum class Added { List, Dict, Set };

    // Items from `from` up added to the container below them: appended to
    // a list, set as a dict's items (SETITEM, SETITEMS) or added as a set's
    // members (ADDITEMS).
    void add(std::size_t from, Added kind) {
        const std::size_t target = from - 1;
        if (target == 0 && counting_) {
            if (kind == Added::List) {
                to_bottom(from, length_);
                length_ += stack_.size() - from;
            } else {
                // the list's items set in place (list[i] = value): which
                // record holds what is no longer known
                counting_ = false;
                if (record_bottom_ == bottom_) record_ = -1;
            }
        }
        const bool hashed_past = (kind == Added::Dict && hashes(from, 2)) || (kind == Added::Set && hashes(from, 1));
        const Items in = take_from(from);
        if (in.refused || hashed_past) stack_[target].refused = 1;
    }

    // ---- the memo

    void put(std::uint64_t index) {
        need(1);
        if (index > ops_) fail(Fault::MemoAhead, index, ops_);
        const std::size_t i = (std::size_t)index;
        if (i / 64 >= written_.size()) written_.resize(i / 64 + 1);
        const std::uint64_t bit = std::uint64_t(1) << (i % 64);
        if (!(written_[i / 64] & bit)) {
            written_[i / 64] |= bit;
            ++count_;
        }
        Slot e = stack_.back();
        e.bottom = stack_.size() == 1;
        e.fresh = 0;
        if (i / 64 >= mutable_bits_.size()) mutable_bits_.resize(i / 64 + 1);
        if (e.mutable_)
            mutable_bits_[i / 64] |= bit;
        else
            mutable_bits_[i / 64] &= ~bit;
        if (!e.plain() || i < marked_.size()) {
            if (i >= marked_.size()) marked_.resize(i + 1);
            marked_[i] = e;
        }
    }

    void get(std::uint64_t index) {
        const std::size_t i = (std::size_t)index;
        if (index / 64 >= written_.size() || !(written_[i / 64] & (std::uint64_t(1) << (i % 64))))
            fail(Fault::MemoMissing, index);
        Slot e = i < marked_.size() ? marked_[i] : Slot{};
        if (e.bottom) counting_ = false;
        e.bottom = 0;
        e.fresh = 0;
        e.mutable_ = (mutable_bits_[i / 64] >> (i % 64)) & 1;
        push(e);
    }

    // ---- the opcodes

    void stop() {
        const bool alone = stack_.size() == 1;
        pop();
        if (refused_ && alone && record_ >= 0 && record_bottom_ == bottom_) first_.record = record_;
    }

    void step() {
        switch (op_) {
        case MARK:
            marks_.push_back(stack_.size());
            break;
        case POP:
            // a mark just set is dropped first, as the unpickler does
            if (!marks_.empty() && marks_.back() == stack_.size())
                marks_.pop_back();
            else
                pop();
            break;
        case POP_MARK:
            take_from(marker());
            break;
        case DUP:
            need(1);
            if (stack_.size() == 1) counting_ = false;
            stack_.back().fresh = 0;
            stack_.push_back(stack_.back());
            break;

        case NONE: case NEWTRUE: case NEWFALSE: case NEXT_BUFFER:
            push(Slot{});
            break;
        case EMPTY_DICT: {
            Slot dict = other(false);
            dict.fresh = 1;
            push(dict);
            break;
        }
        case EMPTY_SET:
            push(other(false));
            break;
        case EMPTY_LIST:
            push(other(false));
            if (stack_.size() == 1) {
                counting_ = true;
                length_ = 0;
            }
            break;
        case EMPTY_TUPLE: {
            Slot empty;
            empty.depth = 1;
            push(empty);
            break;
        }
        case INT: case LONG: case FLOAT: case STRING: case UNICODE: case PERSID:
            line();
            push(Slot{});
            break;
        case GLOBAL:
            line();
            line();
            push(other(false));
            break;
        case BININT1: bytes(1); push(Slot{}); break;
        case BININT2: bytes(2); push(Slot{}); break;
        case BININT: bytes(4); push(Slot{}); break;
        case BINFLOAT: bytes(8); push(Slot{}); break;
        case EXT1: bytes(1); push(Slot{}); break;
        case EXT2: bytes(2); push(Slot{}); break;
        case EXT4: bytes(4); push(Slot{}); break;
        case LONG1: case SHORT_BINSTRING: case SHORT_BINBYTES: case SHORT_BINUNICODE:
            bytes(count(1));
            push(Slot{});
            break;
        case BINSTRING: case BINBYTES: case BINUNICODE:
            bytes(count(4));
            push(Slot{});
            break;
        case LONG4: {
            const std::uint64_t n = count(4);
            if (n & 0x80000000u) fail(Fault::BadArgument);   // a negative count
            bytes(n);
            push(Slot{});
            break;
        }
        case BINUNICODE8: case BINBYTES8: case BYTEARRAY8:
            bytes(count(8));
            push(Slot{});
            break;
        case READONLY_BUFFER:
            need(1);
            break;

        case TUPLE:
            make(marker(), Made::Tuple);
            break;
        case TUPLE1: case TUPLE2: case TUPLE3: {
            const std::size_t n = op_ - TUPLE1 + 1;
            need(n);
            make(stack_.size() - n, Made::Tuple);
            break;
        }
        case LIST:
            make(marker(), Made::List);
            break;
        case DICT:
            make(marker(), Made::Dict);
            break;
        case FROZENSET:
            make(marker(), Made::Frozenset);
            break;
        case INST: {
            const std::size_t m = marker();
            line();
            line();
            make(m, Made::Other);
            break;
        }
        case OBJ: {
            const std::size_t m = marker();
            if (m == stack_.size()) fail(Fault::Underflow);
            const Items args = take_from(m + 1);
            const Slot cls = pop();
            push(other(args.refused || cls.refused));
            break;
        }

        case APPEND:
            need(2);
            add(stack_.size() - 1, Added::List);
            break;
        case SETITEM:
            need(3);
            add(stack_.size() - 2, Added::Dict);
            break;
        case APPENDS: case SETITEMS: case ADDITEMS: {
            const std::size_t m = marker();
            if (m <= fence()) fail(Fault::Underflow);
            if (m < stack_.size()) add(m, op_ == APPENDS ? Added::List : op_ == SETITEMS ? Added::Dict : Added::Set);
            break;
        }
        case BUILD: {
            need(2);
            const Slot state = pop();
            if (state.refused || rebuilds(state)) stack_.back().refused = 1;
            break;
        }
        case REDUCE: case NEWOBJ: case STACK_GLOBAL: {
            const Slot a = pop();
            const Slot b = pop();
            push(other(a.refused || b.refused));
            break;
        }
        case NEWOBJ_EX: {
            const Slot a = pop();
            const Slot b = pop();
            const Slot c = pop();
            push(other(a.refused || b.refused || c.refused));
            break;
        }
        case BINPERSID:
            push(other(pop().refused));
            break;

        case GET: get(text_index()); break;
        case BINGET: get(count(1)); break;
        case LONG_BINGET: get(count(4)); break;
        case PUT: put(text_index()); break;
        case BINPUT: put(count(1)); break;
        case LONG_BINPUT: put(count(4)); break;
        case MEMOIZE: put(count_); break;

        case PROTO:
            bytes(1);
            break;
        case FRAME: {
            const std::uint64_t n = count(8);
            const std::uint64_t left = size_ - pos_;
            if (n > left) fail_bytes(Fault::CutShort, n, left);
            if (in_frame_) {
                // a frame within a frame: read from the one in force
                if (n > frame_end_ - pos_) fail_bytes(Fault::PastFrame, n, frame_end_ - pos_);
            } else if (n > 0) {
                in_frame_ = true;
                frame_end_ = pos_ + (std::size_t)n;
            }
            break;
        }
        default:
            fail(Fault::UnknownOpcode);
        }
    }

    const unsigned char *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;     // where the opcode being read begins
    unsigned char op_ = 0;
    std::uint64_t ops_ = 0;     // opcodes read before it
    bool in_frame_ = false;
    std::size_t frame_end_ = 0;

    std::vector<Slot> stack_;
    std::vector<std::size_t> marks_;
    // The memo: a bit for each index written, and the entries of the
    // indices up to the last one written with anything but a plain entry (a
    // tuple or a frozenset, a holder of a refused value, the bottom of the
    // stack): most objects a pickle memoises are texts, lists and dicts,
    // which take a bit each.
    std::vector<std::uint64_t> written_;
    std::vector<Slot> marked_;
    std::uint64_t count_ = 0;   // memo indices written

    // The object at the bottom of the stack: which one (a count of those
    // put there), and, while it is a list nothing else can reach, its
    // length.
    std::uint64_t bottom_ = 0;
    bool counting_ = false;
    std::uint64_t length_ = 0;
    // The record of the bottom list `record_bottom_` that holds the first
    // refused value given to it, or -1.
    std::int64_t record_ = -1;
    std::uint64_t record_bottom_ = 0;

    // The walked sizes of the keys and members hashed so far, all together
    // (a bound far past any that counts).
    static constexpr std::uint64_t HASHED_CAP = std::uint64_t(1) << 62;
    std::uint64_t hashed_ = 0;
    std::uint64_t keyed_ = 0;   // the walked sizes of the keys set in dicts so far
    std::uint64_t made_ = 0;    // the walked sizes of the tuples and frozensets made so far
    std::vector<std::uint64_t> mutable_bits_;   // a bit for each memo index that may be a mutable container

    bool refused_ = false;   // a value was refused: `first_` says where
    Found first_;
    Found fault_;
};

std::string opcode_text(unsigned char op) {
    const char *name = opcode_name(op);
    return std::string("the ") + (name ? name : "opcode");
}

} // namespace

const char *opcode_name(unsigned char op) { return NAMES[op]; }

Found scan(const unsigned char *data, std::size_t size) { return Scanner(data, size).run(); }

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
        hex[0] = '0', hex[1] = 'x', hex[2] = digits[opcode >> 4], hex[3] = digits[opcode & 15], hex[4] = 0;
        return "cannot be read: byte " + std::to_string(offset) + " holds " + hex + ", which is no pickle opcode";
    }
    case Fault::NoMark:
        return "cannot be read: " + op + " finds no mark";
    case Fault::Underflow:
        return "cannot be read: " + op + " takes more from the stack than it holds above its last mark";
    case Fault::BadArgument:
        if (opcode == LONG4) return "cannot be read: " + op + " declares a negative count of bytes";
        return "cannot be read: " + op + " names a memo index that is no decimal number";
    case Fault::MemoAhead:
        return "cannot be read: " + op + " writes memo index " + std::to_string(asked) + ", past the " +
               std::to_string(left) + " opcodes read before it (a pickle numbers what it memoises from 0, "
               "each object taking an opcode or more)";
    case Fault::MemoMissing:
        return "cannot be read: " + op + " reads memo index " + std::to_string(asked) + ", which nothing wrote";
    case Fault::TooDeep:
        return std::string("holds a ") + (opcode == FROZENSET ? "frozenset" : "tuple") + " nested deeper than " +
               std::to_string(NESTING_LIMIT) + " levels (made by " + op + ")";
    case Fault::TooLarge:
        return std::string("holds a ") + (opcode == FROZENSET ? "frozenset" : "tuple") + " that holds more than " +
               std::to_string(SIZE_LIMIT) + " values as hashing, comparing or printing walks it (made by " + op + ")";
    case Fault::TooMuchHashing:
        return "asks for more hashing than the file's size allows: the keys and members hashed as it is read "
               "(a state's keys BUILD may set again among them) walk " + std::to_string(asked) +
               " values in all by " + op + ", past " + std::to_string(SIZE_LIMIT) +
               " and 8 for each of the " + std::to_string(left) + " opcodes read before it";
    }
    return "cannot be read";
}

} // namespace kv::pickle_scan
