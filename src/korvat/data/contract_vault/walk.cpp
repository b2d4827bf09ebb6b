// The walk of the records (walk.hpp).
//
// Lists, dictionaries (an OrderedDict's attributes among them) and sets are
// changed in place (a dictionary keeps its order); a tuple that holds a
// changed value is made anew wherever it is held. Only the exact containers
// the reader makes are walked, and nothing the walk calls runs Python code.
//
// A container held once (by the one container it is in; the reader's memo
// is gone) is reached once, by the visit that walks it, so nothing is kept
// of it: a file of millions of small lists costs the walk nothing beside
// them. One held more often may be reached again, from another place or
// from within itself: it is kept, held, with what replaced it, how deep it
// nests and which record reached it first, so that it is walked once,
// every place of a record that holds it gets the same replacement (or the
// same copy), and its depth counts wherever it is reached. A container
// reached again from within itself adds no depth there (Python prints it as
// "[...]"); a tuple so reached (it holds a list or a dictionary, so it is
// never hashed) is given there a new tuple, filled once its own walk ends,
// so that every place holds the same tuple whether or not it changed.
//
// A copy is made from the file's own container, never from what replaced it
// in an earlier record: what a copy or a remade tuple stands for is kept
// (`origin_`), so that a later record that reaches it through a container
// an earlier record changed in place copies the file's container, once for
// the record, and keeps the sharing the file gives it. A tuple or frozenset
// that holds nothing mutable is walked once for the whole file: later
// records share it as it is, and count it by the size kept for it.
#include "korvat/data/contract_vault/walk.hpp"

#include "support/data/bundle.hpp"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvat::data::contract_vault {

namespace {

bool container(PyTypeObject *type) {
    return type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PySet_Type ||
           type == &PyFrozenSet_Type || type == g_ordered_dict;
}

bool changes(PyTypeObject *type) {
    return type == &PyDict_Type || type == &PyList_Type || type == &PySet_Type || type == g_ordered_dict ||
           type == &PyByteArray_Type;
}

} // namespace

struct RecordWalk::State {
    State(std::string file, Account &account, const Loaded &loaded)
        : file_(std::move(file)), account_(account), loaded_(loaded) {}

    nb::object record(nb::handle record, Py_ssize_t position) {
        // the walk recurses at most NESTING_LIMIT levels, a few hundred bytes
        // each: within the margin of C stack this level leaves
        kv::RecursionLevel level(" while walking the records of the instruments file");
        position_ = position;
        copies_.clear();
        shared_ = false;
        tree_values_ = 1;
        int height = 0;
        nb::object walked = of(record, 1, 1, height);
        // a record whose every container is held once (most are) holds what
        // its walk counted; others are counted over
        if (shared_)
            count(walked);
        else if (tree_values_ > account_.bound())
            too_many_values();
        return walked;
    }

    void check_unheld() {
        if (loaded_.refused.empty()) return;
        PyObject *first = loaded_.refused.front().ptr();
        const std::string why = is_refused(first) ? refused_fault(first) : loaded_.marked.at(first);
        refuse_file(file_, why + " (a value no record holds)");
    }

    // A container held more than once, kept while it may be reached again.
    struct Seen {
        nb::object from;        // the file's container
        nb::object to;          // what replaces it; unset while it is itself
        Py_ssize_t owner = 0;   // the record that reached it first
        int height = 0;         // levels of containers from it down, once walked
        bool open = true;       // being walked
        bool clean = false;     // a tuple or frozenset holding nothing mutable
    };
    using Memo = std::unordered_map<PyObject *, Seen>;

    // While a record's copy of what an earlier record holds is made.
    struct Copying {
        explicit Copying(bool &flag) : flag_(flag) { flag_ = true; }
        ~Copying() { flag_ = false; }
        bool &flag_;
    };

    void spend(std::uint64_t n) {
        if (!account_.spend(n))
            refuse_cost(file_, position_, account_,
                        copying_ ? "at the copy of what it shares with earlier records" : "while walking it");
    }

