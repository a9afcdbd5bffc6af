#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The typelibs from Python: a token monitor on the virtual driver, in a GLib
main loop, sees a virtual token inserted and removed, with the token's name
and properties; and libyx's configuration store answers.
test-python-binding.py VTOKEN DRIVER

A started monitor ends the process when it stops, so a failure leaves with
os._exit(1) and success is the line "python binding: ok" (the test's pass
expression) before the stop."""
import os
import subprocess
import sys
import tempfile

import gi
gi.require_version("Sctoken", "0.1")
gi.require_version("Yx", "0.1")
from gi.repository import GLib, GObject, Sctoken, Yx

vtoken, driver = sys.argv[1], sys.argv[2]
state = tempfile.TemporaryDirectory(prefix="stw-python-")
os.environ["VTOKEN_DIR"] = state.name  # before NSS loads the driver
LABEL = "python-token"


def fail(message):
    print(f"FAIL: {message}", flush=True)
    os._exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def token_at(address):
    """The monitor's signals carry the token as a plain pointer."""
    check(isinstance(address, int) and address != 0, f"token argument {address!r}")
    value = GObject.Value(Sctoken.SecurityToken)
    value.set_instance(address)
    return value.get_object()


def run_vtoken(*args):
    subprocess.run([vtoken, *args], check=True, stdout=subprocess.DEVNULL)


# libyx's typelib: the cached configuration and a few utilities.
config = Yx.Config.get(os.path.join(state.name, "missing.conf"))
check(config.get_bool("SecurityTokens/Enabled=true"), "Yx: default of a missing key")
config.set_string("SecurityTokens/Driver", driver)
check(config.get_string("SecurityTokens/Driver") == driver, "Yx: set and get")
check(config.get_sections() == ["SecurityTokens"], f"Yx: sections {config.get_sections()}")
check(Yx.command_to_argv("a 'b c'") == ["a", "b c"], "Yx: command_to_argv")
check(Yx.get_locale_variant_list("LC_MESSAGES")[-1] == "C", "Yx: locale list ends with C")

# A driver that cannot be loaded: GLib.Error in the monitor's domain.
broken = Sctoken.SecurityTokenMonitor.new(os.path.join(state.name, "no-such-driver.so"))
try:
    broken.start()
    fail("start on a missing driver succeeded")
except GLib.Error as error:
    check(error.domain == "sc-security-token-monitor-error-quark", f"error domain {error.domain}")
    check(error.code == Sctoken.SecurityTokenMonitorError.DRIVER, f"error code {error.code}")
del broken

run_vtoken("init", "--slots", "1")
monitor = Sctoken.SecurityTokenMonitor.new(driver)
check(monitor.props.module_path == driver, "module-path property")
check(monitor.get_module_path() == driver, "get_module_path()")
seen = []


def on_inserted(m, address):
    token = token_at(address)
    check(m is monitor, "inserted: not the monitor")
    check(isinstance(token, Sctoken.SecurityToken), f"inserted: token is {type(token)}")
    check(token.get_name() == LABEL and token.props.name == LABEL, "inserted: name")
    check(token.get_state() == Sctoken.SecurityTokenState.INSERTED, "inserted: state")
    check(token.get_slot_id() == 0 and token.props.slot_id == 0, "inserted: slot id")
    check(token.get_slot_series() == token.props.slot_series > 0, "inserted: slot series")
    check(not token.is_login_token(), "inserted: login token without PKCS11_LOGIN_TOKEN_NAME")
    seen.append("inserted")
    run_vtoken("remove", "0")


def on_removed(m, address):
    token = token_at(address)
    check(seen == ["inserted"], f"removed after {seen}")
    check(token.props.name == LABEL, "removed: name")
    check(token.get_state() == Sctoken.SecurityTokenState.REMOVED, "removed: state")
    seen.append("removed")
    loop.quit()


monitor.connect("security-token-inserted", on_inserted)
monitor.connect("security-token-removed", on_removed)
check(monitor.start(), "start")
loop = GLib.MainLoop()
GLib.idle_add(lambda: run_vtoken("insert", "0", LABEL) and False)
GLib.timeout_add_seconds(120, lambda: fail(f"timed out after {seen}"))
loop.run()
check(seen == ["inserted", "removed"], f"signals {seen}")
print("python binding: ok", flush=True)
state.cleanup()
monitor.stop()  # ends the process with status 0
fail("stop returned")
