// korvat.data.contract_vault: the instrument list of the bundle, the file
// instruments.pk, loaded once into a list of Instrument objects.
//
// Every record's order_book_id and type are texts (every query looks
// instruments up by them): a record whose id or type is missing or not a
// text is an error naming the file and the record's position. Two records
// of one id are both kept, in file order (the instrument queries then find
// the later one).
//
// The file comes from outside, so it is read as pickle.load reads it by a
// reader that makes plain data only (contract_vault/reader.hpp):
// dictionaries (collections.OrderedDict among them), lists, tuples, sets,
// texts, bytes and bytearrays, numbers (complex and decimal.Decimal among
// them), truth values, None, datetime.date / datetime / time / timedelta
// values and the time zones of a fixed offset, each made by its type's own
// checked constructor from exactly the arguments pickle writes for it, and
// numpy numbers, texts, bytes and dtypes of plain fixed-size types (named
// under the module path of numpy 1 or numpy 2), made from checked parts,
// never from a state the file gives (contract_vault/values.cpp). Any other
// global the file names (a class, a function) is refused before it is
// looked up, so loading the file can never run code it names; the refusal
// is an UnsafePickleError (a pickle.UnpicklingError) naming the file. Once
// read, every record is walked (contract_vault/walk.hpp) and refused by
// position, with the same error, when it holds anything but these values,
// or containers nested more than 100 levels deep; each record holds its own
// values (what a record shares with an earlier one, the record itself when
// the file lists it twice, is copied for it).
//
// The work and the memory of the whole load, the reading, the walk and the
// copies, are counted in one account in proportion to the file's size
// (contract_vault/vault.hpp): a file is refused only when loading it would
// pass that bound, before the cost is paid, and Ctrl-C is heard throughout.
// The file is read only when it is a regular file (links followed) of at
// most 256 MiB. Only a list holds records: a file of any other value is a
// TypeError naming the file. A record an Instrument cannot take is an error
// naming the file and the record's position.
#include "korvat/data/contract_vault/reader.hpp"
#include "korvat/data/contract_vault/walk.hpp"

#include "support/data/bundle.hpp"
#include "support/data/stored_table.hpp"
#include "support/plain/regular_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvat::data::contract_vault {

namespace {

const char *MOD = "korvat.data.contract_vault";

// The largest instruments file read: a record takes well under a kilobyte.
constexpr std::uint64_t INSTRUMENTS_LIMIT = 256u << 20;

// The bytes of an instruments file, read once into memory of their own for
// the reader; what it has read is given back to the system page by page as
// it goes, so that loading holds no more than what the file makes beside a
// page of the file.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    ~FileBytes() {
        if (base_) ::munmap(base_, mapped_);
    }

    // Read `size` bytes (fewer when the file has fewer) of the descriptor
    // `fd` from its start, the interpreter's lock released.
    void fill(int fd, std::size_t size) {
        const long page = ::sysconf(_SC_PAGESIZE);
        page_ = page > 0 ? (std::size_t)page : 4096;
        mapped_ = std::max<std::size_t>(page_, (size + page_ - 1) / page_ * page_);
        void *p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            mapped_ = 0;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        base_ = static_cast<unsigned char *>(p);
        int error = 0;
        long long got;
        {
            nb::gil_scoped_release released;
            got = kv::files::read_at(fd, 0, base_, size, error);
        }
        if (got < 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        size_ = (std::size_t)got;
    }

    const unsigned char *data() const { return base_; }
    std::size_t size() const { return size_; }

    // The first `n` bytes will not be read again: their whole pages given
    // back (memory of its own, never shared: giving it back cannot fail but
    // for arguments, which these are not).
    void consumed(std::size_t n) {
        const std::size_t whole = std::min(n, size_) / page_ * page_;
        if (whole > released_) {
            ::madvise(base_ + released_, whole - released_, MADV_DONTNEED);
            released_ = whole;
        }
    }

private:
    unsigned char *base_ = nullptr;
    std::size_t mapped_ = 0, page_ = 4096, size_ = 0, released_ = 0;
};

