// korvat.model.instrument: the instrument record and the sector and
// industry code tables.
//
// An Instrument takes over its record dictionary as its own attribute
// dictionary (the very object), so every key of the record is an attribute.
// The three date keys are converted from "YYYY-MM-DD" texts to date-times.
// The environment is read through the module's global `Environment` at the
// moment of use, so a test or a mod that replaces it is honoured.
#include "support/binding/kv.hpp"

#include <datetime.h>

#include <string>
#include <string_view>

namespace {

// A record dictionary becomes a Python object with date-times in place of date texts, and two
// constant tables become classes that hold one item per code. Construction sends each date through
// fix_date, which parses plain texts in C++ and leaves other forms to Python operations. The
// listing test and the day counts compare the converted dates with the environment's clock, and
// the counts use -1 for "no answer". Code items keep their values under Python's private attribute
// names and show them through getters. The module body loads the datetime C API first, since
// building the Instrument class already creates dates.
const char *MOD = "korvat.model.instrument";

// ------------------------------------------------------------ date texts

// "YYYY-MM-DD" with ASCII digits only: the common case, parsed here.
// Returns false (and leaves y/m/d unspecified) when the text is of any other
// form; the general path then produces the interpreter's own result or error.
bool parse_plain_date(std::string_view s, int &y, int &m, int &d) {
    int out[3];
    int field = 0;
    size_t i = 0;
    // Each turn reads one number and, except after the third, the dash behind it. "2015-03-09" and
    // "2015-3-9" both give 2015, 3, 9, while "2015-03" stops at the missing second dash. Ranges
    // are not checked: "2015-13-40" passes here and is refused when the date-time is made.
    while (field < 3) {
        size_t start = i;
        long v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + (s[i] - '0');
            // A number of ten or more digits goes to the general path, so an accepted value is at
            // most 999999999 and fits the int it is cast to.
            if (++i - start > 9) return false;
        }
        // An empty field, as in "2015--09", is not a plain date.
        if (i == start) return false;
        out[field++] = (int)v;
        if (field < 3) {
            if (i >= s.size() || s[i] != '-') return false;
            ++i;
        }
    }
    // Refuses trailing text, such as a time after the day.
    if (i != s.size()) return false;
    y = out[0];
    m = out[1];
    d = out[2];
    return true;
}

// The general path: ds.split("-"), exactly three parts, int() of each, then
// datetime.datetime(y, m, d). Errors are the interpreter's, with the text
// named where the parts do not unpack.
nb::object fix_date_general(nb::handle ds) {
    // Works through Python calls, so it accepts whatever int() accepts: "2015- 3-09" still gives
    // month 3.
    nb::object parts = ds.attr("split")("-");
    nb::list seq = nb::list(parts);
    size_t n = nb::len(seq);
    if (n != 3) {
        nb::str shown = nb::repr(ds);
        // The wording follows Python's own unpacking errors: "2015-03" has two parts and reports
        // "expected 3, got 2".
        std::string msg = n > 3 ? "too many values to unpack (expected 3)"
                                : "not enough values to unpack (expected 3, got " +
                                      std::to_string(n) + ")";
        kv::raise(PyExc_ValueError,
                  msg + " in date text " + shown.c_str() + ": expected year-month-day");
    }
    // The parts are converted in the order year, month, day, and the first bad one raises its own
    // error before the next is looked at.
    nb::object y = nb::steal(PyNumber_Long(seq[0].ptr()));
    if (!y.is_valid()) throw nb::python_error();
    nb::object mo = nb::steal(PyNumber_Long(seq[1].ptr()));
    if (!mo.is_valid()) throw nb::python_error();
    nb::object d = nb::steal(PyNumber_Long(seq[2].ptr()));
    if (!d.is_valid()) throw nb::python_error();
    nb::handle dt_type((PyObject *)PyDateTimeAPI->DateTimeType);
    return dt_type(y, mo, d);
}

