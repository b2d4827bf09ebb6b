// The in-memory layout of korvat.model.trade.Trade, shared with the order
// module so that filling an order reads a trade's fields directly.
#pragma once

#include "support/field_object.hpp"

#include <cstring>

namespace kv::trade_row {

inline constexpr const char *QUALIFIED_NAME = "korvat.model.trade.Trade";

struct TradeFields {
    static constexpr const char *names[] = {
        "_calendar_dt",        "_trading_dt", "_price",           "_amount",
        "_order_id",           "_commission", "_tax",             "_trade_id",
        "_close_today_amount", "_side",       "_position_effect", "_order_book_id",
        "_frozen_price"};
};

enum Field : std::size_t {
    CALENDAR_DT,
    TRADING_DT,
    PRICE,
    AMOUNT,
    ORDER_ID,
    COMMISSION,
    TAX,
    TRADE_ID,
    CLOSE_TODAY_AMOUNT,
    SIDE,
    POSITION_EFFECT,
    ORDER_BOOK_ID,
    FROZEN_PRICE,
    FIELD_COUNT
};

using Row = FieldObject<TradeFields, FIELD_COUNT>;

// The fields of `o` when it is a Trade itself (not a subclass, whose
// properties may differ), else null. Works in any module: the class is
// recognised by its name and size, not by a pointer of the trade module.
inline Row *exact(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp->tp_basicsize != (Py_ssize_t)sizeof(Row) || !(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        std::strcmp(tp->tp_name, QUALIFIED_NAME) != 0)
        return nullptr;
    return reinterpret_cast<Row *>(o);
}

} // namespace kv::trade_row
