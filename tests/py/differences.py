"""Short reports of what differs, for the failures that would otherwise print two whole
texts or sets (a generated page, a fixture, the module's functions)."""
import difflib


def first_differences(old, new, old_name, new_name, context=2, limit=24):
    """The first differing lines of two texts with `context` lines around them, as a unified
    diff of at most `limit` lines (and how many more there are)."""
    lines = list(difflib.unified_diff(old.splitlines(), new.splitlines(), old_name, new_name, n=context,
                                      lineterm=""))
    if len(lines) > limit:
        lines = lines[:limit] + ["... and %d more lines of differences" % (len(lines) - limit)]
    return "\n".join(lines)


def some_names(names, limit=12):
    """`names` sorted, the first `limit` of them, and how many more there are."""
    names = sorted(names)
    shown = ", ".join(names[:limit]) or "none"
    return shown + (" and %d more" % (len(names) - limit) if len(names) > limit else "")
