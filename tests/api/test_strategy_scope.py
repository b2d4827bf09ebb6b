"""The scope a strategy runs in: the names the API modules publish."""
from korvat.api import core_verbs, extra_verbs, strategy_scope


def test_the_scope_holds_each_published_name_once_bound_to_its_object():
    scope = strategy_scope()
    assert list(scope) == list(dict.fromkeys(core_verbs.__all__ + extra_verbs.__all__))
    assert len(scope) == 32
    for module in (core_verbs, extra_verbs):
        for name in module.__all__:
            assert scope[name] is getattr(module, name)


def test_each_call_gives_a_new_scope():
    first = strategy_scope()
    first["order"] = None
    assert strategy_scope()["order"] is extra_verbs.order


def test_code_run_in_the_scope_reaches_the_api(market):
    scope = strategy_scope()
    exec("def handle_bar(context, bar_dict):\n"
         "    subscribe('PFYH')\n"
         "    return order('PFYH', 100, 10.0)\n", scope)
    assert scope["handle_bar"](None, None) == []
    assert market.get_universe() == {"600000.XSHG"}
    (request,) = market.account.requests
    assert request[:2] == ("600000.XSHG", 100) and request[2].get_limit_price() == 10.0