// `_fix_date(ds, dflt)`: "0000-00-00" gives `dflt` itself, any other date
// text the naive date-time of that day at midnight.
nb::object fix_date(nb::handle ds, nb::handle dflt) {
    // Only an exact str is read directly. A subclass may override == or split, so it takes the
    // route below, which calls those methods.
    if (PyUnicode_CheckExact(ds.ptr())) {
        Py_ssize_t len = 0;
        // The buffer belongs to the string object, so the view below is valid only while ds is
        // alive. A null result comes with a Python error already set, for instance for a lone
        // surrogate.
        const char *p = PyUnicode_AsUTF8AndSize(ds.ptr(), &len);
        if (!p) throw nb::python_error();
        std::string_view s(p, (size_t)len);
        // Has to come before the parser, which would accept this text as 0, 0, 0; a date-time
        // cannot have year 0.
        if (s == "0000-00-00") return nb::borrow(dflt);
        int y, m, d;
        if (parse_plain_date(s, y, m, d)) {
            PyObject *r = PyDateTime_FromDateAndTime(y, m, d, 0, 0, 0, 0);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        }
        return fix_date_general(ds);
    }
    // The comparison can run the value's own code and answers -1 on an error, so that case is
    // separated from true and false.
    int eq = PyObject_RichCompareBool(ds.ptr(), nb::str("0000-00-00").ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) return nb::borrow(dflt);
    return fix_date_general(ds);
}

// ------------------------------------------------------------ Instrument

