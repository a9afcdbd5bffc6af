/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The configuration store against GLib's GKeyFile and inih on the same
 * generated files: load, 1000 lookups, 100 new keys, save (and, as the
 * floors of the saves, the durable replace of the same bytes).
 *
 * Every figure is timed by hand around the measured operation only, so the
 * set-up of an iteration (loading a fresh file to edit) and the freeing of
 * what it built do not count. Names are "store/FIGURE/FILE/IMPL"; the bench
 * script pairs each project figure with its references by that name. */
#include "store-fixtures.h"
#include "yx/yx-config.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <ini.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

using stw::bench::StoreFixture;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int lookups_per_iteration = 1000;
constexpr int new_keys_per_iteration = 100;
constexpr GKeyFileFlags keyfile_flags =
  GKeyFileFlags (G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

double seconds_since (Clock::time_point start)
{
  return std::chrono::duration<double> (Clock::now () - start).count ();
}

GKeyFile *keyfile_load (const std::string &path)
{
  GKeyFile *kf = g_key_file_new ();
  if (!g_key_file_load_from_file (kf, path.c_str (), keyfile_flags, nullptr)) {
    g_key_file_free (kf);
    return nullptr;
  }
  return kf;
}

/* The lookup order: a fixed stride through the file's keys, so that lookups
 * hit every part of the file rather than its first lines. */
std::vector<size_t> lookup_order (const StoreFixture &f)
{
  std::vector<size_t> order;
  size_t n = f.keys.size ();
  size_t stride = n > 7 ? 7 : 1;
  while (n % stride == 0 && stride > 1)
    stride++;
  for (int i = 0; i < lookups_per_iteration; i++)
    order.push_back ((size_t (i) * stride) % n);
  return order;
}

struct NewKey {
  std::string section, key, full, value;
};

std::vector<NewKey> new_keys (const StoreFixture &f)
{
  std::vector<NewKey> keys;
  for (int i = 0; i < new_keys_per_iteration; i++) {
    const std::string &section = f.sections[size_t (i) % f.sections.size ()];
    std::string key = "NewKey" + std::to_string (i);
    keys.push_back ({section, key, section + "/" + key, "new value " + std::to_string (i)});
  }
  return keys;
}

/* ---- load ---- */

void load_yx (benchmark::State &state, const StoreFixture *f)
{
  for (auto _ : state) {
    auto start = Clock::now ();
    YxConfig *config = yx_config_new (f->path.c_str ());
    state.SetIterationTime (seconds_since (start));
    benchmark::DoNotOptimize (config);
    yx_config_destroy (config);
  }
}

void load_keyfile (benchmark::State &state, const StoreFixture *f)
{
  for (auto _ : state) {
    auto start = Clock::now ();
    GKeyFile *kf = keyfile_load (f->path);
    state.SetIterationTime (seconds_since (start));
    if (!kf) {
      state.SkipWithError ("GKeyFile could not load the file");
      break;
    }
    g_key_file_free (kf);
  }
}

int inih_count (void *user, const char *, const char *, const char *)
{
  ++*static_cast<size_t *> (user);
  return 1;
}

void load_inih (benchmark::State &state, const StoreFixture *f)
{
  for (auto _ : state) {
    size_t count = 0;
    auto start = Clock::now ();
    int rv = ini_parse (f->path.c_str (), inih_count, &count);
    state.SetIterationTime (seconds_since (start));
    if (rv != 0 || count != f->keys.size ()) {
      state.SkipWithError ("inih did not parse the file as expected");
      break;
    }
  }
}

/* ---- 1000 lookups ---- */

void lookup_yx (benchmark::State &state, const StoreFixture *f)
{
  YxConfig *config = yx_config_new (f->path.c_str ());
  auto order = lookup_order (*f);
  for (auto _ : state) {
    size_t found = 0;
    auto start = Clock::now ();
    for (size_t i : order) {
      char *value = yx_config_get_string (config, f->keys[i].full.c_str ());
      found += value != nullptr;
      g_free (value);
    }
    state.SetIterationTime (seconds_since (start));
    if (found != order.size ()) {
      state.SkipWithError ("the store missed keys of the file");
      break;
    }
  }
  yx_config_destroy (config);
}

void lookup_keyfile (benchmark::State &state, const StoreFixture *f)
{
  GKeyFile *kf = keyfile_load (f->path);
  auto order = lookup_order (*f);
  for (auto _ : state) {
    size_t found = 0;
    auto start = Clock::now ();
    for (size_t i : order) {
      char *value = g_key_file_get_string (kf, f->keys[i].section.c_str (),
                                           f->keys[i].key.c_str (), nullptr);
      found += value != nullptr;
      g_free (value);
    }
    state.SetIterationTime (seconds_since (start));
    if (found != order.size ()) {
      state.SkipWithError ("GKeyFile missed keys of the file");
      break;
    }
  }
  if (kf)
    g_key_file_free (kf);
}

/* ---- set 100 new keys ---- */

void set_yx (benchmark::State &state, const StoreFixture *f)
{
  auto keys = new_keys (*f);
  for (auto _ : state) {
    YxConfig *config = yx_config_new (f->path.c_str ());
    auto start = Clock::now ();
    for (const auto &k : keys)
      yx_config_set_string (config, k.full.c_str (), k.value.c_str ());
    state.SetIterationTime (seconds_since (start));
    yx_config_destroy (config);
  }
}

void set_keyfile (benchmark::State &state, const StoreFixture *f)
{
  auto keys = new_keys (*f);
  for (auto _ : state) {
    GKeyFile *kf = keyfile_load (f->path);
    auto start = Clock::now ();
    for (const auto &k : keys)
      g_key_file_set_string (kf, k.section.c_str (), k.key.c_str (), k.value.c_str ());
    state.SetIterationTime (seconds_since (start));
    g_key_file_free (kf);
  }
}

/* ---- save ---- */

/* Each side saves its own copy, so neither writes the shared fixture. */
std::string copy_for_save (const StoreFixture &f, const char *impl)
{
  std::string copy = f.path + "." + impl + ".save";
  char *contents = nullptr;
  gsize length = 0;
  if (g_file_get_contents (f.path.c_str (), &contents, &length, nullptr))
    (void) g_file_set_contents (copy.c_str (), contents, gssize (length), nullptr);
  g_free (contents);
  return copy;
}

void save_yx (benchmark::State &state, const StoreFixture *f)
{
  std::string copy = copy_for_save (*f, "yx");
  YxConfig *config = yx_config_new (copy.c_str ());
  for (auto _ : state) {
    auto start = Clock::now ();
    gboolean ok = yx_config_save (config, TRUE);
    state.SetIterationTime (seconds_since (start));
    if (!ok) {
      state.SkipWithError ("the store could not save");
      break;
    }
  }
  yx_config_destroy (config);
  g_unlink (copy.c_str ());
}

/* GKeyFile's own save: the text written to a temporary file, flushed to
 * disk when it replaces an existing file, and renamed over it; then the
 * directory is flushed too. */
void save_keyfile (benchmark::State &state, const StoreFixture *f)
{
  std::string copy = copy_for_save (*f, "keyfile");
  GKeyFile *kf = keyfile_load (copy);
  for (auto _ : state) {
    auto start = Clock::now ();
    gboolean ok = kf && g_key_file_save_to_file (kf, copy.c_str (), nullptr);
    state.SetIterationTime (seconds_since (start));
    if (!ok) {
      state.SkipWithError ("GKeyFile could not save");
      break;
    }
  }
  if (kf)
    g_key_file_free (kf);
  g_unlink (copy.c_str ());
}

/* The durable replace of a file with nothing else: the file's bytes
 * written to a new file beside it, flushed to disk and renamed over it,
 * which the store's save does around its rendering, its walk of the path
 * and the keeping of the file's permissions; with sync_directory also the
 * directory flushed after the rename, which GKeyFile's save does around its
 * rendering. The floor of either save. */
void durable_replace (benchmark::State &state, const StoreFixture *f, bool sync_directory)
{
  std::string copy = copy_for_save (*f, sync_directory ? "replace-dir" : "replace");
  std::string temp = copy + ".new";
  std::string dir = f->path.substr (0, f->path.rfind ('/'));
  char *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (copy.c_str (), &contents, &length, nullptr)) {
    state.SkipWithError ("cannot read the file to write");
    return;
  }
  for (auto _ : state) {
    auto start = Clock::now ();
    int fd = open (temp.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write (fd, contents, length) == gssize (length) && fsync (fd) == 0;
    ok = fd >= 0 && close (fd) == 0 && ok && rename (temp.c_str (), copy.c_str ()) == 0;
    if (ok && sync_directory) {
      int dir_fd = open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = dir_fd >= 0 && fsync (dir_fd) == 0;
      ok = dir_fd >= 0 && close (dir_fd) == 0 && ok;
    }
    state.SetIterationTime (seconds_since (start));
    if (!ok) {
      state.SkipWithError ("the durable replace failed");
      break;
    }
  }
  g_free (contents);
  g_unlink (temp.c_str ());
  g_unlink (copy.c_str ());
}

void save_durable_replace (benchmark::State &state, const StoreFixture *f)
{
  durable_replace (state, f, false);
}

void save_durable_replace_and_directory (benchmark::State &state, const StoreFixture *f)
{
  durable_replace (state, f, true);
}

void remove_tree (const std::string &dir, const std::vector<StoreFixture> &fixtures)
{
  for (const auto &f : fixtures)
    g_unlink (f.path.c_str ());
  g_rmdir (dir.c_str ());
}

} // namespace

