// The field row of korvat.model.trade.Trade and the C API the trade module
// publishes for it, so that filling an order reads a trade's fields directly.
//
// The trade module exports a TradeApi as its `_C_API` capsule; the order
// module fetches it (kv::find_api) and reads the row of an object only when
// the object's type is the very Trade class the capsule names. A subclass is
// read through its properties, which it may override.
#pragma once

#include "support/binding/field_object.hpp"
#include "support/binding/module.hpp"

namespace kv::trade_row {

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

struct TradeApi {
    static constexpr const char *capsule = "korvat.model.trade._C_API";
    static constexpr int version = 1;
    int abi;
    // The Trade class, kept for the process.
    PyTypeObject *type;
    // The FIELD_COUNT fields of an object whose type is exactly `type`
    // (borrowed: the object keeps them; a field is never null).
    PyObject *const *(*fields)(PyObject *trade);
};

// The fields of `o` when it is a Trade itself (not a subclass), else null.
inline PyObject *const *exact_fields(const TradeApi *api, PyObject *o) {
    return api && Py_IS_TYPE(o, api->type) ? api->fields(o) : nullptr;
}

} // namespace kv::trade_row