void instrument_init(nb::handle self, nb::handle dic) {
    // The record becomes the attribute dictionary itself (a type error from
    // the interpreter when it is not a dictionary).
    if (PyObject_SetAttrString(self.ptr(), "__dict__", dic.ptr()) < 0) throw nb::python_error();

    // Convert every date first and write afterwards: a bad date leaves the
    // caller's record exactly as it was.
    static const char *keys[3] = {"listed_date", "de_listed_date", "maturity_date"};
    // Paired with keys by index. A maturity date of "0000-00-00" therefore gets the same default
    // as a de-listing date.
    static const char *defaults[3] = {"DEFAULT_LISTED_DATE", "DEFAULT_DE_LISTED_DATE",
                                      "DEFAULT_DE_LISTED_DATE"};
    nb::object converted[3];
    for (int i = 0; i < 3; ++i) {
        // Returns a borrowed reference, and null both for an absent key and for an error;
        // PyErr_Occurred tells them apart. An absent key leaves its slot in converted empty, so no
        // attribute is made up for it.
        PyObject *v = PyDict_GetItemWithError(dic.ptr(), nb::str(keys[i]).ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object value = nb::borrow(v);   // keep it alive across the conversion
        // The default is read through the instance, so a subclass can replace it. With the class's
        // own values, a de_listed_date of "0000-00-00" becomes 2999-12-31.
        converted[i] = fix_date(value, self.attr(defaults[i]));
    }
    // Writes to the caller's own dictionary, which from then on holds date-times. A record
    // converted once cannot be passed in again, since a date-time has no split.
    for (int i = 0; i < 3; ++i)
        if (converted[i].is_valid())
            if (PyDict_SetItemString(dic.ptr(), keys[i], converted[i].ptr()) < 0)
                throw nb::python_error();
}

nb::object instrument_repr(nb::handle self) {
    PyObject *name = PyType_GetName(Py_TYPE(self.ptr()));
    if (!name) throw nb::python_error();
    nb::object type_name = nb::steal(name);
    nb::object d = self.attr("__dict__");
    // A tuple: the walk runs user code (repr), which must find nothing to
    // change under it.
    nb::tuple items = nb::steal<nb::tuple>(kv::check(PySequence_Tuple(d.attr("items")().ptr())).release());
    nb::str sep(", ");
    nb::list entries;
    // Keys are shown as plain text and values by repr: {"a": 1, "b": "x"} on an Instrument gives
    // Instrument(a=1, b='x').
    nb::str entry_fmt("{}={}");
    for (nb::handle item : items) {
        nb::object k = item[0];
        nb::object v = item[1];
        entries.append(entry_fmt.attr("format")(k, nb::repr(v)));
    }
    return nb::str("{}({})").attr("format")(type_name, sep.attr("join")(entries));
}

// Gives back the comparison's result object and not a bool, because instrument_listing returns
// that object to its caller. An error in the comparison is thrown.
nb::object rich(nb::handle a, nb::handle b, int op) {
    return kv::check(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

using kv::truth;

// listed_date <= calendar_dt <= de_listed_date, as a chained comparison:
// the first comparison's result when it is false, else the second's.
nb::object instrument_listing(nb::handle self) {
    // Read once, so both bounds are tested against the same moment. Both are inclusive: with a
    // de-listing date of 2020-06-30 00:00, that midnight still counts as listed, but 09:31 on the
    // same day does not.
    nb::object now = kv::current_env().attr("calendar_dt");
    nb::object first = rich(self.attr("listed_date"), now, Py_LE);
    if (!truth(first)) return first;
    return rich(now, self.attr("de_listed_date"), Py_LE);
}

// The sign follows the argument order. Callers pass dates without a time, so the result is whole
// calendar days: 2020-03-01 less 2020-02-28 is 2.
long days_between(nb::handle later, nb::handle earlier) {
    nb::object delta = nb::steal(PyNumber_Subtract(later.ptr(), earlier.ptr()));
    if (!delta.is_valid()) throw nb::python_error();
    return nb::cast<long>(delta.attr("days"));
}

long instrument_days_from_listed(nb::handle self) {
    nb::object listed = self.attr("listed_date");
    // The default listing date stands in for "0000-00-00", so a count from it would have no
    // meaning.
    if (truth(rich(listed, self.attr("DEFAULT_LISTED_DATE"), Py_EQ))) return -1;
    nb::object date = kv::current_env().attr("trading_dt").attr("date")();
    nb::object de_listed = self.attr("de_listed_date").attr("date")();
    // Strictly earlier, so on the de-listing day itself a count is still given.
    if (truth(rich(de_listed, date, Py_LT))) return -1;
    long ipo_days = days_between(date, listed.attr("date")());
    // The listing day gives 0. Listed on 2020-01-06, the count on 2020-01-10 is 4, and on
    // 2020-01-03 it is -1 and not -3.
    return ipo_days >= 0 ? ipo_days : -1;
}

nb::object instrument_enum_type(nb::handle self) {
    return kv::global(KV_NAME("instrument_type_str2enum"))(self.attr("type"));
}

long instrument_days_to_expire(nb::handle self) {
    // The type is tested first, so order_book_id and maturity_date are needed only on records of
    // futures.
    if (truth(rich(self.attr("type"), nb::str("Future"), Py_NE))) return -1;
    nb::object id = self.attr("order_book_id");
    // The last two characters, as id[-2:] in Python: "IF2003" gives "03" and goes on, while "IF88"
    // gives "88" and returns -1 before its maturity date is read.
    nb::object tail = id[nb::slice(nb::int_(-2), nb::none(), nb::none())];
    if (truth(rich(tail, nb::str("88"), Py_EQ))) return -1;
    if (truth(rich(tail, nb::str("99"), Py_EQ))) return -1;
    nb::object date = kv::current_env().attr("trading_dt").attr("date")();
    long days = days_between(self.attr("maturity_date").attr("date")(), date);
    // The maturity day itself gives 0. With maturity on 2020-03-20, the result is 2 on 2020-03-18
    // and -1 on 2020-03-21.
    return days < 0 ? -1 : days;
}

// ------------------------------------------------------------ code tables


void set_private(nb::handle self, const char *cls, const char *field, nb::handle value) {
    // Builds the name Python gives a double-underscore attribute inside a class: field "cn" of
    // SectorCodeItem is stored as _SectorCodeItem__cn. The class name is passed in and not taken
    // from the instance, so instances of a subclass use the same attribute.
    std::string key = std::string("_") + cls + "__" + field;
    if (PyObject_SetAttrString(self.ptr(), key.c_str(), value.ptr()) < 0) throw nb::python_error();
}

nb::object get_private(nb::handle self, const char *cls, const char *field) {
    std::string key = std::string("_") + cls + "__" + field;
    return self.attr(key.c_str());
}

struct SectorRow {
    const char *name, *en, *cn;
};
// The first column becomes an attribute name of SectorCode, so it must be unique and a valid
// identifier to be reachable with a dot.
const SectorRow SECTORS[] = {
    {"Energy", "energy", "能源"},
    {"Materials", "materials", "原材料"},
    {"ConsumerDiscretionary", "consumer discretionary", "非必需消费品"},
    {"ConsumerStaples", "consumer staples", "必需消费品"},
    {"HealthCare", "health care", "医疗保健"},
    {"Financials", "financials", "金融"},
    {"InformationTechnology", "information technology", "信息技术"},
    {"TelecommunicationServices", "telecommunication services", "电信服务"},
    {"Utilities", "utilities", "公共服务"},
    {"Industrials", "industrials", "工业"},
};

struct IndustryRow {
    const char *code, *name;
};
// Each code becomes an attribute of IndustryCode; a repeated code would silently replace the
// earlier row.
const IndustryRow INDUSTRIES[] = {
    {"A01", "农业"}, {"A02", "林业"}, {"A03", "畜牧业"}, {"A04", "渔业"},
    {"A05", "农、林、牧、渔服务业"},
    {"B06", "煤炭开采和洗选业"}, {"B07", "石油和天然气开采业"}, {"B08", "黑色金属矿采选业"},
    {"B09", "有色金属矿采选业"}, {"B10", "非金属矿采选业"}, {"B11", "开采辅助活动"},
    {"B12", "其他采矿业"},
    {"C13", "农副食品加工业"}, {"C14", "食品制造业"}, {"C15", "酒、饮料和精制茶制造业"},
    {"C16", "烟草制品业"}, {"C17", "纺织业"}, {"C18", "纺织服装、服饰业"},
    {"C19", "皮革、毛皮、羽毛及其制品和制鞋业"}, {"C20", "木材加工及木、竹、藤、棕、草制品业"},
    {"C21", "家具制造业"}, {"C22", "造纸及纸制品业"}, {"C23", "印刷和记录媒介复制业"},
    {"C24", "文教、工美、体育和娱乐用品制造业"}, {"C25", "石油加工、炼焦及核燃料加工业"},
    {"C26", "化学原料及化学制品制造业"}, {"C27", "医药制造业"}, {"C28", "化学纤维制造业"},
    {"C29", "橡胶和塑料制品业"}, {"C30", "非金属矿物制品业"}, {"C31", "黑色金属冶炼及压延加工业"},
    {"C32", "有色金属冶炼和压延加工业"}, {"C33", "金属制品业"}, {"C34", "通用设备制造业"},
    {"C35", "专用设备制造业"}, {"C36", "汽车制造业"},
    {"C37", "铁路、船舶、航空航天和其它运输设备制造业"}, {"C38", "电气机械及器材制造业"},
    {"C39", "计算机、通信和其他电子设备制造业"}, {"C40", "仪器仪表制造业"},
    {"C41", "其他制造业"}, {"C42", "废弃资源综合利用业"}, {"C43", "金属制品、机械和设备修理业"},
    {"D44", "电力、热力生产和供应业"}, {"D45", "燃气生产和供应业"}, {"D46", "水的生产和供应业"},
    {"E47", "房屋建筑业"}, {"E48", "土木工程建筑业"}, {"E49", "建筑安装业"},
    {"E50", "建筑装饰和其他建筑业"},
    {"F51", "批发业"}, {"F52", "零售业"},
    {"G53", "铁路运输业"}, {"G54", "道路运输业"}, {"G55", "水上运输业"}, {"G56", "航空运输业"},
    {"G57", "管道运输业"}, {"G58", "装卸搬运和运输代理业"}, {"G59", "仓储业"}, {"G60", "邮政业"},
    {"H61", "住宿业"}, {"H62", "餐饮业"},
    {"I63", "电信、广播电视和卫星传输服务"}, {"I64", "互联网和相关服务"},
    {"I65", "软件和信息技术服务业"},
    {"J66", "货币金融服务"}, {"J67", "资本市场服务"}, {"J68", "保险业"}, {"J69", "其他金融业"},
    {"K70", "房地产业"},
    {"L71", "租赁业"}, {"L72", "商务服务业"},
    {"M73", "研究和试验发展"}, {"M74", "专业技术服务业"}, {"M75", "科技推广和应用服务业"},
    {"N76", "水利管理业"}, {"N77", "生态保护和环境治理业"}, {"N78", "公共设施管理业"},
    {"O79", "居民服务业"}, {"O80", "机动车、电子产品和日用产品修理业"}, {"O81", "其他服务业"},
    {"P82", "教育"},
    {"Q83", "卫生"}, {"Q84", "社会工作"},
    {"R85", "新闻和出版业"}, {"R86", "广播、电视、电影和影视录音制作业"}, {"R87", "文化艺术业"},
    {"R88", "体育"}, {"R89", "娱乐业"},
    {"S90", "综合"},
};

nb::object private_getter(const char *cls, const char *field) {
    std::string key = std::string("_") + cls + "__" + field;
    // The key is captured by value because the getter outlives this call. The class and field
    // given here must match those set_private used, or the read raises AttributeError.
    return kv::property(kv::method(field, [key](nb::handle self) -> nb::object {
        return self.attr(key.c_str());
    }));
}

// ------------------------------------------------------------ registration

void bind_host_names(nb::module_ &m) {
    kv::bind_module(m, "six");
    kv::bind_module(m, "datetime");
    kv::bind_from(m, "korvat.environment", {"Environment"});
    kv::bind_from(m, "korvat.utils", {"instrument_type_str2enum"});
}

nb::object date_time(int y, int m, int d) {
    return kv::check(PyDateTime_FromDateAndTime(y, m, d, 0, 0, 0, 0));
}

void register_instrument(nb::module_ &m) {
    // The class values are computed while this list is built, so an invalid default date would
    // fail the import. _fix_date is exposed as a static method, but instrument_init calls the C++
    // function directly, so overriding it in a subclass does not change construction.
    m.attr("Instrument") = kv::declare_class("Instrument", MOD, nullptr, {
        kv::value("DEFAULT_LISTED_DATE", date_time(1990, 1, 1)),
        kv::value("DEFAULT_DE_LISTED_DATE", date_time(2999, 12, 31)),
        kv::value("_fix_date", kv::staticmethod(kv::function("_fix_date", &fix_date, nb::arg("ds").none(),
                                                             nb::arg("dflt").none()))),
        kv::def("__init__", &instrument_init, nb::arg("dic").none()),
        kv::def("__repr__", &instrument_repr),
        kv::prop("listing", &instrument_listing),
        kv::def("days_from_listed", &instrument_days_from_listed),
        kv::prop("enum_type", &instrument_enum_type),
        kv::def("days_to_expire", &instrument_days_to_expire),
    });
}

// SectorCodeItem(cn, en, name) and the SectorCode table.
void register_sector_codes(nb::module_ &m) {
    nb::object item = kv::declare_class("SectorCodeItem", MOD, nullptr, {
        kv::def("__init__",
                [](nb::handle self, nb::handle cn, nb::handle en, nb::handle name) {
                    set_private(self, "SectorCodeItem", "cn", cn);
                    set_private(self, "SectorCodeItem", "en", en);
                    set_private(self, "SectorCodeItem", "name", name);
                },
                nb::arg("cn").none(), nb::arg("en").none(), nb::arg("name").none()),
        kv::value("cn", private_getter("SectorCodeItem", "cn")),
        kv::value("en", private_getter("SectorCodeItem", "en")),
        kv::value("name", private_getter("SectorCodeItem", "name")),
        kv::def("__repr__", [](nb::handle self) -> nb::object {
            // Shows the name first, then the English and Chinese texts, as in "Energy: energy,
            // 能源".
            return nb::str("{}: {}, {}").attr("format")(get_private(self, "SectorCodeItem", "name"),
                                                        get_private(self, "SectorCodeItem", "en"),
                                                        get_private(self, "SectorCodeItem", "cn"));
        }),
    });
    m.attr("SectorCodeItem") = item;
    m.attr("SectorCode") = kv::make_class(kv::type_meta(), "SectorCode", kv::object_bases(), MOD, [&](nb::object &ns) {
        // The item takes its arguments as cn, en, name, the reverse of the row's column order;
        // swapping them would raise no error, since all three are texts.
        for (const SectorRow &row : SECTORS)
            ns[row.name] = item(nb::str(row.cn), nb::str(row.en), nb::str(row.name));
    });
}

// IndustryCodeItem(code, name) and the IndustryCode table.
void register_industry_codes(nb::module_ &m) {
    nb::object item = kv::declare_class("IndustryCodeItem", MOD, nullptr, {
        kv::def("__init__",
                [](nb::handle self, nb::handle code, nb::handle name) {
                    set_private(self, "IndustryCodeItem", "code", code);
                    set_private(self, "IndustryCodeItem", "name", name);
                },
                nb::arg("code").none(), nb::arg("name").none()),
        kv::value("code", private_getter("IndustryCodeItem", "code")),
        kv::value("name", private_getter("IndustryCodeItem", "name")),
        kv::def("__repr__", [](nb::handle self) -> nb::object {
            // The first row of the table is shown as "A01:农业".
            return nb::str("{0}:{1}").attr("format")(get_private(self, "IndustryCodeItem", "code"),
                                                     get_private(self, "IndustryCodeItem", "name"));
        }),
    });
    m.attr("IndustryCodeItem") = item;
    m.attr("IndustryCode") = kv::make_class(kv::type_meta(), "IndustryCode", kv::object_bases(), MOD, [&](nb::object &ns) {
        // The items are made once, at import, so IndustryCode.A01 is the same object for every
        // reader.
        for (const IndustryRow &row : INDUSTRIES)
            ns[row.code] = item(nb::str(row.code), nb::str(row.name));
    });
}

} // namespace

KV_MODULE(instrument, m) {
    // The datetime macros work through this pointer, which is separate in each source file and
    // null until set. Both date_time and fix_date depend on it.
    PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
    bind_host_names(m);
    register_instrument(m);
    register_sector_codes(m);
    register_industry_codes(m);
}
