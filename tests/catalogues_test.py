# SPDX-License-Identifier: GPL-2.0-or-later
"""The module's translations, checked as a whole:

- every po/LANG.po is valid for msgfmt --check and complete: no fuzzy and
  no untranslated entry (msgfmt --statistics), no obsolete one, and exactly
  the template's texts (one missing reads in English, one extra is dead);
- the template holds every text the sources mark: read from the sources
  here, independently of xgettext, so a mark xgettext does not see (a
  keyword it was not given, a text it cannot read) is caught; and every
  comment for translators ("TRANSLATORS:"), which xgettext takes only from
  right above the line of its text and drops silently anywhere else.

    catalogues_test.py --template POT --keywords "_ N_ P_:1,2" \\
        --source-root DIR [--po PO]... SOURCE...
"""

import argparse
import re
import subprocess
import sys

ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "a": "\a", "r": "\r"}


def unescape(text):
    """A C, C++ or PO string literal's content as the text it stands for."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = text[i + 1]
        if n in "uU":
            width = 4 if n == "u" else 8
            out.append(chr(int(text[i + 2 : i + 2 + width], 16)))
            i += 2 + width
        elif n in ESCAPES:
            out.append(ESCAPES[n])
            i += 2
        else:
            raise ValueError("escape \\%s in %r is not read here" % (n, text))
    return "".join(out)


def strip_comments(source):
    """The source with its comments blanked out, strings kept."""
    out = []
    i = 0
    while i < len(source):
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = len(source) if end < 0 else end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            i = len(source) if end < 0 else end + 2
            out.append(" ")
        elif source[i] in "\"'":
            quote = source[i]
            j = i + 1
            while j < len(source) and source[j] != quote:
                j += 2 if source[j] == "\\" else 1
            out.append(source[i : j + 1])
            i = j + 1
        else:
            out.append(source[i])
            i += 1
    return "".join(out)


LITERALS = re.compile(r'\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)')


def literal_at(text, at):
    """The (concatenated) string literal starting at `at`, and where it
    ends; None when the argument there is not a literal."""
    m = LITERALS.match(text, at)
    if not m:
        return None, at
    parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(1))
    return unescape("".join(parts)), m.end()


def marked_texts(path, keywords):
    """(line, text) for every literal the file marks with a keyword."""
    source = strip_comments(open(path, encoding="utf-8").read())
    found = []
    for name, arguments in keywords.items():
        for m in re.finditer(r"(?<![A-Za-z0-9_])%s\s*\(" % re.escape(name), source):
            at = m.end()
            line = source.count("\n", 0, m.start()) + 1
            for argument in range(1, max(arguments) + 1):
                text, at = literal_at(source, at)
                if text is None:
                    break  # a text marked elsewhere, looked up here
                if argument in arguments:
                    found.append((line, text))
                comma = re.match(r"\s*,", source[at:])
                if not comma:
                    break
                at += comma.end()
    return found


def read_po(path):
    """{msgid: (plural or None, [msgstr...], fuzzy)} of a PO file, and the
    count of obsolete (#~) entries."""
    entries = {}
    obsolete = 0
    for block in open(path, encoding="utf-8").read().split("\n\n"):
        fields = {}
        key = None
        fuzzy = False
        for line in block.splitlines():
            if line.startswith("#~"):
                obsolete += 1
                break
            if line.startswith("#,") and "fuzzy" in line:
                fuzzy = True
            if line.startswith("#") or not line.strip():
                continue
            m = re.match(r'^(msgctxt|msgid|msgid_plural|msgstr(?:\[\d+\])?)\s+"(.*)"$', line)
            if m:
                key = m.group(1)
                fields[key] = unescape(m.group(2))
            elif line.startswith('"') and key:
                fields[key] += unescape(line[1:-1])
        if "msgid" not in fields:
            continue
        strs = [v for k, v in sorted(fields.items()) if k.startswith("msgstr")]
        entries[fields["msgid"]] = (fields.get("msgid_plural"), strs, fuzzy)
    return entries, obsolete


def msgfmt_statistics(po):
    r = subprocess.run(
        ["msgfmt", "--check", "--statistics", "--output-file=/dev/null", po],
        capture_output=True,
        text=True,
        env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"},
    )
    return r.returncode, r.stderr.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--template", required=True)
    parser.add_argument("--keywords", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--po", action="append", default=[])
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    pos = args.po
    faults = []

    keywords = {}
    for keyword in args.keywords.split():
        name, _, arguments = keyword.partition(":")
        keywords[name] = {int(a) for a in arguments.split(",")} if arguments else {1}
    template, _ = read_po(args.template)
    template.pop("", None)
    if not template:
        faults.append("the template %s holds no text" % args.template)

    notes = 0
    for source in args.sources:
        text = open("%s/%s" % (args.source_root, source), encoding="utf-8").read()
        notes += len(re.findall(r"(?://|/\*)\s*TRANSLATORS:", text))
    kept = len(re.findall(r"^#\. TRANSLATORS:", open(args.template, encoding="utf-8").read(), re.M))
    if kept != notes:
        faults.append(
            "the sources have %d comments for translators, the template %d: put each right "
            "above the line of its text" % (notes, kept)
        )

    # A plural's second text is its entry's msgid_plural.
    known = set(template) | {plural for plural, _, _ in template.values() if plural}
    marked = 0
    for source in args.sources:
        for line, text in marked_texts("%s/%s" % (args.source_root, source), keywords):
            marked += 1
            if text not in known:
                faults.append("%s:%d marks %r, which the template lacks" % (source, line, text))
    if marked == 0:
        faults.append("no marked text in the sources: are the keywords right?")

    if not pos:
        faults.append("no catalogue (po/*.po)")
    for po in pos:
        status, statistics = msgfmt_statistics(po)
        print("%s: %s" % (po, statistics))
        if status != 0:
            faults.append("%s: msgfmt --check fails:\n%s" % (po, statistics))
        if "fuzzy" in statistics or "untranslated" in statistics:
            faults.append("%s is not complete: %s" % (po, statistics))
        entries, obsolete = read_po(po)
        header = entries.pop("", (None, [""], False))[1][0]
        if "Plural-Forms:" not in header:
            faults.append("%s names no Plural-Forms" % po)
        if obsolete:
            faults.append("%s keeps %d obsolete lines (#~): drop them" % (po, obsolete))
        for msgid in sorted(set(template) - set(entries)):
            faults.append("%s lacks %r" % (po, msgid))
        for msgid in sorted(set(entries) - set(template)):
            faults.append("%s has %r, which no source marks" % (po, msgid))
        for msgid, (plural, strs, fuzzy) in entries.items():
            if msgid in template and template[msgid][0] != plural:
                faults.append("%s: %r has another plural than the template's" % (po, msgid))
            if fuzzy or not strs or any(s == "" for s in strs):
                faults.append("%s: %r is not translated" % (po, msgid))

    for fault in faults:
        print("FAIL: " + fault)
    if faults:
        return 1
    print("ok: %d marked texts, all in the template; %d catalogues complete" % (marked, len(pos)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
