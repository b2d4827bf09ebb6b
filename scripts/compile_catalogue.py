#!/usr/bin/env python3
"""Compile a message catalogue source (.po) into the binary form (.mo) that
the standard library's gettext reads.

    compile_catalogue.py SOURCE.po TARGET.mo

Only what korvat's catalogues use is accepted: comments, `msgid` and `msgstr`
entries with continued string lines. Anything else (plural forms, contexts,
fuzzy entries) is refused with the line number, so that no text is dropped
silently.
"""
import ast
import os
import struct
import sys


class CatalogueError(Exception):
    pass


def _string(text, where):
    text = text.strip()
    if len(text) < 2 or not (text.startswith('"') and text.endswith('"')):
        raise CatalogueError("{}: expected a quoted string, got {!r}".format(where, text))
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError) as e:
        raise CatalogueError("{}: bad string {!r}: {}".format(where, text, e)) from None


def parse(path):
    """Return the catalogue as a dict msgid -> msgstr (header under "")."""
    entries = {}
    msgid = msgstr = None
    current = None

    def finish(where):
        nonlocal msgid, msgstr, current
        if msgid is None:
            return
        if msgstr is None:
            raise CatalogueError("{}: msgid {!r} has no msgstr".format(where, msgid))
        if msgid in entries:
            raise CatalogueError("{}: msgid {!r} appears twice".format(where, msgid))
        entries[msgid] = msgstr
        msgid = msgstr = current = None

    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = "{}:{}".format(path, number)
            stripped = line.strip()
            if stripped.startswith("#,") and "fuzzy" in stripped:
                raise CatalogueError("{}: fuzzy entries are not accepted".format(where))
            if not stripped or stripped.startswith("#"):
                continue
            if stripped.startswith("msgid "):
                finish(where)
                msgid = _string(stripped[len("msgid "):], where)
                current = "msgid"
            elif stripped.startswith("msgstr "):
                if msgid is None or msgstr is not None:
                    raise CatalogueError("{}: msgstr without its msgid".format(where))
                msgstr = _string(stripped[len("msgstr "):], where)
                current = "msgstr"
            elif stripped.startswith('"'):
                if current == "msgid":
                    msgid += _string(stripped, where)
                elif current == "msgstr":
                    msgstr += _string(stripped, where)
                else:
                    raise CatalogueError("{}: string outside an entry".format(where))
            else:
                raise CatalogueError("{}: unsupported line {!r}".format(where, stripped))
        finish("{}:end".format(path))
    if "" not in entries or "charset=UTF-8" not in entries[""]:
        raise CatalogueError("{}: the header entry must declare charset=UTF-8".format(path))
    return entries


def mo_bytes(entries):
    """The GNU .mo layout: header, the two string tables, then the strings."""
    keys = sorted(entries, key=lambda k: k.encode("utf-8"))
    ids = [k.encode("utf-8") for k in keys]
    strs = [entries[k].encode("utf-8") for k in keys]
    count = len(keys)
    header_size = 7 * 4
    ids_table = header_size
    strs_table = ids_table + count * 8
    data = strs_table + count * 8
    id_offsets, str_offsets, blob = [], [], b""
    for s in ids:
        id_offsets.append((len(s), data + len(blob)))
        blob += s + b"\0"
    for s in strs:
        str_offsets.append((len(s), data + len(blob)))
        blob += s + b"\0"
    out = struct.pack("<7I", 0x950412DE, 0, count, ids_table, strs_table, 0, 0)
    for length, offset in id_offsets + str_offsets:
        out += struct.pack("<2I", length, offset)
    return out + blob


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: compile_catalogue.py SOURCE.po TARGET.mo\n")
        return 2
    source, target = argv[1], argv[2]
    try:
        data = mo_bytes(parse(source))
    except (OSError, CatalogueError) as e:
        sys.stderr.write("compile_catalogue: {}\n".format(e))
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
