/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Start-up of the token monitor: NSS database, driver module, event pipe,
 * event thread, watch and the initial token table. */
#include "securitytokenmonitor-private.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <vector>

#include <glib/gi18n.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>

#include "common/check.h"
#include "common/glib-ptr.h"
#include "common/nss-ptr.h"
#include "module-list-lock.h"
#include "common/trusted-file.h"

namespace {

/* NSPR's error text of this thread, or nullptr when it holds none. */
stw::GUniquePtr<char>
nspr_error_text ()
{
  PRInt32 length = PR_GetErrorTextLength ();
  if (length == 0)
    return nullptr;
  char *buffer = static_cast<char *> (g_slice_alloc0 (length + 1));
  PR_GetErrorText (buffer);
  stw::GUniquePtr<char> text (g_strdup (buffer));
  g_slice_free1 (length + 1, buffer);
  return text;
}

/* NSS, when it first initializes NSPR, sets SIGPIPE to be ignored, and a
 * driver's initialization may set SIGPIPE or SIGTERM as it likes: the
 * caller's dispositions of the two are put back when either is over.
 * Meanwhile the two are held back in this thread (in the watcher the only
 * one yet), so that one sent then is taken with the caller's disposition
 * instead of being lost. */
class CallerSignals
{
public:
  CallerSignals ()
  {
    sigemptyset (&held_);
    sigaddset (&held_, SIGPIPE);
    sigaddset (&held_, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &held_, &mask_);
    sigaction (SIGPIPE, nullptr, &pipe_);
    sigaction (SIGTERM, nullptr, &term_);
  }
  ~CallerSignals ()
  {
    sigaction (SIGPIPE, &pipe_, nullptr);
    sigaction (SIGTERM, &term_, nullptr);
    pthread_sigmask (SIG_SETMASK, &mask_, nullptr);
  }
  CallerSignals (const CallerSignals &) = delete;
  CallerSignals &operator= (const CallerSignals &) = delete;

private:
  sigset_t held_, mask_;
  struct sigaction pipe_, term_;
};

bool
load_nss (GError **error)
{
  SC_LOG ("[%u] attempting to load NSS database '%s' \n", SC_NSS_CONFIG_DIR);

  SECStatus initialized;
  {
    CallerSignals kept;
    initialized = NSS_Initialize (SC_NSS_CONFIG_DIR, "", "", "secmod.db", 191);
  }
  if (initialized != SECSuccess)
    {
      if (auto text = nspr_error_text ())
        {
          g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_NSS, "%s", text.get ());
          SC_LOG ("[%u] NSS security system could not be initialized - %s \n", text.get ());
        }
      else
        {
          g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_NSS, "%s",
                       _ ("NSS security system could not be initialized"));
          SC_LOG ("[%u] NSS security system could not be initialized \n");
        }
      SC_LOG ("[%u] NSS database couldn't be sucessfully loaded \n");
      return false;
    }

  SC_LOG ("[%u] NSS database sucessfully loaded \n");
  return true;
}

} // namespace

/* The module spec names the driver file in double quotes. The path is
 * outside input: a quote or backslash in it is escaped, so that NSS takes
 * exactly that file and nothing else from the spec. */
char *
_sc_security_token_monitor_build_module_spec (const char *path)
{
  GString *spec = g_string_new ("library=\"");
  for (const char *p = path; *p; p++)
    {
      if (*p == '"' || *p == '\\')
        g_string_append_c (spec, '\\');
      g_string_append_c (spec, *p);
    }
  g_string_append_c (spec, '"');
  return g_string_free (spec, FALSE);
}

namespace {

/* One driver file as it is to be loaded: the spec NSS is given and, run as
 * root, the checked descriptor that spec names. */
struct DriverFile
{
  std::string spec;
  stw::UniqueFd file;
  std::string descriptor_path; /* empty unless file is open */
};

/* Run as root, the monitor loads no code that another user could have
 * written or swapped, and only the very file it checked: the spec names its
 * descriptor, so no rename or link changed after the check can hand NSS
 * another file. Such a driver, or one that is missing, is refused and
 * nothing is loaded. Other users load the path as named. */
bool
open_driver (const char *path, DriverFile &driver, GError **error)
{
  if (!stw::running_as_root ())
    {
      stw::GUniquePtr<char> spec (_sc_security_token_monitor_build_module_spec (path));
      driver.spec = spec.get ();
      return true;
    }
  stw::TrustedFile trusted = stw::open_trusted_file (path);
  if (!trusted.fd)
    {
      SC_LOG ("[%u] security token driver '%s' is not loaded: %s \n", path, trusted.why.c_str ());
      g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER,
                   _ ("security token driver '%s' is not trusted: %s"), path, trusted.why.c_str ());
      return false;
    }
  driver.descriptor_path = trusted.descriptor_path ();
  stw::GUniquePtr<char> spec (_sc_security_token_monitor_build_module_spec (driver.descriptor_path.c_str ()));
  driver.spec = spec.get ();
  driver.file = std::move (trusted.fd);
  return true;
}

