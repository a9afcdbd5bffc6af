# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints every insertion and removal of a token of one PKCS #11 driver.
import sys

import gi
gi.require_version("Sctoken", "0.1")
from gi.repository import GLib, GObject, Sctoken


def on_token(monitor, address, what):
    # The signals carry the token as a plain pointer: make the object.
    value = GObject.Value(Sctoken.SecurityToken)
    value.set_instance(address)
    print(f"{what}: {value.get_object().props.name}", flush=True)


monitor = Sctoken.SecurityTokenMonitor.new(sys.argv[1] if len(sys.argv) > 1 else None)
monitor.connect("security-token-inserted", on_token, "inserted")
monitor.connect("security-token-removed", on_token, "removed")
monitor.start()  # raises GLib.Error when the driver cannot be used
print("watching", flush=True)
GLib.MainLoop().run()
