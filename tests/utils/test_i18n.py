"""Process-wide translation of user-facing texts."""
import gettext as std_gettext
import os
import re

import pytest

from korvat.utils import i18n
from korvat.utils.i18n import Localization, gettext

# The texts the engine passes through `_`; the shipped Chinese catalogue
# must translate every one of them.
ENGINE_TEXTS = [
    "[abandon] {} is no longer used.",
    "[abandon] {} is no longer valid.",
    "No data for {}",
    "id_or_symbols {} does not exist",
    "unsupported order_book_id type",
    "Cancel order fail: invalid order id",
    "in get_dividend, start_date {} is later than the previous test day {}",
]


class _Recorder:
    def __init__(self):
        self.calls = []

    def debug(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.fixture
def log(monkeypatch):
    recorder = _Recorder()
    monkeypatch.setattr(i18n, "system_log", recorder)
    return recorder


@pytest.fixture(autouse=True)
def restore_translation():
    saved = i18n.localization.trans
    yield
    i18n.localization.trans = saved


@pytest.fixture
def lookups(monkeypatch):
    """Record catalogue look-ups instead of making them."""
    calls = []

    def fake_translation(**kwargs):
        calls.append(kwargs)
        return std_gettext.NullTranslations()
    monkeypatch.setattr(i18n, "translation", fake_translation)
    return calls


def _placeholders(text):
    return re.findall(r"\{[^}]*\}", text)


def test_identity_translation_from_import():
    fresh = Localization()
    assert type(fresh.trans) is std_gettext.NullTranslations
    assert gettext("No data for {}") == "No data for {}"


@pytest.mark.parametrize("locales", [
    [None, "zh_CN"],
    ["en_US", "zh_CN"],
    ["EN"],
    ["zh_cn_en"],        # "en" is tested before "cn"
])
def test_english_or_none_gives_identity_without_lookup(locales, lookups, log):
    loc = Localization(trans=object())
    loc.set_locale(locales)
    assert type(loc.trans) is std_gettext.NullTranslations
    assert lookups == [] and log.calls == []


@pytest.mark.parametrize("locales, trans_dir", [
    (["zh_CN", "fr_FR"], "/somewhere/else"),
    (["Chinese_CN"], None),
])
def test_chinese_looks_up_zh_hans_cn_alone(locales, trans_dir, lookups, log):
    loc = Localization()
    loc.set_locale(locales, trans_dir)
    default_dir = os.path.join(os.path.dirname(os.path.abspath(i18n.__file__)), "translations")
    assert lookups == [{"domain": "messages",
                        "localedir": trans_dir or default_dir,
                        "languages": ["zh_Hans_CN"]}]
    assert log.calls == []


def test_a_single_text_is_indexed_like_a_list(lookups):
    Localization().set_locale("zh_CN")   # "z" matches neither test
    assert lookups[0]["languages"] == "zh_CN"


def test_shipped_chinese_catalogue_translates_the_engine_texts():
    i18n.localization.set_locale(["zh_CN"])
    for text in ENGINE_TEXTS:
        translated = gettext(text)
        assert translated != text
        assert _placeholders(translated) == _placeholders(text)
        assert re.search("[\u4e00-\u9fff]", translated)
    assert gettext("a text the catalogue lacks") == "a text the catalogue lacks"
    assert gettext("No data for {}").format("000001.XSHE").count("000001.XSHE") == 1


def test_missing_catalogue_is_logged_and_falls_back_to_identity(tmp_path, log):
    i18n.localization.set_locale(["zh_CN"])
    assert gettext("No data for {}") != "No data for {}"
    i18n.localization.set_locale(["fr_FR", "de_DE"], str(tmp_path))
    assert len(log.calls) == 1
    (error,), kwargs = log.calls[0]
    assert isinstance(error, FileNotFoundError) and kwargs == {}
    # the earlier catalogue is dropped, not kept
    assert type(i18n.localization.trans) is std_gettext.NullTranslations
    assert gettext("No data for {}") == "No data for {}"


def test_catalogue_under_a_named_directory(tmp_path, log):
    # the shipped catalogue, copied under a directory of the host's choosing
    source = os.path.join(os.path.dirname(os.path.abspath(i18n.__file__)), "translations",
                          "zh_Hans_CN", "LC_MESSAGES", "messages.mo")
    target = tmp_path / "zh_Hans_CN" / "LC_MESSAGES"
    target.mkdir(parents=True)
    (target / "messages.mo").write_bytes(open(source, "rb").read())
    i18n.localization.set_locale(["zh_CN"], str(tmp_path))
    assert log.calls == []
    assert gettext("No data for {}") != "No data for {}"


@pytest.mark.parametrize("locales, error", [
    ([], IndexError),
    (None, TypeError),
    ([1], AttributeError),
])
def test_bad_locales_raise_and_keep_the_translation(locales, error, lookups, log):
    trans = std_gettext.NullTranslations()
    loc = Localization(trans)
    with pytest.raises(error):
        loc.set_locale(locales)
    assert loc.trans is trans
    assert lookups == [] and log.calls == []


def test_only_the_module_object_serves_gettext():
    other = Localization()
    other.set_locale(["zh_CN"])
    assert other.trans.gettext("No data for {}") != "No data for {}"
    assert gettext("No data for {}") == "No data for {}"


def test_trans_replaced_by_the_host_takes_effect_at_once():
    class Shout:
        def gettext(self, message):
            return message.upper()

    given = Shout()
    assert Localization(given).trans is given
    i18n.localization.trans = given
    assert gettext("no data") == "NO DATA"


def test_module_names():
    import os.path
    from korvat.utils.compat_tools import to_utf8
    assert i18n.os is os.path
    assert i18n.NullTranslations is std_gettext.NullTranslations
    assert i18n.translation is std_gettext.translation
    assert i18n.to_utf8 is to_utf8
    assert i18n.Localization.__module__ == "korvat.utils.i18n"
