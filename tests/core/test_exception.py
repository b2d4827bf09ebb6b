"""Tagging errors as user or system errors, the strategy-error record and the
user error classes."""
import pickle

import pytest

from korvat.const import EXC_TYPE
from korvat.utils import exception as X
from korvat.utils.exception import (
    EXC_EXT_NAME, CustomError, CustomException, KVInvalidArgument, KVTypeError, KVUserError,
    ModifyExceptionFromType, get_exc_from_type, is_system_exc, is_user_exc, patch_system_exc,
    patch_user_exc,
)

USER, SYSTEM, NOTSET = EXC_TYPE.USER_EXC, EXC_TYPE.SYSTEM_EXC, EXC_TYPE.NOTSET


def test_module_surface():
    assert EXC_EXT_NAME == "korvat_exc"
    import six
    from korvat import const
    assert X.six is six and X.const is const
    assert KVUserError.__bases__ == (Exception,)
    assert KVInvalidArgument.__bases__ == (KVUserError,)
    assert KVTypeError.__bases__ == (KVUserError,)
    assert CustomException.__bases__ == (Exception,)
    assert CustomError.__bases__ == (object,)
    assert vars(KVUserError)["korvat_exc"] is USER


# ------------------------------------------------------------------ tagging

def test_patch_returns_the_object_and_first_tag_stays_unless_forced():
    e = ValueError("x")
    assert patch_user_exc(e) is e
    assert is_user_exc(e) and not is_system_exc(e)
    assert patch_system_exc(e) is e
    assert is_user_exc(e)
    patch_system_exc(e, force=True)
    assert is_system_exc(e) and not is_user_exc(e)
    patch_user_exc(e, True)
    assert get_exc_from_type(e) is USER
    assert vars(e)[EXC_EXT_NAME] is USER


def test_user_error_classes_are_user_errors_by_class():
    first = KVInvalidArgument("bad")
    assert is_user_exc(first) and is_user_exc(KVTypeError()) and is_user_exc(KVUserError())
    assert EXC_EXT_NAME not in vars(first)
    patch_system_exc(first)
    assert is_user_exc(first)
    patch_system_exc(first, force=True)
    assert is_system_exc(first)
    # Only that instance changed.
    assert is_user_exc(KVInvalidArgument()) and KVUserError.korvat_exc is USER


@pytest.mark.parametrize("obj", [ValueError(), object(), 3, None, "text"])
def test_untagged_objects_read_notset(obj):
    assert get_exc_from_type(obj) is NOTSET
    assert is_user_exc(obj) is False and is_system_exc(obj) is False


def test_tagging_an_object_without_attributes_raises_attribute_error():
    with pytest.raises(AttributeError):
        patch_user_exc(object())
    with pytest.raises(AttributeError):
        with ModifyExceptionFromType(SYSTEM):
            raise _FrozenError()


class _FrozenError(Exception):
    def __setattr__(self, name, value):
        raise AttributeError(name)


def test_get_exc_from_type_passes_other_lookup_errors():
    class Broken:
        @property
        def korvat_exc(self):
            raise RuntimeError("lookup failed")
    with pytest.raises(RuntimeError, match="lookup failed"):
        get_exc_from_type(Broken())


def test_force_is_tested_only_for_tagged_exceptions():
    class Loud:
        def __bool__(self):
            raise AssertionError("force should not be tested")
    e = KeyError()
    patch_user_exc(e, Loud())
    assert is_user_exc(e)


@pytest.mark.parametrize("raised, manager_tag, force, expected", [
    (KeyError, SYSTEM, False, SYSTEM),
    (KVUserError, SYSTEM, False, USER),
    (KVUserError, SYSTEM, True, SYSTEM),
    (ValueError, USER, False, USER),
])
def test_modify_exception_from_type(raised, manager_tag, force, expected):
    manager = ModifyExceptionFromType(manager_tag, force)
    assert (manager.exc_from_type, manager.force) == (manager_tag, force)
    with pytest.raises(raised) as info:
        with manager as entered:
            assert entered is manager
            raise raised()
    assert get_exc_from_type(info.value) is expected


def test_modify_exception_from_type_leaves_a_normal_block_alone():
    manager = ModifyExceptionFromType(SYSTEM, force=True)
    with manager:
        pass
    assert manager.__exit__(None, None, None) is None
    assert ModifyExceptionFromType(SYSTEM).__exit__(KeyError, KeyError(), None) is None


# -------------------------------------------------------------- CustomError

def test_new_record_fields():
    err = CustomError()
    assert vars(err) == {"stacks": [], "msg": None, "exc_type": None, "exc_val": None,
                         "exc_tb": None, "error_type": NOTSET, "max_exc_var_len": 160}
    assert list(vars(err)) == ["stacks", "msg", "exc_type", "exc_val", "exc_tb", "error_type",
                               "max_exc_var_len"]
    assert err.stacks_length == 0
    assert isinstance(vars(CustomError)["stacks_length"], property)
    with pytest.raises(AttributeError):
        err.stacks_length = 3


def test_record_without_frames_shows_its_message_only():
    err = CustomError()
    err.set_msg("strategy failed")
    err.set_exc(ValueError, ValueError("x"), None)
    assert repr(err) == "strategy failed" and str(err) == "strategy failed"
    err.set_msg(None)
    with pytest.raises(TypeError):
        repr(err)


