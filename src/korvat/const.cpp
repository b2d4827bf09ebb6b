// korvat.const: the shared vocabulary of the engine.
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.const";

// Pairs each name with itself as the value, in list order, so "BUY" becomes a member whose name
// and value are both the text "BUY". Enums whose values differ from their names have to build
// their members another way.
kv::Members by_name(std::initializer_list<const char *> names) {
    kv::Members out;
    for (const char *n : names) out.emplace_back(n, nb::str(n));
    return out;
}

// Takes the class name from the member's own type, so one function serves every enum derived from
// CustomEnum: the BUY member of SIDE prints as "SIDE.BUY", without the value that Enum's own repr
// shows.
nb::object custom_enum_repr(nb::handle self) {
    nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
    return nb::str("{}.{}").format(cls.attr("__name__"), self.attr("_name_"));
}

const char *ACCOUNT_TYPE_DOC =
    "\n    账户类型：用于区分不同的交易账户。\n"
    "    STOCK、FUTURE、OPTION 分别对应国内的股票、期货和期权交易账户。\n"
    "    账户类型不区分交易所：上交所与深交所的股票在同一个账户中持有，"
    "因此只有一个 STOCK。\n"
    "    这里不再定义其它账户类型；自定义的账户及其类型请通过扩展系统来添加。\n    ";

} // namespace

// CustomEnum has to exist before the first call of add, since each enumeration is derived from it.
KV_MODULE(const, m) {
    kv::bind_from(m, "enum", {"Enum"});
    nb::object Enum = m.attr("Enum");

    // The base must stay without members: Python refuses to subclass an enumeration that already
    // has some.
    nb::object CustomEnum = kv::make_enum(Enum, "CustomEnum", {}, MOD, [](nb::object &ns) {
        ns["__repr__"] = kv::method("__repr__", &custom_enum_repr);
    });
    m.attr("CustomEnum") = CustomEnum;

    // One string gives both the class name and the module attribute, so the two cannot drift
    // apart.
    auto add = [&](const char *name, const kv::Members &members, const char *doc = nullptr) {
        m.attr(name) = kv::make_enum(CustomEnum, name, members, MOD, {}, doc);
    };

    kv::Members phases;
    for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
             {"GLOBAL", "[全局]"},
             {"ON_INIT", "[程序初始化]"},
             {"BEFORE_TRADING", "[日内交易前]"},
             {"OPEN_AUCTION", "[集合竞价]"},
             {"ON_BAR", "[盘中 handle_bar 函数]"},
             {"ON_TICK", "[盘中 handle_tick 函数]"},
             {"AFTER_TRADING", "[日内交易后]"},
             {"FINALIZED", "[程序结束]"},
             {"SCHEDULED", "[scheduler函数内]"}})
        phases.emplace_back(k, nb::str(v));
    add("EXECUTION_PHASE", phases);
    add("RUN_TYPE", by_name({"BACKTEST", "PAPER_TRADING", "LIVE_TRADING"}));

    kv::Members accounts;
    // Values follow list position: TOTAL is 0, STOCK is 2, OPTION is 4. Inserting a name earlier
    // in the list renumbers those after it. The context code in algo_state looks accounts up by
    // member name, not by this number.
    long i = 0;
    for (const char *n : {"TOTAL", "BENCHMARK", "STOCK", "FUTURE", "OPTION"})
        accounts.emplace_back(n, nb::int_(i++));
    add("DEFAULT_ACCOUNT_TYPE", accounts, ACCOUNT_TYPE_DOC);

    add("BAR_STATUS", by_name({"LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"}));
    add("MATCHING_TYPE", by_name({"CURRENT_BAR_CLOSE", "NEXT_BAR_OPEN", "NEXT_TICK_LAST",
                                  "NEXT_TICK_BEST_OWN", "NEXT_TICK_BEST_COUNTERPARTY"}));
    add("ORDER_TYPE", by_name({"MARKET", "LIMIT"}));
    add("ORDER_STATUS", by_name({"PENDING_NEW", "ACTIVE", "FILLED", "REJECTED",
                                 "PENDING_CANCEL", "CANCELLED"}));
    add("SIDE", by_name({"BUY", "SELL"}));
    add("POSITION_EFFECT", by_name({"OPEN", "CLOSE", "CLOSE_TODAY"}));
    add("EXC_TYPE", by_name({"USER_EXC", "SYSTEM_EXC", "NOTSET"}));

    kv::Members itypes = by_name({"CS", "FUTURE", "OPTION", "ETF", "LOF", "INDX", "FENJI_MU",
                                  "FENJI_A", "FENJI_B"});
    // The one instrument type whose value, "PublicFund", is not its name.
    itypes.emplace_back("PUBLIC_FUND", nb::str("PublicFund"));
    add("INSTRUMENT_TYPE", itypes);

    add("PERSIST_MODE", by_name({"ON_CRASH", "REAL_TIME", "ON_NORMAL_EXIT"}));
    add("MARGIN_TYPE", by_name({"BY_MONEY", "BY_VOLUME"}));
    add("COMMISSION_TYPE", by_name({"BY_MONEY", "BY_VOLUME"}));
    add("EXIT_CODE", by_name({"EXIT_SUCCESS", "EXIT_USER_ERROR", "EXIT_INTERNAL_ERROR"}));
    // Values are lowercase, so a lookup by value needs "hedge" while a lookup by name needs
    // "HEDGE".
    add("HEDGE_TYPE", {{"HEDGE", nb::str("hedge")},
                       {"SPECULATION", nb::str("speculation")},
                       {"ARBITRAGE", nb::str("arbitrage")}});

    // DAYS_CNT is a plain holder class, not an enumeration.
    m.attr("DAYS_CNT") = kv::declare_class("DAYS_CNT", MOD, nullptr, {
        kv::value("DAYS_A_YEAR", nb::int_(365)),
        kv::value("TRADING_DAYS_A_YEAR", nb::int_(252)),
    });

    add("CURRENCY", by_name({"CNY", "USD", "EUR", "HKD", "GBP", "JPY", "KRW", "CAD", "AUD",
                             "CHF", "SGD", "MYR", "IDR", "NZD", "VND", "THB", "PHP"}));

    // The group captures the letters before the digits: "RB1905" yields "RB". Case is kept as
    // found, whereas the list below holds uppercase codes only.
    m.attr("UNDERLYING_SYMBOL_PATTERN") = nb::str("([a-zA-Z]+)\\d+");
    nb::list night;
    for (const char *s : {"CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU",
                          "AU", "AG", "Y",  "M",  "A",  "B",  "P",  "J",  "JM", "I",
                          "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"})
        night.append(nb::str(s));
    m.attr("NIGHT_TRADING_NS") = night;
}