/* The line names the driver as configured; as root NSS is handed the same
 * file through its descriptor. */
stw::ScopedSECMODModule
load_driver (const char *path, const DriverFile &driver)
{
  stw::GUniquePtr<char> spec (_sc_security_token_monitor_build_module_spec (path));
  SC_LOG ("[%u] loading security token driver using spec '%s' \n", spec.get ());
  /* NSS only reads the spec; its prototype lacks the const. */
  return stw::ScopedSECMODModule (SECMOD_LoadUserModule (const_cast<char *> (driver.spec.c_str ()), nullptr, PR_FALSE));
}

/* A module of NSS's own list that can hold removable tokens. */
stw::ScopedSECMODModule
find_loaded_removable_module ()
{
  for (SECMODModuleList *item = SECMOD_GetDefaultModuleList (); item; item = item->next)
    if (SECMOD_HasRemovableSlots (item->module) && item->module->loaded)
      return stw::ScopedSECMODModule (SECMOD_ReferenceModule (item->module));
  return nullptr;
}

/* NSPR's text of a failed load names the file it opened: the descriptor's
 * name, as root, which says nothing in a log. The configured path stands
 * there instead. */
stw::GUniquePtr<char>
load_error_text (const DriverFile &driver, const char *path)
{
  stw::GUniquePtr<char> text = nspr_error_text ();
  if (!text || driver.descriptor_path.empty ())
    return text;
  std::string named = text.get ();
  for (std::size_t at = 0; (at = named.find (driver.descriptor_path, at)) != std::string::npos; at += strlen (path))
    named.replace (at, driver.descriptor_path.size (), path);
  return stw::GUniquePtr<char> (g_strdup (named.c_str ()));
}

stw::ScopedSECMODModule
find_driver (const char *module_path, DriverFile &driver, GError **error)
{
  SC_LOG ("[%u] attempting to load driver... \n");

  const char *driver_path = module_path ? module_path : SC_DEFAULT_DRIVER;
  stw::ScopedSECMODModule module;

  if (module_path)
    {
      if (!open_driver (module_path, driver, error))
        return nullptr;
      module = load_driver (module_path, driver);
    }
  else
    {
      module = find_loaded_removable_module ();
      if (!module && g_file_test (SC_DEFAULT_DRIVER, G_FILE_TEST_IS_REGULAR))
        {
          if (!open_driver (SC_DEFAULT_DRIVER, driver, error))
            return nullptr;
          module = load_driver (SC_DEFAULT_DRIVER, driver);
        }
      if (!module)
        {
          g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER, "%s",
                       _ ("no suitable security token driver could be found"));
          return nullptr;
        }
    }

  if (module && module->loaded)
    return module;

  if (module)
    {
      SC_LOG ("[%u] module found but not loaded?! \n");
      module.reset ();
    }

  if (auto text = load_error_text (driver, driver_path))
    {
      g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER, "%s", text.get ());
      SC_LOG ("[%u] security token driver '%s' could not be loaded - %s \n", driver_path, text.get ());
    }
  else
    {
      SC_LOG ("[%u] security token driver '%s' could not be loaded \n", driver_path);
      g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER,
                   _ ("security token driver '%s' could not be loaded"), driver_path);
    }
  return nullptr;
}

void
set_event_source_error (GError **error, const char *reason)
{
  g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE,
               _ ("could not watch for incoming token events - %s"), reason);
}

bool
open_event_pipe (int fds[2])
{
  if (pipe (fds) < 0)
    return false;
  if (fcntl (fds[0], F_SETFD, FD_CLOEXEC) < 0 || fcntl (fds[1], F_SETFD, FD_CLOEXEC) < 0)
    {
      int saved_errno = errno;
      close (fds[0]);
      close (fds[1]);
      errno = saved_errno;
      return false;
    }
  return true;
}

/* One slot as start-up finds it. */
struct SlotAtStart
{
  gulong slot_id;
  int slot_series;
  bool present;
  stw::ScopedPK11Slot slot;
};

