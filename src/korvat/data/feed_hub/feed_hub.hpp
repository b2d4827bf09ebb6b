// What the sources of korvat.data.feed_hub share: feed_hub.cpp (the module
// body, the class FeedHub's table, its construction and the queries it
// forwards to the stores), feed_hub/day_bars.cpp (the day-bar queries:
// get_bar, history_bars and the ex-rights shortcut, with their bar times
// and raw columns) and feed_hub/proxy_queries.cpp (the data proxy's per-bar
// queries). What the module does is said at the top of feed_hub.cpp.
#pragma once

#include "support/binding/kv.hpp"
#include "support/data/columns.hpp"
#include "support/data/factor_verdict.hpp"
#include "support/c_api/ratio_rows.hpp"
#include "support/data/record.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvat::data::feed_hub {

inline const char *const MOD = "korvat.data.feed_hub";

using kv::call_method;
using kv::check;
using kv::check_status;
using kv::getattr;
using kv::global;

// (defined in feed_hub.cpp)
// The host's convert_date_to_int as bound at import, for the identity test
// that lets built-in dates be converted here (kept for the process).
extern PyObject *g_convert_date_to_int;
// The stores' adjust_bars as bound at import, and its module's namespace,
// for the identity tests of the ex-rights shortcut (kept for the process).
extern PyObject *g_adjust_bars;
extern PyObject *g_adjust_namespace;
// FeedHub's own get_ex_cum_factor (the method descriptor on the class), and
// the factor store's C API, for reading the factor rows in place.
extern PyObject *g_get_ex_cum_factor;
// FeedHub's own _are_fields_valid (the staticmethod on the class), for
// checking the fields here while it is the one the instance would call.
extern PyObject *g_are_fields_valid;
extern const kv::ratio_rows::Api *g_ratio;



// The datetime C API for the source that uses it (feed_hub/day_bars.cpp):
// <datetime.h> keeps its pointer in a static, one per source.
void import_datetime();

// `value == text` for an interned `text` (feed_hub/day_bars.cpp).
bool equals_text(nb::handle value, PyObject *text);

// ------------------------------------------------------------ FeedHub: day bars
// (feed_hub/day_bars.cpp)

nb::object hub_index_of(nb::handle self, nb::handle instrument);
nb::object hub_all_day_bars_of(nb::handle self, nb::handle instrument);
nb::object hub_filtered_day_bars(nb::handle self, nb::handle instrument);
nb::object get_bar_impl(nb::handle self, nb::handle instrument, nb::handle dt, nb::handle frequency);
nb::object hub_get_settle_price(nb::handle self, nb::handle instrument, nb::handle date);
bool hub_are_fields_valid(nb::handle fields, nb::handle valid_fields);
nb::object history_bars_impl(nb::handle self, nb::handle instrument, nb::handle bar_count,
                             nb::handle frequency, nb::handle fields_in, nb::handle dt,
                             nb::handle skip_suspended, nb::handle adjust_type,
                             nb::handle adjust_orig);

// The hot queries' C methods, and the names their arguments are bound by
// (interned by the class's registration).
extern const char *const GET_BAR_PARAMS[3];
extern const char *const HISTORY_PARAMS[9];
extern PyObject *g_get_bar_names[3];
extern PyObject *g_history_names[9];
extern PyMethodDef get_ex_cum_factor_def;
extern PyMethodDef get_bar_def;
extern PyMethodDef history_bars_def;

// ------------------------------------------------------------ the data proxy's per-bar queries
// (feed_hub/proxy_queries.cpp)

void register_proxy_queries(nb::module_ &m);

} // namespace korvat::data::feed_hub