    [[noreturn]] void too_deep() {
        refuse_record(file_, position_, "holds containers nested more than " + std::to_string(NESTING_LIMIT) +
                                            " levels deep (the record the first)");
    }

    // What replaces `obj`, at the level `depth` of the record; `held` is how
    // many references to it the walk itself holds beside those of the
    // containers it is in; `height` gets the levels of containers from it
    // down (0 for any other value).
    nb::object of(nb::handle obj, Py_ssize_t held, int depth, int &height) {
        height = 0;
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (plain_type(type)) return nb::borrow(obj);
        if (type != &PyByteArray_Type && !container(type)) return value(obj, type);
        spend(Account::STEP);
        if (changes(type)) ++mutables_;
        // a copy or a tuple made anew for an earlier record stands for the
        // file's own container
        nb::handle key = obj;
        if (!origin_.empty()) {
            auto o = origin_.find(obj.ptr());
            if (o != origin_.end()) key = o->second;
        }
        const bool large = (type == &PyTuple_Type || type == &PyFrozenSet_Type) && items_of(obj, type) >= LARGE;
        if (key.is(obj) && Py_REFCNT(obj.ptr()) <= held + 1 && !(large && !seen_.empty())) {
            if (!large) return walk(obj, type, depth, height, nullptr);
            return walked_once(obj, type, depth, height);
        }
        auto found = seen_.find(key.ptr());
        if (found != seen_.end() && found->second.clean && !found->second.open) {
            // checked once, shared as it is
            shared_ = true;
            height = found->second.height;
            if (depth + height - 1 > NESTING_LIMIT) too_deep();
            return nb::borrow(key);
        }
        if (large && Py_REFCNT(obj.ptr()) <= held + 1) return walked_once(obj, type, depth, height);
        if (!copying_ && (found == seen_.end() || found->second.owner == position_))
            return memoised(seen_, key, type, depth, height);
        // held by an earlier record too (or within what it holds): copied
        // from the file's container
        if (copying_) return memoised(copies_, key, type, depth, height);
        Copying copying(copying_);
        return memoised(copies_, key, type, depth, height);
    }

    // A large tuple or frozenset held once (by a container a later record
    // may share, and copy): walked, and kept as checked when it holds
    // nothing mutable, so that no copy walks it again.
    nb::object walked_once(nb::handle obj, PyTypeObject *type, int depth, int &height) {
        const std::uint64_t mutables = mutables_;
        nb::object to = walk(obj, type, depth, height, nullptr);
        if (to.is(obj) && mutables_ == mutables) {
            spend(64);
            Seen &seen = seen_[obj.ptr()];
            seen.from = nb::borrow(obj);
            seen.owner = position_;
            seen.height = height;
            seen.open = false;
            seen.clean = true;
        }
        return to;
    }

    // A value other than plain data and containers: a numpy value, or none
    // the file may hold.
    nb::object value(nb::handle obj, PyTypeObject *type) {
        if (type == g_refused_type) refuse_record(file_, position_, refused_fault(obj.ptr()));
        if (is_numpy_value(obj.ptr())) {
            if (!loaded_.marked.empty()) {
                auto marked = loaded_.marked.find(obj.ptr());
                if (marked != loaded_.marked.end()) refuse_record(file_, position_, marked->second);
            }
            return nb::borrow(obj);
        }
        if (type == g_global_type)
            refuse_record(file_, position_,
                          "holds " + nb::inst_ptr<Global>(obj)->name + " itself, placed as a value without being called");
        refuse_record(file_, position_, std::string("holds a ") + type->tp_name + ", which is no plain data");
    }

    // `key` (held more than once), walked through `memo`.
    nb::object memoised(Memo &memo, nb::handle key, PyTypeObject *type, int depth, int &height) {
        shared_ = true;
        auto found = memo.find(key.ptr());
        if (found != memo.end()) return reached(found->second, type, depth, height);
        Seen &seen = memo[key.ptr()];   // stays in place while the map grows
        seen.from = nb::borrow(key);
        seen.owner = position_;
        const std::uint64_t mutables = mutables_;
        nb::object to = walk(key, type, depth, height, &seen);
        seen.open = false;
        seen.height = height;
        if (!to.is(key)) seen.to = to;
        seen.clean = &memo == &seen_ && (type == &PyTuple_Type || type == &PyFrozenSet_Type) && !seen.to.is_valid() &&
                     mutables_ == mutables;
        return to;
    }