/* Every slot of the module, present or not, in the order of its list. The
 * series is read after PK11_IsPresent, which raises it for a token it has
 * not seen yet, so it is the series the event thread will see for the same
 * token. */
std::vector<SlotAtStart>
read_slots_at_start (SECMODModule *module)
{
  std::vector<SlotAtStart> found;
  for (auto &slot : sc::module_slots (module))
    {
      gulong slot_id = PK11_GetSlotID (slot.get ());
      bool present = PK11_IsPresent (slot.get ());
      found.push_back ({slot_id, PK11_GetSlotSeries (slot.get ()), present, std::move (slot)});
    }
  return found;
}

/* The event thread starts knowing the tokens present at start, so that
 * their removal is reported and a driver's first report of them is not.
 * Made before the thread runs; from then on only the thread uses them. */
void
know_tokens_at_start (ScEventThreadContext *context, const std::vector<SlotAtStart> &slots)
{
  for (const SlotAtStart &slot : slots)
    if (slot.present)
      g_hash_table_replace (context->tokens_by_slot_id, g_memdup2 (&slot.slot_id, sizeof slot.slot_id),
                            sc_event_thread_token_new (context->module, slot.slot.get (), slot.slot_series));
}

void
fill_token_table (ScSecurityTokenMonitorPrivate *priv, const std::vector<SlotAtStart> &slots)
{
  for (const SlotAtStart &slot : slots)
    {
      ScSecurityToken *token = _sc_security_token_new (priv->module.get (), slot.slot_id, slot.slot_series);
      g_hash_table_replace (priv->tokens_by_name, sc_security_token_get_name (token), token);
    }
}

} // namespace

gboolean
sc_security_token_monitor_start (ScSecurityTokenMonitor *monitor, GError **error)
{
  STW_RETURN_VAL_IF_FAIL (SC_IS_SECURITY_TOKEN_MONITOR (monitor), FALSE);

  ScSecurityTokenMonitorPrivate *priv = monitor->priv;
  stw::GUniquePtr<GError> pending;

  if (priv->state == SC_SECURITY_TOKEN_MONITOR_STATE_STARTED)
    {
      SC_LOG ("[%u] security token monitor already started \n");
      return TRUE;
    }
  priv->state = SC_SECURITY_TOKEN_MONITOR_STATE_STARTING;

  auto fail = [&] () {
    if (pending)
      g_propagate_error (error, pending.release ());
    SC_LOG ("[%u] security token monitor could not be completely started \n");
    sc_security_token_monitor_stop (monitor);
    return FALSE;
  };

  if (!priv->nss_initialized && !load_nss (stw::GErrorOut (pending)))
    return fail ();
  priv->nss_initialized = TRUE;

  if (!priv->module)
    {
      DriverFile driver;
      {
        CallerSignals kept;
        priv->module = find_driver (priv->module_path, driver, stw::GErrorOut (pending));
      }
      if (!priv->module)
        return fail ();
      /* Kept for the module's life: a reload goes through them (see the
       * private record). */
      priv->driver_spec = std::move (driver.spec);
      priv->driver_file = std::move (driver.file);
    }

  int fds[2];
  if (!open_event_pipe (fds))
    {
      set_event_source_error (stw::GErrorOut (pending), g_strerror (errno));
      return fail ();
    }

  const std::vector<SlotAtStart> slots = read_slots_at_start (priv->module.get ());
  ScEventThreadContext *context = sc_event_thread_context_new (priv->module.get (), fds[1]);
  know_tokens_at_start (context, slots);
  /* GLib's threads are never bound, take no priority, and need no
   * initialisation; the handle is kept for the life of the process. */
  priv->event_thread = g_thread_try_new ("sc-event-thread", sc_event_thread_main, context, nullptr);
  if (!priv->event_thread)
    {
      sc_event_thread_context_free (context);
      close (fds[0]);
      close (fds[1]);
      /* pthread_create returns its error instead of setting errno, and GLib
       * gives up on EAGAIN alone (it aborts on any other): that is the
       * system error of a thread that could not be made. */
      set_event_source_error (stw::GErrorOut (pending), g_strerror (EAGAIN));
      return fail ();
    }

  _sc_security_token_monitor_watch_event_pipe (monitor, fds[0]);
  fill_token_table (priv, slots);

  priv->state = SC_SECURITY_TOKEN_MONITOR_STATE_STARTED;
  SC_LOG ("[%u] security token monitor started \n");
  return TRUE;
}