def failed_record(msg="division by zero", exc=ZeroDivisionError):
    err = CustomError()
    err.set_msg(msg)
    err.set_exc(exc, exc(msg), None)
    return err


def test_one_frame_without_variables_gives_five_lines():
    err = failed_record()
    err.add_stack_info("strategy.py", 7, "handle_bar", "x = 1 / 0")
    assert err.stacks == [("strategy.py", 7, "handle_bar", "x = 1 / 0", {})]
    assert err.stacks_length == 1
    assert repr(err) == ("Traceback (most recent call last):\n"
                         "  File strategy.py, line 7 in handle_bar\n"
                         "    x = 1 / 0\n"
                         "\n"
                         "ZeroDivisionError: division by zero")


def test_frames_with_variables_in_mapping_order():
    err = failed_record("boom", RuntimeError)
    err.add_stack_info("strategy.py", 3, "init", "context.s = 1", {"context": "ctx", "n": 2})
    err.add_stack_info("lib.py", 10, "helper", None, local_variables={"s": "a b"})
    assert str(err).split("\n") == [
        "Traceback (most recent call last):",
        "  File strategy.py, line 3 in init",
        "    context.s = 1",
        "    --> context = 'ctx'",
        "    --> n = 2",
        "",
        "  File lib.py, line 10 in helper",
        "    None",
        "    --> s = 'a b'",
        "",
        "RuntimeError: boom",
    ]


def test_frames_go_through_the_append_of_a_stacks_subclass():
    class Frames(list):
        def append(self, entry):
            super().append(entry[:4] + ({"added": True},))
    err = failed_record()
    err.stacks = Frames()
    err.add_stack_info("f", 1, "g", "c")
    assert err.stacks == [("f", 1, "g", "c", {"added": True})]
    assert "    --> added = True" in repr(err)


@pytest.mark.parametrize("entry, error, message", [
    (("f", 1, "g", "c"), ValueError, r"not enough values to unpack \(expected 5, got 4\)"),
    (("f", 1, "g", "c", {}, "extra"), ValueError, r"too many values to unpack \(expected 5\)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_malformed_frames_fail_as_unpacking_does(entry, error, message):
    err = failed_record()
    err.stacks.append(entry)
    with pytest.raises(error, match=message):
        repr(err)


def test_default_variables_are_one_shared_mapping():
    a, b = CustomError(), CustomError()
    a.add_stack_info("f", 1, "g", "c")
    b.add_stack_info("f", 2, "g", "c")
    assert a.stacks[0][4] is b.stacks[0][4] == {}


class Repr:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


@pytest.mark.parametrize("length, limit, shown", [
    (160, 160, "v" * 160),
    (161, 160, "v" * 160 + " ..."),
    (20, 10, "v" * 10 + " ..."),
    (10, 10, "v" * 10),
])
def test_variable_text_is_cut_at_the_record_limit(length, limit, shown):
    err = failed_record()
    err.max_exc_var_len = limit
    err.add_stack_info("f", 1, "g", "c", {"v": Repr("v" * length)})
    assert "    --> v = " + shown + "\n" in repr(err)


def test_limit_is_read_at_each_text_form():
    err = failed_record()
    err.add_stack_info("f", 1, "g", "c", {"v": Repr("v" * 50)})
    assert "v" * 50 in repr(err)
    err.max_exc_var_len = 5
    assert "    --> v = vvvvv ...\n" in repr(err)


def test_unrepresentable_values():
    class Broken:
        def __repr__(self):
            raise RuntimeError("no text")

    class Interrupting:
        def __repr__(self):
            raise KeyboardInterrupt
    err = failed_record()
    err.add_stack_info("f", 1, "g", "c", {"bad": Broken(), "good": 1})
    assert repr(err).split("\n")[3:5] == ["    --> bad = UNREPRESENTABLE VALUE",
                                          "    --> good = 1"]
    err.max_exc_var_len = "not a number"
    assert "    --> good = UNREPRESENTABLE VALUE" in repr(err)
    other = failed_record()
    other.add_stack_info("f", 1, "g", "c", {"x": Interrupting()})
    with pytest.raises(KeyboardInterrupt):
        repr(other)


@pytest.mark.parametrize("msg, final", [
    (None, "KeyError: None"),
    (ValueError("bad"), "KeyError: bad"),
    (42, "KeyError: 42"),
    (b"raw", "KeyError: b'raw'"),
])
def test_final_line_shows_the_text_of_any_message(msg, final):
    err = CustomError()
    err.set_msg(msg)
    err.set_exc(KeyError, KeyError(), None)
    err.add_stack_info("f", 1, "g", "c")
    assert repr(err).split("\n")[-1] == final


def test_frames_without_exception_type_fail():
    err = CustomError()
    err.set_msg("m")
    err.add_stack_info("f", 1, "g", "c")
    with pytest.raises(AttributeError):
        repr(err)


def test_custom_exception_carries_the_record():
    err = failed_record()
    err.add_stack_info("strategy.py", 1, "init", "1/0")
    exc = CustomException(err)
    assert exc.error is err
    assert exc.args == (err,)
    assert str(exc) == repr(err)
    with pytest.raises(CustomException) as info:
        raise exc
    assert info.value.error is err


def test_user_errors_pickle_with_their_tag():
    e = pickle.loads(pickle.dumps(KVInvalidArgument("bad", 2)))
    assert type(e) is KVInvalidArgument and e.args == ("bad", 2) and is_user_exc(e)
