# The application's window as a keyboard user meets it, read through the accessibility tree:
#   window.py shown NAME          waits until a control named NAME is on screen
#   window.py press NAME THEN...  waits for it, gives it the keyboard and presses Space until a
#                                 control named one of THEN is on screen
#   window.py copy NAME           presses the copy button NAME and prints what it put on the
#                                 clipboard
#   window.py through-explainer   goes through the first-run pages (Return, Space on the consent box)
# Each waits up to a minute; exit status 1 says what was never seen. Keys go through xdotool to
# the window (Qt 6.4's buttons take the tree's own press action without clicking).
import subprocess
import sys
import time
import warnings

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

WAIT_S = 60
warnings.simplefilter('ignore', DeprecationWarning)


def shown_nodes(node, depth=0):
    if node is None or depth > 60:
        return
    try:
        states = node.get_state_set()
        if not states.contains(Atspi.StateType.SHOWING) and depth > 1:
            return
        yield node
        for i in range(node.get_child_count()):
            yield from shown_nodes(node.get_child_at_index(i), depth + 1)
    except gi.repository.GLib.Error:
        return  # gone while being read


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name().lower() == 'quelmo':
            # The tree as it is now, not as last read: pages are made and dropped as they show.
            app.clear_cache()
            return app
    return None


def find(name):
    app = application()
    if app is None:
        return None
    for node in shown_nodes(app):
        if node.get_name() == name:
            return node
    return None


def wait_for(name):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        node = find(name)
        if node is not None:
            return node
        time.sleep(0.2)
    sys.exit(f'never shown: {name}')


def key(name):
    subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--name', '^Quelmo$',
                    'windowfocus', '--sync', 'key', name], check=True)


def has(node, state):
    try:
        return node.get_state_set().contains(state)
    except gi.repository.GLib.Error:
        return False


def press(node):
    for i in range(node.get_n_actions()):
        if node.get_action_name(i) == 'SetFocus':
            node.do_action(i)
    deadline = time.monotonic() + 10
    while not has(node, Atspi.StateType.FOCUSED):
        if time.monotonic() > deadline:
            sys.exit(f'never took the keyboard: {node.get_name()}')
        time.sleep(0.1)
    key('space')


def page_name():
    app = application()
    for node in shown_nodes(app) if app is not None else []:
        if node.get_name().startswith('Page '):
            return node.get_name()
    return None


def until(done, seconds):
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        time.sleep(0.1)
    return done()


def press_until(name, thens):
    # A key sent while the window is busy (a machine running other tests) can be lost: again.
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        press(wait_for(name))
        if until(lambda: any(find(then) is not None for then in thens), 5):
            return
    sys.exit(f'pressing {name} never showed any of {thens}')


def copied(name):
    gi.require_version('Gdk', '3.0')
    gi.require_version('Gtk', '3.0')
    from gi.repository import Gdk, Gtk
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        press(wait_for(name))
        if until(lambda: bool(clipboard.wait_for_text()), 5):
            return clipboard.wait_for_text()
    sys.exit(f'{name} put nothing on the clipboard')


def through_explainer():
    # Return goes on from each page; the last one needs the consent box ticked first. A key the
    # window missed is sent again.
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if find('Continue with Google') is not None:
            return
        box = find('I agree to the Privacy Policy and Terms')
        if box is not None and not has(box, Atspi.StateType.CHECKED):
            press(box)
            until(lambda: has(box, Atspi.StateType.CHECKED), 3)
            continue
        page = page_name()
        if page is None:
            time.sleep(0.2)
            continue
        key('Return')
        until(lambda: page_name() != page or find('Continue with Google') is not None, 3)
    sys.exit('never reached the sign-in page; on screen: '
             + ', '.join(repr(n.get_name()) for n in shown_nodes(application()) if n.get_name()))


def main():
    command = sys.argv[1]
    if command == 'shown':
        wait_for(sys.argv[2])
    elif command == 'press':
        press_until(sys.argv[2], sys.argv[3:])
    elif command == 'copy':
        print(copied(sys.argv[2]))
    elif command == 'through-explainer':
        through_explainer()
    else:
        sys.exit(f'unknown command {command}')


main()
