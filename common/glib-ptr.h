/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* RAII owners for GLib allocations: GUniquePtr<T> frees with the function
 * GLib pairs with T (g_free by default). GObjects keep their reference
 * counts; GObjectPtr<T> owns exactly one reference. */
#pragma once

#include <glib-object.h>
#include <memory>

namespace stw {

template <typename T> struct GFreeDeleter {
  void operator() (T *p) const { g_free (p); }
};
template <> struct GFreeDeleter<GError> {
  void operator() (GError *p) const { g_error_free (p); }
};
template <> struct GFreeDeleter<char *> {
  void operator() (char **p) const { g_strfreev (p); }
};
template <> struct GFreeDeleter<GHashTable> {
  void operator() (GHashTable *p) const { g_hash_table_unref (p); }
};
template <> struct GFreeDeleter<GIOChannel> {
  void operator() (GIOChannel *p) const { g_io_channel_unref (p); }
};
template <> struct GFreeDeleter<GSource> {
  void operator() (GSource *p) const { g_source_unref (p); }
};
template <> struct GFreeDeleter<GMainLoop> {
  void operator() (GMainLoop *p) const { g_main_loop_unref (p); }
};
template <> struct GFreeDeleter<GDateTime> {
  void operator() (GDateTime *p) const { g_date_time_unref (p); }
};

template <typename T> using GUniquePtr = std::unique_ptr<T, GFreeDeleter<T>>;

struct GObjectUnref {
  void operator() (gpointer p) const { g_object_unref (p); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

/* Out-pointer adaptor for GError** arguments:
 *   GUniquePtr<GError> error;
 *   f (..., GErrorOut (error));
 */
class GErrorOut {
public:
  explicit GErrorOut (GUniquePtr<GError> &owner) : owner_ (owner) {}
  ~GErrorOut () { owner_.reset (raw_); }
  operator GError ** () { return &raw_; }

private:
  GUniquePtr<GError> &owner_;
  GError *raw_ = nullptr;
};

} // namespace stw
