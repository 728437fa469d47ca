"""Prints what an independent iCalendar reader (Python's icalendar) finds in
each calendar file named on the command line: a line "== PATH", then for
every event and to-do, in order, its UID, SUMMARY, DESCRIPTION and each
attendee's address and CN, one JSON-quoted value per line, or one line
"unreadable: ..." when the file does not read as a calendar. The converter
tests compare this for the source and the converted calendars."""
import json
import sys

import icalendar


def values(component, name):
    found = component.get(name)
    if found is None:
        return []
    return found if isinstance(found, list) else [found]


def describe(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        calendar = icalendar.Calendar.from_ical(data)
    except Exception as e:  # the reader raises more than ValueError
        print("unreadable: %s" % e)
        return
    for component in calendar.walk():
        if component.name not in ("VEVENT", "VTODO"):
            continue
        print(component.name)
        for name in ("UID", "SUMMARY", "DESCRIPTION"):
            for v in values(component, name):
                print("%s %s" % (name, json.dumps(str(v))))
        for v in values(component, "ATTENDEE"):
            print("ATTENDEE %s CN %s" % (json.dumps(str(v)), json.dumps(str(v.params.get("CN", "")))))


if __name__ == "__main__":
    for path in sys.argv[1:]:
        print("== %s" % path)
        describe(path)
