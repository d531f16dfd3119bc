#!/usr/bin/python3
"""What a screen reader sees of one application over the AT-SPI bus, for the view tests.

Usage: atspi_tree.py APPLICATION SECONDS [NAME...]
Waits at most SECONDS until APPLICATION's tree holds an object of each NAME, then prints the tree
as one JSON list of {"role", "name"} in tree order. Exits 77 when the AT-SPI bindings are missing
(python3-gi, gir1.2-atspi-2.0), 1 when the names did not appear in time.
"""
import json
import sys
import time

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
except (ImportError, ValueError) as error:
    print(f"the AT-SPI bindings are missing (python3-gi, gir1.2-atspi-2.0): {error}",
          file=sys.stderr)
    sys.exit(77)

# A runaway tree cannot keep the client busy.
MAX_OBJECTS = 5000
MAX_DEPTH = 64


def walk(node, depth, found):
    if len(found) >= MAX_OBJECTS or depth > MAX_DEPTH:
        return
    try:
        found.append({"role": node.get_role_name(), "name": node.get_name() or ""})
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for index in range(min(count, MAX_OBJECTS)):
        try:
            child = node.get_child_at_index(index)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            walk(child, depth + 1, found)


def tree(application):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == application:
            found = []
            walk(app, 0, found)
            return found
    return []


def main(arguments):
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    application, seconds, wanted = arguments[0], float(arguments[1]), arguments[2:]
    deadline = time.monotonic() + seconds
    while True:
        found = tree(application)
        names = {node["name"] for node in found}
        missing = [name for name in wanted if name not in names]
        if found and not missing:
            print(json.dumps(found))
            return 0
        if time.monotonic() > deadline:
            print(json.dumps(found))
            print(f"{application}: not seen within {seconds:g} s: {', '.join(missing) or 'the tree'}",
                  file=sys.stderr)
            return 1
        time.sleep(0.2)


sys.exit(main(sys.argv[1:]))