// The records of the instruments file at `f` (a regular file, else an error
// naming it at once), read into `loaded`; the file is closed in every case,
// once read.
void read_file(nb::handle f, const std::string &file, std::unique_ptr<Account> &account, Loaded &loaded) {
    nb::object opened = kv::bundle::open_regular(f, INSTRUMENTS_LIMIT, "the instruments file");
    FileBytes bytes;
    kv::with_context(opened, [&](nb::handle handle) {
        const int fd = PyObject_AsFileDescriptor(handle.ptr());
        if (fd < 0) throw nb::python_error();
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        bytes.fill(fd, (std::size_t)std::min<std::uint64_t>((std::uint64_t)st.st_size, INSTRUMENTS_LIMIT));
        return nb::none();
    });
    account = std::make_unique<Account>(bytes.size());
    try {
        read_pickle(bytes.data(), bytes.size(), file, *account, [&](std::size_t n) { bytes.consumed(n); }, loaded);
    } catch (nb::python_error &e) {
        // The file's own fault (cut short, not a pickle): the error keeps
        // its type and gains the file's name (an interrupt passes as it is).
        if (!kv::always_passes(e) && !e.matches(kv::global(KV_NAME("UnsafePickleError"))))
            kv::add_note(e, "while reading the instruments file " + file);
        throw;
    }
}

// What a record holds under `key` where a text belongs, for the refusal:
// a number, None or bytes by its repr (bytes cut short), anything else by
// its type alone, as shown() tells it (the repr of a list the file doubles
// at every level is far longer than the file).
std::string not_a_text(nb::handle key, nb::handle value) {
    PyObject *v = value.ptr();
    const char *type = Py_TYPE(v)->tp_name;
    const bool small_int = PyLong_CheckExact(v) && std::abs(Py_SIZE(v)) <= 3;
    if (v == Py_None || PyBool_Check(v) || small_int || PyFloat_CheckExact(v) || PyComplex_CheckExact(v))
        return "holds the " + kv::bundle::describe(key) + " " + kv::bundle::describe(nb::repr(value)) + " (" + type +
               ")";
    if (PyBytes_CheckExact(v)) {
        constexpr Py_ssize_t SHOWN = 32;
        nb::object head = kv::check(PyBytes_FromStringAndSize(PyBytes_AS_STRING(v), std::min(PyBytes_GET_SIZE(v), SHOWN)));
        return "holds the " + kv::bundle::describe(key) + " " + kv::bundle::describe(nb::repr(head)) +
               (PyBytes_GET_SIZE(v) > SHOWN ? "..." : "") + " (" + type + ")";
    }
    return "holds " + shown(value) + " as its " + kv::bundle::describe(key);
}

// A record that is a dictionary holds its id and type as texts (the
// queries look instruments up by them and read the id's last characters),
// or ValueError naming the file and the record. Anything else is left to
// Instrument, which refuses what it cannot take.
void check_record(nb::handle record, Py_ssize_t position, const std::string &file) {
    if (!PyDict_Check(record.ptr())) return;
    for (PyObject *key : {KV_NAME("order_book_id"), KV_NAME("type")}) {
        nb::object value = kv::find_item(record, key);
        if (value.is_valid() && PyUnicode_Check(value.ptr())) continue;
        kv::raise(PyExc_ValueError,
                  file + ": record " + std::to_string(position) + " (counted from 0) " +
                      (value.is_valid() ? not_a_text(key, value) + ", not a text" : "has no " + kv::bundle::describe(key)) +
                      ": every instrument's order_book_id and type are texts");
    }
}