    // A container reached again, at `depth`.
    nb::object reached(Seen &seen, PyTypeObject *type, int depth, int &height) {
        if (seen.open) {
            // from within itself: no deeper there
            if (type == &PyTuple_Type && !seen.to.is_valid()) {
                seen.to = kv::check(PyTuple_New(PyTuple_GET_SIZE(seen.from.ptr())));
                stands_for(seen.to, seen.from);
            }
            return seen.to.is_valid() ? seen.to : seen.from;
        }
        height = seen.height;
        if (depth + height - 1 > NESTING_LIMIT) too_deep();
        return seen.to.is_valid() ? seen.to : seen.from;
    }

    // `made` (a copy, or a tuple made anew) stands for the file's `from`.
    void stands_for(nb::handle made, nb::handle from) {
        spend(64);
        auto at = origin_.find(from.ptr());
        nb::handle original = at != origin_.end() ? at->second : from;
        held_.push_back(nb::borrow(made));
        held_.push_back(nb::borrow(original));
        origin_[made.ptr()] = original.ptr();
    }

    // The walk of `obj`; `seen` is its entry if it is kept.
    nb::object walk(nb::handle obj, PyTypeObject *type, int depth, int &height, Seen *seen) {
        if (type == &PyByteArray_Type) {
            if (!copying_) return nb::borrow(obj);
            spend(64 + (std::uint64_t)PyByteArray_GET_SIZE(obj.ptr()));
            nb::object copy = kv::check(PyByteArray_FromObject(obj.ptr()));
            stands_for(copy, obj);
            return copy;
        }
        if (depth > NESTING_LIMIT) too_deep();
        const std::size_t n = items_of(obj, type);
        spend(Account::STEP * n);
        tree_values_ += (type == &PyDict_Type || type == g_ordered_dict ? 2 : 1) * (std::uint64_t)n;
        if (type == &PyDict_Type) return dict(obj, depth, height, seen);
        if (type == &PyList_Type) return list(obj, depth, height, seen);
        if (type == g_ordered_dict) return ordered_dict(obj, depth, height, seen);
        return others(obj, type, depth, height, seen);
    }

    static std::size_t items_of(nb::handle obj, PyTypeObject *type) {
        if (type == &PyList_Type) return (std::size_t)PyList_GET_SIZE(obj.ptr());
        if (type == &PyTuple_Type) return (std::size_t)PyTuple_GET_SIZE(obj.ptr());
        if (type == &PySet_Type || type == &PyFrozenSet_Type) return (std::size_t)PySet_GET_SIZE(obj.ptr());
        return (std::size_t)PyDict_GET_SIZE(obj.ptr());   // a dict, an OrderedDict
    }

    // What copying the container `obj` costs: its bytes and a step for each
    // item, and for a set or an OrderedDict what the reader found setting
    // its keys again costs (an OrderedDict hashes them again, a set probes
    // past those of one hash).
    std::uint64_t copy_cost(nb::handle obj, PyTypeObject *type) {
        const std::uint64_t n = items_of(obj, type);
        auto rebuilt = loaded_.rebuild.find(obj.ptr());
        const std::uint64_t again = rebuilt != loaded_.rebuild.end() ? rebuilt->second : 0;
        const std::uint64_t steps = Account::STEP * n;
        if (type == &PyList_Type) return 56 + 8 * n + steps;
        if (type == &PyDict_Type) return 64 + 48 * n + steps;
        if (type == &PySet_Type) {
            // (a set made from a set takes a table for twice its members)
            std::uint64_t table = PySet_MINSIZE;
            while (table <= 2 * n) table <<= 1;
            return 216 + (table > PySet_MINSIZE ? table * sizeof(setentry) : 0) + steps + again;
        }
        if (type == g_ordered_dict) return 256 + 112 * n + steps + again;
        return 40 + 8 * n + steps;   // a tuple
    }

