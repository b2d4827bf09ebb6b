// korvat.utils.contract_presets: the preset trading hours of the stock
// market and of the mainland futures underlyings.
//
// STOCK_TRADING_PERIOD is the stock market's day; TRADING_PERIOD_DICT maps an
// underlying symbol to one of the seven futures presets time_period1 to
// time_period7 (every symbol of a preset shares that one list). Each period
// is a TimeRange(start=, end=) of the host's date-time module; a night
// session past midnight is two ranges, one to 23:59 and one from 00:00.
#include "support/binding/kv.hpp"

#include <string>

namespace {

struct Range {
    int start_h, start_m, end_h, end_m;
};

struct Preset {
    const char *name;
    std::initializer_list<Range> ranges;
    std::initializer_list<const char *> symbols;
};

// The day sessions shared in value by the first five presets (each list
// gets its own objects).
#define KV_DAY {9, 1, 10, 15}, {10, 31, 11, 30}, {13, 31, 15, 0}

const Preset PRESETS[] = {
    {"time_period1", {KV_DAY},
     {"WR", "FU", "CS", "C", "L", "V", "PP", "BB", "FB", "JD", "WH", "PM", "RI", "SF", "SM", "RS",
      "JR", "LR", "AP"}},
    {"time_period2", {{21, 1, 23, 30}, KV_DAY},
     {"Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC", "FG", "RM"}},
    {"time_period3", {{21, 1, 23, 59}, {0, 0, 1, 0}, KV_DAY}, {"CU", "AL", "ZN", "PB", "SN", "NI"}},
    {"time_period4", {{21, 1, 23, 0}, KV_DAY}, {"RB", "HC", "BU", "RU"}},
    {"time_period5", {{21, 1, 23, 59}, {0, 0, 2, 30}, KV_DAY}, {"AU", "AG", "SC"}},
    {"time_period6", {{9, 31, 11, 30}, {13, 1, 15, 0}}, {"IF", "IH", "IC"}},
    {"time_period7", {{9, 16, 11, 30}, {13, 1, 15, 15}}, {"T", "TF"}},
};
#undef KV_DAY

// A new list of new TimeRange objects, made through the module's own `time`
// and `TimeRange`.
nb::object periods(nb::handle m, std::initializer_list<Range> ranges) {
    nb::list out;
    for (const Range &r : ranges) {
        nb::object start = m.attr("time")(r.start_h, r.start_m);
        nb::object end = m.attr("time")(r.end_h, r.end_m);
        out.append(m.attr("TimeRange")(nb::arg("start") = start, nb::arg("end") = end));
    }
    return out;
}

} // namespace

KV_MODULE(contract_presets, m) {
    kv::bind_from(m, "datetime", {"time"});
    kv::bind_from(m, "korvat.utils.datetime_func", {"TimeRange"});

    nb::dict table;
    m.attr("TRADING_PERIOD_DICT") = table;
    m.attr("STOCK_TRADING_PERIOD") = periods(m, {{9, 31, 11, 30}, {13, 1, 15, 0}});
    for (const Preset &p : PRESETS) {
        nb::object list = periods(m, p.ranges);
        m.attr(p.name) = list;
        for (const char *s : p.symbols) table[s] = list;
    }
}