// What making the instrument of `record` takes, spent from `account`:
// the object (a microsecond or so), and a step for each byte of the date
// texts it reads (`listed_date`, `de_listed_date`, `maturity_date`, split
// at "-" and read as numbers).
void spend_on_instrument(nb::handle record, Py_ssize_t position, const std::string &file, Account &account) {
    std::uint64_t units = 1024;
    if (PyDict_Check(record.ptr()))
        for (PyObject *key : {KV_NAME("listed_date"), KV_NAME("de_listed_date"), KV_NAME("maturity_date")}) {
            nb::object value = kv::find_item(record, key);
            if (value.is_valid() && PyUnicode_Check(value.ptr()))
                units += Account::STEP * (1 + (std::uint64_t)PyUnicode_GET_LENGTH(value.ptr()));
        }
    if (!account.spend(units)) refuse_cost(file, position, account, "while making its instrument");
}

void contract_init(nb::handle self, nb::handle f) {
    const std::string file = kv::bundle::describe(f);
    std::unique_ptr<Account> account;
    Loaded loaded;
    read_file(f, file, account, loaded);
    nb::object records = std::move(loaded.value);
    nb::object instrument = kv::global(KV_NAME("Instrument"));
    try {
        // only a list holds records: any other value (an empty dict, set or
        // tuple among them) is no list of instruments
        if (!PyList_CheckExact(records.ptr()))
            kv::raise(PyExc_TypeError, std::string("the instruments file holds a ") + Py_TYPE(records.ptr())->tp_name +
                                           ", not a list");
    } catch (nb::python_error &e) {
        kv::add_note(e, "the instruments file " + file + " holds no list of records");
        throw;
    }
    // Every record is walked before an Instrument takes any (an Instrument
    // converts the dates of its record in place, which a copy made for a
    // later record would take over).
    std::vector<nb::object> walked;
    {
        RecordWalk walk(file, *account, loaded);
        for (Py_ssize_t position = 0; position < PyList_GET_SIZE(records.ptr()); ++position) {
            nb::object record = nb::borrow(PyList_GET_ITEM(records.ptr(), position));
            try {
                walked.push_back(walk.record(record, position));
            } catch (nb::python_error &e) {
                // (an UnsafePickleError names the record itself)
                if (kv::always_passes(e) || e.matches(kv::global(KV_NAME("UnsafePickleError")))) throw;
                kv::add_note(e, "while reading record " + std::to_string(position) + " (counted from 0) of the "
                                "instruments file " + file);
                throw;
            }
        }
        walk.check_unheld();
    }
    records.reset();
    nb::list instruments;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const auto position = (Py_ssize_t)i;
        check_record(walked[i], position, file);
        spend_on_instrument(walked[i], position, file, *account);
        try {
            instruments.append(instrument(walked[i]));
        } catch (nb::python_error &e) {
            if (!kv::always_passes(e))
                kv::add_note(e, "while reading record " + std::to_string(position) + " (counted from 0) of the "
                                "instruments file " + file);
            throw;
        }
    }
    kv::setattr(self, KV_NAME("_instruments"), instruments);
}

nb::object get_all_instruments(nb::handle self) {
    return kv::getattr(self, KV_NAME("_instruments"));
}

void register_contract_vault(nb::module_ &m) {
    nb::object unpickling_error = kv::global(KV_NAME("pickle")).attr("UnpicklingError");
    nb::object unsafe = kv::make_class(kv::type_meta(), "UnsafePickleError", nb::make_tuple(unpickling_error),
                                       MOD, {},
                                       "An instruments file that names something other than "
                                       "plain data, or that would cost more to load than its size "
                                       "allows; refused before anything it names is loaded.");
    m.attr("UnsafePickleError") = unsafe;
    init_values(m);
    m.attr("ContractVault") = kv::declare_class("ContractVault", MOD,
        "The instruments of the bundle, one Instrument per record of instruments.pk.", {
        kv::def("__init__", &contract_init, nb::arg("f").none()),
        kv::def("get_all_instruments", &get_all_instruments,
                "The store's list of instruments, in file order (not a copy)."),
    });
}

} // namespace

} // namespace korvat::data::contract_vault

KV_MODULE(contract_vault, m) {
    kv::bind_module(m, "pickle");
    kv::bind_from(m, "korvat.model.instrument", {"Instrument"});
    korvat::data::contract_vault::register_contract_vault(m);
}