int main (int argc, char **argv)
{
  /* inih reads into a fixed buffer; give it the store's 2048-byte line
   * limit so that long values are parsed as one line by both. */
  ini_use_stack = false;
  ini_initial_alloc = 2048;
  ini_max_line = 2048;

  char *dir = g_dir_make_tmp ("stw-bench-store-XXXXXX", nullptr);
  if (!dir) {
    std::fprintf (stderr, "bench-store: cannot make a temporary directory\n");
    return 1;
  }
  std::string tmp = dir;
  g_free (dir);
  auto fixtures = stw::bench::write_store_fixtures (tmp);

  using Fn = void (*) (benchmark::State &, const StoreFixture *);
  struct Figure {
    const char *figure, *impl;
    Fn fn;
  };
  const Figure figures[] = {
    {"load", "yx", load_yx},           {"load", "gkeyfile", load_keyfile},
    {"load", "inih", load_inih},       {"lookup1000", "yx", lookup_yx},
    {"lookup1000", "gkeyfile", lookup_keyfile}, {"set100", "yx", set_yx},
    {"set100", "gkeyfile", set_keyfile}, {"save", "yx", save_yx},
    {"save", "gkeyfile", save_keyfile}, {"save", "durable-replace", save_durable_replace},
    {"save", "durable-replace-and-directory", save_durable_replace_and_directory},
  };
  for (const auto &f : fixtures)
    for (const auto &fig : figures) {
      std::string name = std::string ("store/") + fig.figure + "/" + f.name + "/" + fig.impl;
      benchmark::RegisterBenchmark (name.c_str (), fig.fn, &f)
        ->UseManualTime ()
        ->Unit (benchmark::kMicrosecond);
    }

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  remove_tree (tmp, fixtures);
  return 0;
}
