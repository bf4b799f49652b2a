"""The checks' report, shared by check.py and through_server.py: a line a
check, every failure named again at the end, and the exit status."""

from e2e import Refused

failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else ": " + detail))
    if not condition:
        failures.append(name)


def refuses(name, action):
    try:
        action()
    except Refused:
        check(name, True)
        return
    check(name, False, "was accepted")


def finish(summary):
    """The exit status: 0 (saying `summary`) when every check held."""
    if failures:
        print("%d checks failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    print(summary)
    return 0
