#!/usr/bin/env python3
"""What the desktop tests ask of their session (scripts/with-gnome.sh,
scripts/with-kde.sh), on its bus:

  session-tool.py screenshot FILE       the whole screen through the desktop
                                        portal, as a PNG file; the portal's
                                        own file removed (GNOME asks the
                                        screenshot permission first)

In GNOME:

  session-tool.py permission get          prints yes, no, or none: the stored
                                        answer to "Allow Applications to Take
                                        Screenshots?" for unsandboxed programs
  session-tool.py permission yes|no|none  stores that answer (none: forget it,
                                        so that the portal asks again)
  session-tool.py key KEYSYM...           presses and releases the keys one
                                        after another in the shell, where a
                                        user's keyboard would (its dialogs
                                        take no X input)
  session-tool.py keyboard                gives the seat a keyboard and keeps
                                        it until killed: Wayland programs
                                        like wl-paste refuse a seat without
  session-tool.py wait-startup            waits until the shell has started
                                        and shows no overview
"""
import os
import shutil
import signal
import sys
import time
from urllib.parse import unquote, urlparse

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(dest, path, iface, method, args=None, reply=None, timeout=20000):
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, timeout, None)


STORE = ('org.freedesktop.impl.portal.PermissionStore', '/org/freedesktop/impl/portal/PermissionStore',
         'org.freedesktop.impl.portal.PermissionStore')


def permission(args):
    if args == ['get']:
        try:
            table, _ = call(*STORE, 'Lookup', GLib.Variant('(ss)', ('screenshot', 'screenshot')),
                            '(a{sas}v)').unpack()
        except GLib.Error:  # no such table or entry yet
            table = {}
        answer = table.get('', [])
        print(answer[0] if answer else 'none')
    elif args == ['none']:
        try:
            call(*STORE, 'DeletePermission', GLib.Variant('(sss)', ('screenshot', 'screenshot', '')))
        except GLib.Error:
            pass
    elif args in (['yes'], ['no']):
        call(*STORE, 'SetPermission', GLib.Variant('(sbssas)', ('screenshot', True, 'screenshot', '', args)))
    else:
        sys.exit('permission get|yes|no|none')


def remote_session():
    path = call('org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop',
                'org.gnome.Mutter.RemoteDesktop', 'CreateSession', None, '(o)').unpack()[0]
    call('org.gnome.Mutter.RemoteDesktop', path, 'org.gnome.Mutter.RemoteDesktop.Session', 'Start')
    return path


def keysym(path, sym, pressed):
    call('org.gnome.Mutter.RemoteDesktop', path, 'org.gnome.Mutter.RemoteDesktop.Session',
         'NotifyKeyboardKeysym', GLib.Variant('(ub)', (sym, pressed)))


# The keysyms the tests press, by their X names; a single character stands for itself.
KEYSYMS = {'Return': 0xff0d, 'Escape': 0xff1b, 'Tab': 0xff09, 'Left': 0xff51, 'Up': 0xff52,
           'Right': 0xff53, 'Down': 0xff54, 'space': 0x20, 'Shift_L': 0xffe1}


def keys(names):
    syms = []
    for name in names:
        sym = KEYSYMS.get(name, ord(name) if len(name) == 1 else None)
        if sym is None:
            sys.exit('unknown key ' + name)
        syms.append(sym)
    path = remote_session()
    for sym in syms:
        keysym(path, sym, True)
        keysym(path, sym, False)
    call('org.gnome.Mutter.RemoteDesktop', path, 'org.gnome.Mutter.RemoteDesktop.Session', 'Stop')


def keyboard():
    path = remote_session()
    # the seat gets the keyboard with the first key: a Shift alone types nothing
    keysym(path, 0xffe1, True)
    keysym(path, 0xffe1, False)
    print('ready', flush=True)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


def screenshot(out):
    token = 'kachelfang%d' % os.getpid()
    sender = bus.get_unique_name()[1:].replace('.', '_')
    handle = '/org/freedesktop/portal/desktop/request/%s/%s' % (sender, token)
    loop = GLib.MainLoop()
    result = {}

    def response(_conn, _sender, _path, _iface, _signal, params):
        code, results = params.unpack()
        result['code'] = code
        result['uri'] = results.get('uri', '')
        loop.quit()

    bus.signal_subscribe('org.freedesktop.portal.Desktop', 'org.freedesktop.portal.Request', 'Response', handle,
                         None, Gio.DBusSignalFlags.NONE, response)
    call('org.freedesktop.portal.Desktop', '/org/freedesktop/portal/desktop', 'org.freedesktop.portal.Screenshot',
         'Screenshot', GLib.Variant('(sa{sv})', ('', {'handle_token': GLib.Variant('s', token),
                                                    'interactive': GLib.Variant('b', False)})), '(o)')
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    if result.get('code') != 0 or not result.get('uri'):
        sys.exit('the portal gave no picture (answer %s)' % result.get('code'))
    path = unquote(urlparse(result['uri']).path)
    shutil.copyfile(path, out)
    os.remove(path)


def shell_property(name):
    return call('org.gnome.Shell', '/org/gnome/Shell', 'org.freedesktop.DBus.Properties', 'Get',
                GLib.Variant('(ss)', ('org.gnome.Shell', name)), '(v)').unpack()[0]


def wait_startup():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if not shell_property('OverviewActive'):
                return
            keys(['Escape'])  # the shell starts in its overview
        except GLib.Error:
            pass
        time.sleep(0.2)
    sys.exit('the shell did not start')


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    what, args = sys.argv[1], sys.argv[2:]
    if what == 'screenshot' and len(args) == 1:
        screenshot(args[0])
    elif what == 'permission':
        permission(args)
    elif what == 'key':
        keys(args)
    elif what == 'keyboard':
        keyboard()
    elif what == 'wait-startup':
        wait_startup()
    else:
        sys.exit(__doc__)


main()