    // A new container in place of `obj` while copying (kept as its
    // replacement at once, so that it holds itself where `obj` does), else
    // `obj` itself.
    nb::object target(nb::handle obj, PyTypeObject *type, Seen *seen) {
        if (!copying_) return nb::borrow(obj);
        spend(copy_cost(obj, type));
        nb::object made = kv::check(type == &PyList_Type ? PyList_New(0)
                                    : type == &PyDict_Type ? PyDict_Copy(obj.ptr())
                                                           : PyObject_CallNoArgs((PyObject *)g_ordered_dict));
        stands_for(made, obj);
        if (seen) seen->to = made;
        return made;
    }

    nb::object list(nb::handle obj, int depth, int &height, Seen *seen) {
        nb::object to = target(obj, &PyList_Type, seen);
        int deepest = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
            PyObject *raw = PyList_GET_ITEM(obj.ptr(), i);
            if (plain_type(Py_TYPE(raw))) {
                if (copying_) kv::check_status(PyList_Append(to.ptr(), raw));
                continue;
            }
            nb::object item = nb::borrow(raw);
            int h;
            nb::object value = of(item, 1, depth + 1, h);
            deepest = std::max(deepest, h);
            if (copying_)
                kv::check_status(PyList_Append(to.ptr(), value.ptr()));
            else if (!value.is(item) && i < PyList_GET_SIZE(obj.ptr()))
                PyList_SetItem(obj.ptr(), i, value.release().ptr());
        }
        height = deepest + 1;
        return to;
    }

    using Items = std::vector<std::pair<nb::object, nb::object>>;

    // The items of `items` walked at `depth`, each held by `items` (and its
    // container); whether any key, any value changed; `height` the deepest
    // item's and one.
    Items walked(const Items &items, int depth, int &height, bool &keys, bool &values) {
        Items out;
        out.reserve(items.size());
        int deepest = 0;
        for (auto &[k, v] : items) {
            int hk, hv;
            nb::object key = of(k, 1, depth + 1, hk);
            out.emplace_back(std::move(key), of(v, 1, depth + 1, hv));
            deepest = std::max(deepest, std::max(hk, hv));
            keys |= !out.back().first.is(k);
            values |= !out.back().second.is(v);
        }
        height = deepest + 1;
        return out;
    }

    // A dictionary: only its items that are not plain data alone are walked
    // (most of a record's values are texts and numbers), each held while it
    // is, as the interpreter's own iteration of a dictionary holds them;
    // what changed is set back once all are walked: a value under its key,
    // a key by making the dictionary over in its order. A key is set back
    // with the hash the dictionary keeps of it, never hashed again (an int's
    // or a tuple's hash walks it, and a dictionary many records share is
    // set again in each record's copy).
    nb::object dict(nb::handle obj, int depth, int &height, Seen *seen) {
        nb::object to = target(obj, &PyDict_Type, seen);
        struct Change {
            nb::object from, key, value;   // the key as found, and what replaces the item
            Py_hash_t hash;                // the key's, as the dictionary keeps it
        };
        std::vector<Change> changes;
        bool keys = false;
        int deepest = 0;
        const Py_ssize_t size = PyDict_GET_SIZE(obj.ptr());
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        Py_hash_t hash;
        while (_PyDict_Next(obj.ptr(), &pos, &key, &value, &hash)) {
            if (plain_type(Py_TYPE(key)) && plain_type(Py_TYPE(value))) continue;
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            int hk, hv;
            nb::object new_key = of(k, 1, depth + 1, hk);
            nb::object new_value = of(v, 1, depth + 1, hv);
            deepest = std::max(deepest, std::max(hk, hv));
            if (PyDict_GET_SIZE(obj.ptr()) != size)
                kv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            keys |= !new_key.is(k);
            if (copying_ || !new_key.is(k) || !new_value.is(v))
                changes.push_back({std::move(k), std::move(new_key), std::move(new_value), hash});
        }
        height = deepest + 1;
        if (!keys) {
            for (auto &change : changes)
                kv::check_status(
                    _PyDict_SetItem_KnownHash(to.ptr(), change.key.ptr(), change.value.ptr(), change.hash));
            return to;
        }
        // (a key changed: made over, the keys that did not change set with
        // their hashes, a new one hashed)
        struct Item {
            nb::object key, value;
            Py_hash_t hash;   // -1: hashed when set
        };
        std::vector<Item> all;
        all.reserve((std::size_t)size);
        std::size_t next = 0;
        pos = 0;
        while (_PyDict_Next(obj.ptr(), &pos, &key, &value, &hash)) {
            if (next < changes.size() && key == changes[next].from.ptr()) {
                const Change &c = changes[next];
                all.push_back({c.key, c.value, c.key.is(c.from) ? c.hash : -1});
                ++next;
            } else {
                all.push_back({nb::borrow(key), nb::borrow(value), hash});
            }
        }
        if (next != changes.size()) kv::raise(PyExc_RuntimeError, "dictionary changed during iteration");
        PyDict_Clear(to.ptr());
        for (auto &item : all)
            kv::check_status(item.hash != -1
                                 ? _PyDict_SetItem_KnownHash(to.ptr(), item.key.ptr(), item.value.ptr(), item.hash)
                                 : PyDict_SetItem(to.ptr(), item.key.ptr(), item.value.ptr()));
        return to;
    }

    // An OrderedDict: its items in its own order, set back through its own
    // slots (which keep that order), then its attributes, if a state gave
    // it any.
    nb::object ordered_dict(nb::handle obj, int depth, int &height, Seen *seen) {
        nb::object to = target(obj, g_ordered_dict, seen);
        Items items;
        nb::object it = kv::check(PyObject_GetIter(obj.ptr()));
        while (PyObject *k = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(k);
            PyObject *value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
            if (!value) {
                if (PyErr_Occurred()) throw nb::python_error();
                kv::raise(PyExc_RuntimeError, "OrderedDict mutated during iteration");
            }
            items.emplace_back(key, nb::borrow(value));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        bool keys = false, values = false;
        Items made = walked(items, depth, height, keys, values);
        if (copying_) {
            for (auto &[k, v] : made) kv::check_status(PyObject_SetItem(to.ptr(), k.ptr(), v.ptr()));
        } else {
            if (keys)
                for (auto &[k, v] : items) kv::check_status(PyObject_DelItem(obj.ptr(), k.ptr()));
            if (keys || values)
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (keys || !made[i].second.is(items[i].second))
                        kv::check_status(PyObject_SetItem(obj.ptr(), made[i].first.ptr(), made[i].second.ptr()));
        }
        nb::object attributes = kv::instance_dict(obj);
        if (attributes.is_valid() && PyDict_GET_SIZE(attributes.ptr()) > 0) {
            check_attribute_names(attributes);
            ++tree_values_;   // they are a value of it
            int h;
            nb::object value = of(attributes, 1, depth + 1, h);
            height = std::max(height, h + 1);
            if (copying_ || !value.is(attributes))
                kv::check_status(PyObject_GenericSetDict(to.ptr(), value.ptr(), nullptr));
        }
        return to;
    }

    // An attribute under a special name (`__deepcopy__`), which copy and
    // pickle look up on the object itself, or under the name of one of the
    // type's own (a method) would change what the value does: refused. (A
    // dictionary of attributes several OrderedDicts share, as a state may
    // give them, is checked once: the walk changes no key.)
    void check_attribute_names(nb::handle attributes) {
        if (Py_REFCNT(attributes.ptr()) > 2) {
            if (!named_.insert(attributes.ptr()).second) return;
            spend(64);
            held_.push_back(nb::borrow(attributes));
        }
        spend(Account::STEP * (std::uint64_t)PyDict_GET_SIZE(attributes.ptr()));
        Items names;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(attributes.ptr(), &pos, &key, &value)) names.emplace_back(nb::borrow(key), nb::object());
        for (auto &[name, unused] : names) {
            PyObject *n = name.ptr();
            if (!PyUnicode_CheckExact(n))
                refuse_record(file_, position_, "holds an OrderedDict given an attribute named by " + shown(name));
            const Py_ssize_t size = PyUnicode_GET_LENGTH(n);
            const bool special = size > 4 && PyUnicode_READ_CHAR(n, 0) == '_' && PyUnicode_READ_CHAR(n, 1) == '_' &&
                                 PyUnicode_READ_CHAR(n, size - 1) == '_' && PyUnicode_READ_CHAR(n, size - 2) == '_';
            if (special || kv::class_attr(g_ordered_dict, n).is_valid())
                refuse_record(file_, position_,
                              "holds an OrderedDict given the attribute " +
                                  kv::bundle::describe(kv::check(PyObject_ASCII(n))) +
                                  ", which stands in for one of the type's own");
        }
    }

    // A tuple, a set or a frozenset: a new tuple made only when an item
    // changed (a set's members and a frozenset's never change: they hold
    // nothing mutable); a set copied from the set itself (its members'
    // hashes kept).
    nb::object others(nb::handle obj, PyTypeObject *type, int depth, int &height, Seen *seen) {
        // a set's items are held by the tuple of them too
        const bool tuple = type == &PyTuple_Type;
        nb::object items = tuple ? nb::borrow(obj) : kv::check(PySequence_Tuple(obj.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        // a tuple's items, filled up to the item being walked, so that no
        // item is held by it before its visit
        nb::object rebuilt;
        bool changed = false;
        int deepest = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *raw = PyTuple_GET_ITEM(items.ptr(), i);
            if (plain_type(Py_TYPE(raw))) {
                if (rebuilt.is_valid()) PyTuple_SET_ITEM(rebuilt.ptr(), i, Py_NewRef(raw));
                continue;
            }
            nb::object item = nb::borrow(raw);
            int h;
            nb::object value = of(item, tuple ? 1 : 2, depth + 1, h);
            deepest = std::max(deepest, h);
            if (!tuple) {
                changed |= !value.is(item);
                continue;
            }
            if (!rebuilt.is_valid()) {
                if (value.is(item)) continue;
                rebuilt = kv::check(PyTuple_New(n));
                for (Py_ssize_t j = 0; j < i; ++j)
                    PyTuple_SET_ITEM(rebuilt.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(items.ptr(), j)));
            }
            PyTuple_SET_ITEM(rebuilt.ptr(), i, value.release().ptr());
        }
        height = deepest + 1;
        if (changed) kv::raise(PyExc_RuntimeError, "a member of a set of the instruments file changed");
        const bool given = tuple && seen && seen->to.is_valid();
        if (given) {
            // the tuple given where it was reached from within itself
            nb::handle final = rebuilt.is_valid() ? rebuilt : items;
            for (Py_ssize_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(seen->to.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(final.ptr(), i)));
            return seen->to;
        }
        if (tuple) {
            if (!rebuilt.is_valid()) return nb::borrow(obj);
            spend(copy_cost(obj, type));
            stands_for(rebuilt, obj);
            return rebuilt;
        }
        if (!(copying_ && type == &PySet_Type)) return nb::borrow(obj);
        spend(copy_cost(obj, type));
        nb::object to = kv::check(PySet_New(obj.ptr()));
        stands_for(to, obj);
        return to;
    }

    // ------------------------------------------- the size of a walked record
    //
    // The values a walked record holds as printing or comparing walks them:
    // every value 1 (a dictionary's keys and values each, an OrderedDict's
    // items and its attributes' dictionary, a set's members), a container 1
    // beside what it holds, a part it shares counted each time it is
    // reached, and a container reached again from within itself 1 there
    // (printing shows it as "[...]"). A record whose walk reached no
    // container held more than once is a tree, whose values the walk
    // counted as it went (tree_values_); any other is counted here, and
    // refused past the account's bound, in steps spent from the account:
    //   * a container reached from more than one place (held more than
    //     once: one held once is reached once) keeps its size once counted,
    //     so a value doubled at every level costs a step per level; a tuple
    //     or frozenset that holds nothing mutable keeps it for the whole
    //     file;
    //   * but not when it lies on a cycle through other containers (its
    //     count reached a container opened before it on the path, or itself
    //     from below one of its items): its size then depends on the path
    //     it is reached by (printing a set of lists that each hold all the
    //     others walks every path through them), so it is counted again
    //     wherever it is reached, each step spent. A size kept is the same
    //     wherever the container is reached (no container open on a path to
    //     it can be reached from it), so the count is what printing counts;
    //   * a path of more than NESTING_LIMIT containers is refused as the
    //     walk refuses one (a kept size keeps its height as well).
    // The count runs no Python code: the record holds only the exact
    // containers the walk lets through, read with the C API, and values that
    // hold nothing it looks at; its only object made is a set's iterator.
    // The record holds every container it reaches, so the keys of `marks_`,
    // compared and never read, name their containers for the whole count;
    // each container is held all the same while what it holds is counted.
    struct Mark {
        int open = 0;              // its depth while its count runs, else 0
        bool kept = false;         // `size` and `height` hold wherever it is reached
        std::uint64_t size = 0;
        int height = 0;
    };

    void count(nb::handle walked) {
        if (!container(Py_TYPE(walked.ptr()))) return;
        root_ = walked.ptr();
        root_mark_ = Mark();
        total_ = 0;
        int low = INT_MAX;
        sized(walked, 1, 1, low);
        // (the buckets of a large map let go, not cleared for each record)
        if (marks_.bucket_count() > 1024)
            std::unordered_map<PyObject *, Mark>().swap(marks_);
        else
            marks_.clear();
    }

    // Counts `obj`, a container reached at `depth` and held `held` times by
    // the count beside the containers it is in; `low` is lowered to the
    // depth of any container opened before it that its count reaches; the
    // levels of containers from it down.
    int sized(nb::handle obj, Py_ssize_t held, int depth, int &low) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        const bool immutable = type == &PyTuple_Type || type == &PyFrozenSet_Type;
        if (immutable && !clean_size_.empty()) {
            auto kept = clean_size_.find(obj.ptr());
            if (kept != clean_size_.end()) {
                if (depth + kept->second.height - 1 > NESTING_LIMIT) too_deep();
                tally(kept->second.size);
                return kept->second.height;
            }
        }
        Mark *mark = nullptr;
        if (obj.ptr() == root_ || Py_REFCNT(obj.ptr()) > held + 1) {
            // (a node of the map stays in place as the map grows; most
            // records share nothing, and their own mark is kept apart; its
            // look-up and the visit's call, a dozen nanoseconds, spent)
            spend(3 * Account::STEP);
            bool fresh = depth == 1;
            if (obj.ptr() == root_) {
                mark = &root_mark_;
            } else {
                auto at = marks_.try_emplace(obj.ptr());
                mark = &at.first->second;
                fresh = at.second;
            }
            if (!fresh) {
                if (mark->open) {
                    // from within itself: a cycle through more than the
                    // container this is an item of
                    tally(1);
                    if (mark->open != depth - 1) low = std::min(low, mark->open);
                    return 0;
                }
                if (mark->kept) {
                    if (depth + mark->height - 1 > NESTING_LIMIT) too_deep();
                    tally(mark->size);
                    return mark->height;
                }
            }
            mark->open = depth;
        }
        if (depth > NESTING_LIMIT) too_deep();
        const std::uint64_t before = total_;
        tally(1);
        int inner = INT_MAX, deepest = 0;
        // an item, of which the count holds `ours` references already
        auto item = [&](PyObject *raw, Py_ssize_t ours) {
            if (!container(Py_TYPE(raw))) {
                tally(1);
                return;
            }
            nb::object value = nb::borrow(raw);
            deepest = std::max(deepest, sized(value, ours + 1, depth + 1, inner));
        };
        if (type == &PyList_Type) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) item(PyList_GET_ITEM(obj.ptr(), i), 0);
        } else if (type == &PyTuple_Type) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj.ptr()); ++i) item(PyTuple_GET_ITEM(obj.ptr(), i), 0);
        } else if (type == &PySet_Type || type == &PyFrozenSet_Type) {
            nb::object it = kv::check(PyObject_GetIter(obj.ptr()));
            while (PyObject *member = PyIter_Next(it.ptr())) {
                nb::object held_member = nb::steal(member);
                item(member, 1);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        } else {
            // a dict or an OrderedDict (whose items a dict's storage holds)
            const Py_ssize_t size = PyDict_GET_SIZE(obj.ptr());
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            std::uint64_t plain_items = 0;   // (most of a record's values: counted at once)
            while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
                if (!container(Py_TYPE(key)) && !container(Py_TYPE(value))) {
                    ++plain_items;
                    continue;
                }
                nb::object k = nb::borrow(key), v = nb::borrow(value);
                item(key, 1);
                item(value, 1);
                if (PyDict_GET_SIZE(obj.ptr()) != size)
                    kv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
            tally(2 * plain_items, plain_items);
            if (type == g_ordered_dict) {
                nb::object attributes = kv::instance_dict(obj);
                if (attributes.is_valid() && PyDict_GET_SIZE(attributes.ptr()) > 0)
                    deepest = std::max(deepest, sized(attributes, 1, depth + 1, inner));
            }
        }
        if (mark) {
            mark->open = 0;
            if (inner > depth) {
                mark->kept = true;
                mark->size = total_ - before;
                mark->height = deepest + 1;
                if (immutable) {
                    auto clean = seen_.find(obj.ptr());
                    if (clean != seen_.end() && clean->second.clean) {
                        spend(64);
                        clean_size_.emplace(obj.ptr(), Kept{mark->size, mark->height});
                    }
                }
            }
        }
        low = std::min(low, inner);
        return deepest + 1;
    }

    [[noreturn]] void too_many_values() {
        refuse_record(file_, position_,
                      "holds more than " + std::to_string(account_.bound()) + " values as printing or comparing "
                      "walks it (a part it shares counted each time it is reached)");
    }

    // `n` more values of the record, counted in `steps` steps (saturating),
    // refused past the bound.
    void tally(std::uint64_t n, std::uint64_t steps = 1) {
        total_ = n > UINT64_MAX - total_ ? UINT64_MAX : total_ + n;
        if (total_ > account_.bound()) too_many_values();
        spend(Account::STEP * steps);
    }

    struct Kept {
        std::uint64_t size;
        int height;
    };

    // (a tuple or frozenset held once is kept as checked from this many
    // items on: smaller ones cost less walked again than kept)
    static constexpr std::size_t LARGE = 32;

    std::string file_;
    Account &account_;
    const Loaded &loaded_;
    Py_ssize_t position_ = 0;
    bool copying_ = false;
    Memo seen_;                         // the whole walk's
    Memo copies_;                       // the record's copies of what earlier records hold
    std::unordered_map<PyObject *, PyObject *> origin_;   // what a copy or a tuple made anew stands for
    std::vector<nb::object> held_;      // those and what they stand for, held (and named_'s)
    std::unordered_set<PyObject *> named_;   // shared dictionaries of attributes whose names were checked
    std::uint64_t mutables_ = 0;        // the mutable containers reached so far
    bool shared_ = false;               // the walk of the record reached a container held more than once
    std::uint64_t tree_values_ = 0;     // the record and the values of the containers it walked
    std::unordered_map<PyObject *, Mark> marks_;   // the containers of the record being counted
    std::unordered_map<PyObject *, Kept> clean_size_;   // the sizes of the tuples and frozensets checked once
    PyObject *root_ = nullptr;          // that record
    Mark root_mark_;                    // and its mark
    std::uint64_t total_ = 0;           // its count so far
};

RecordWalk::RecordWalk(std::string file, Account &account, const Loaded &loaded)
    : state_(std::make_unique<State>(std::move(file), account, loaded)) {}

RecordWalk::~RecordWalk() = default;

nb::object RecordWalk::record(nb::handle record, Py_ssize_t position) { return state_->record(record, position); }

void RecordWalk::check_unheld() { state_->check_unheld(); }

} // namespace korvat::data::contract_vault
