// korvat.data.mainland_specs: the default margin and commission terms of
// the mainland futures underlyings.
//
// CN_FUTURE_INFO[underlying_symbol][hedge][key], the hedge being "hedge",
// "speculation" or "arbitrage" and the key one of the seven entries of a
// set of terms. The table is built once, at import, from the "speculation"
// terms of each symbol:
//   - "hedge" repeats them, except for the stock-index futures IF, IH and IC
//     (margins 0.2, commission 0.000025 by money, 0.000115 closing today);
//   - "arbitrage" charges no margin (0.0, margin type None), except for T, TF
//     and SC, which keep their "speculation" terms, and IF, IH and IC, which
//     take their "hedge" terms.
//
// All three levels are plain, mutable dictionaries, and every leaf is a
// dictionary of its own. The data source hands out the leaf itself, so a mod
// that adjusts the default terms changes them for every later query.
#include "support/binding/kv.hpp"

#include <cstring>

namespace {

const char *MOD = "korvat.data.mainland_specs";

struct Speculation {
    const char *symbol;
    double margin;
    bool by_money;     // commission type BY_MONEY (else BY_VOLUME)
    double open_close; // open and close commission
    double close_today;
};

// In the table's order.
const Speculation SPECULATION[] = {
    {"SM", 0.05, false, 3.0, 0.0},        {"SR", 0.05, false, 3.0, 0.0},
    {"JD", 0.08, true, 0.00015, 0.00015}, {"T", 0.02, false, 3.0, 0.0},
    {"P", 0.05, false, 2.5, 0.0},         {"BB", 0.2, true, 0.0001, 0.00005},
    {"RM", 0.05, false, 1.5, 0.0},        {"RS", 0.05, false, 2.0, 2.0},
    {"J", 0.05, true, 0.00006, 0.00003},  {"RI", 0.05, false, 2.5, 2.5},
    {"ER", 0.05, false, 2.5, 2.5},        {"L", 0.05, false, 2.0, 0.0},
    {"PP", 0.05, true, 0.00005, 0.000025},{"SN", 0.05, false, 3.0, 0.0},
    {"I", 0.05, true, 0.00006, 0.00003},  {"TA", 0.05, false, 3.0, 3.0},
    {"AL", 0.05, false, 3.0, 0.0},        {"ZC", 0.05, false, 4.0, 0.0},
    {"TC", 0.05, false, 4.0, 0.0},        {"LR", 0.05, false, 3.0, 0.0},
    {"RU", 0.08, true, 0.000045, 0.000045},{"M", 0.05, false, 1.5, 0.0},
    {"TF", 0.012, false, 3.0, 3.0},       {"MA", 0.07, false, 1.4, 0.0},
    {"ME", 0.07, false, 1.4, 0.0},        {"WR", 0.2, true, 0.00004, 0.00004},
    {"RB", 0.06, true, 0.000045, 0.0},    {"C", 0.05, false, 1.2, 0.0},
    {"JR", 0.05, false, 3.0, 3.0},        {"SF", 0.05, false, 3.0, 0.0},
    {"OI", 0.05, false, 2.5, 0.0},        {"RO", 0.05, false, 2.5, 0.0},
    {"CF", 0.05, false, 4.3, 0.0},        {"BU", 0.07, true, 0.00003, 0.0},
    {"JM", 0.05, true, 0.00006, 0.00003}, {"IH", 0.4, true, 0.000023, 0.0023},
    {"FG", 0.05, false, 3.0, 0.0},        {"PM", 0.05, false, 5.0, 5.0},
    {"FB", 0.2, true, 0.0001, 0.00005},   {"CS", 0.05, false, 1.5, 0.0},
    {"B", 0.05, false, 2.0, 2.0},         {"IC", 0.4, true, 0.000023, 0.0023},
    {"WH", 0.05, false, 2.5, 0.0},        {"WS", 0.05, false, 2.5, 0.0},
    {"FU", 0.2, true, 0.00002, 0.00002},  {"AU", 0.06, false, 10.0, 0.0},
    {"CU", 0.08, true, 0.000025, 0.0},    {"V", 0.05, false, 2.0, 0.0},
    {"Y", 0.05, false, 2.5, 0.0},         {"AG", 0.08, true, 0.00005, 0.0},
    {"PB", 0.05, true, 0.00004, 0.0},     {"IF", 0.4, true, 0.000023, 0.0023},
    {"A", 0.05, false, 2.0, 0.0},         {"NI", 0.07, false, 6.0, 0.0},
    {"HC", 0.06, true, 0.00004, 0.0},     {"ZN", 0.06, false, 3.0, 0.0},
    {"SC", 0.07, false, 20.0, 0.0},
};

// The hedging terms of the stock-index futures.
constexpr Speculation INDEX_HEDGE = {"", 0.2, true, 0.000025, 0.000115};

bool one_of(const char *symbol, std::initializer_list<const char *> set) {
    for (const char *s : set)
        if (std::strcmp(symbol, s) == 0) return true;
    return false;
}

// One set of terms, its entries in the table's key order. The enumeration
// members are read from the module's COMMISSION_TYPE and MARGIN_TYPE as the
// entry is made.
nb::object terms(nb::handle m, const Speculation &t, bool margin) {
    nb::dict leaf;
    leaf["short_margin_ratio"] = nb::float_(margin ? t.margin : 0.0);
    leaf["close_commission_today_ratio"] = nb::float_(t.close_today);
    leaf["commission_type"] = m.attr("COMMISSION_TYPE").attr(t.by_money ? "BY_MONEY" : "BY_VOLUME");
    leaf["close_commission_ratio"] = nb::float_(t.open_close);
    leaf["margin_type"] = margin ? nb::object(m.attr("MARGIN_TYPE").attr("BY_MONEY")) : nb::none();
    leaf["long_margin_ratio"] = nb::float_(margin ? t.margin : 0.0);
    leaf["open_commission_ratio"] = nb::float_(t.open_close);
    return leaf;
}

} // namespace

KV_MODULE(mainland_specs, m) {
    kv::bind_from(m, "korvat.const", {"COMMISSION_TYPE", "MARGIN_TYPE"});

    nb::dict table;
    for (const Speculation &s : SPECULATION) {
        bool index_future = one_of(s.symbol, {"IF", "IH", "IC"});
        const Speculation &hedge = index_future ? INDEX_HEDGE : s;
        nb::dict by_hedge;
        by_hedge["hedge"] = terms(m, hedge, true);
        by_hedge["speculation"] = terms(m, s, true);
        if (index_future)
            by_hedge["arbitrage"] = terms(m, INDEX_HEDGE, true);
        else
            by_hedge["arbitrage"] = terms(m, s, one_of(s.symbol, {"T", "TF", "SC"}));
        table[s.symbol] = by_hedge;
    }
    m.attr("CN_FUTURE_INFO") = table;
}
