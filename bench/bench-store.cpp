/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The configuration store against GLib's GKeyFile and inih on the same
 * generated files:
 *
 *   bench-store [--runs R] [--min-time SECONDS] [--only TEXT]
 *
 * Figures, each on every file:
 *   load        the file read into memory;
 *   load_read   the same and then every key of the file read once, in file
 *               order, as a fresh copy freed at once (inih hands each value
 *               to its handler, which copies it the same way): a reader
 *               that defers work to its lookups pays for it here;
 *   lookup1000  1000 lookups in a loaded file;
 *   set100      100 new keys set in a loaded file;
 *   save        a save with the file flushed to disk, against the durable
 *               replace of the same bytes (write a new file beside it,
 *               fsync, rename), the floor of any save that survives a crash;
 *   save_dir    a save with the directory flushed too: the store's save
 *               followed by an fsync of the directory, GKeyFile's own save
 *               (which does both) and the durable replace with it;
 *   save_memory the save and the durable replace in a directory in memory
 *               (/dev/shm), where the flush costs nothing: what is left is
 *               the save's own work, rendering the text above all.
 *
 * Every figure runs in rounds (--runs): in each round every reader takes its
 * turn, in one order in odd rounds and in the reverse order in even ones, so
 * that the machine's drift falls on all of them alike; a turn repeats the
 * operation for at least --min-time and gives the median of its
 * repetitions, timed around the measured operation only. Each turn is one
 * JSON line as bench-events writes them (figures.h), figure
 * "store.FIGURE.FILE", impl "yx", "gkeyfile", "inih", "durable-replace" or
 * "durable-replace-dir". --only runs the figures whose name holds TEXT. */
#include "figures.h"
#include "stats.h"
#include "store-fixtures.h"
#include "yx/yx-config.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <ini.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using stw::bench::StoreFixture;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int lookups_per_iteration = 1000;
constexpr int new_keys_per_iteration = 100;
constexpr GKeyFileFlags keyfile_flags = GKeyFileFlags (G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

/* One repetition: its set-up, the measured part and its check, which
 * throws when it went wrong; returns the seconds the measured part took. */
using Repetition = std::function<double ()>;

double seconds_since (Clock::time_point start)
{
  return std::chrono::duration<double> (Clock::now () - start).count ();
}

void check (bool ok, const std::string &what)
{
  if (!ok)
    throw std::runtime_error (what);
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

/* Reads every key of the file in file order, or the keys of order, each
 * as a fresh copy (get) freed at once; how many were found. */
template <typename Get> size_t read_keys (const StoreFixture &f, const std::vector<size_t> *order, Get get)
{
  size_t found = 0;
  auto read = [&] (size_t i) {
    char *value = get (f.keys[i]);
    found += value != nullptr;
    g_free (value);
  };
  if (order)
    for (size_t i : *order)
      read (i);
  else
    for (size_t i = 0; i < f.keys.size (); i++)
      read (i);
  return found;
}

size_t yx_read_keys (YxConfig *config, const StoreFixture &f, const std::vector<size_t> *order = nullptr)
{
  return read_keys (
    f, order, [config] (const stw::bench::StoreKey &k) { return yx_config_get_string (config, k.full.c_str ()); });
}

size_t keyfile_read_keys (GKeyFile *kf, const StoreFixture &f, const std::vector<size_t> *order = nullptr)
{
  return read_keys (f, order, [kf] (const stw::bench::StoreKey &k) {
    return g_key_file_get_string (kf, k.section.c_str (), k.key.c_str (), nullptr);
  });
}

struct InihCount {
  size_t keys = 0;
  bool copy = false;
};

int inih_handler (void *user, const char *, const char *, const char *value)
{
  auto *count = static_cast<InihCount *> (user);
  count->keys++;
  if (count->copy)
    g_free (g_strdup (value));
  return 1;
}

bool sync_directory (const std::string &dir)
{
  int fd = open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync (fd) == 0;
  return fd >= 0 && close (fd) == 0 && ok;
}

std::string directory_of (const std::string &path)
{
  return path.substr (0, path.rfind ('/'));
}

/* Each saving reader saves its own copy, so none writes the shared file;
 * in dir, or beside the file. */
std::string copy_for_save (const StoreFixture &f, const char *impl, const std::string &dir = "")
{
  std::string copy = (dir.empty () ? f.path : dir + f.path.substr (f.path.rfind ('/'))) + "." + impl + ".save";
  char *contents = nullptr;
  gsize length = 0;
  check (g_file_get_contents (f.path.c_str (), &contents, &length, nullptr) &&
           g_file_set_contents (copy.c_str (), contents, gssize (length), nullptr),
         "cannot copy " + f.path);
  g_free (contents);
  return copy;
}

/* ---- the readers' turns: each returns the measured seconds of one
 * repetition ---- */

double yx_load (const StoreFixture &f, bool read_all)
{
  auto start = Clock::now ();
  YxConfig *config = yx_config_new (f.path.c_str ());
  size_t found = read_all ? yx_read_keys (config, f) : f.keys.size ();
  double s = seconds_since (start);
  yx_config_destroy (config);
  check (found == f.keys.size (), "the store missed keys of " + f.path);
  return s;
}

double keyfile_load_turn (const StoreFixture &f, bool read_all)
{
  auto start = Clock::now ();
  GKeyFile *kf = keyfile_load (f.path);
  size_t found = kf && read_all ? keyfile_read_keys (kf, f) : f.keys.size ();
  double s = seconds_since (start);
  check (kf, "GKeyFile could not load " + f.path);
  g_key_file_free (kf);
  check (found == f.keys.size (), "GKeyFile missed keys of " + f.path);
  return s;
}

double inih_load (const StoreFixture &f, bool read_all)
{
  InihCount count;
  count.copy = read_all;
  auto start = Clock::now ();
  int rv = ini_parse (f.path.c_str (), inih_handler, &count);
  double s = seconds_since (start);
  check (rv == 0 && count.keys == f.keys.size (), "inih did not parse " + f.path + " as expected");
  return s;
}

/* A durable replace of the file's bytes, with or without the directory. */
double durable_replace (const std::string &copy, const std::string &contents, bool with_directory)
{
  std::string temp = copy + ".new";
  auto start = Clock::now ();
  int fd = open (temp.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write (fd, contents.data (), contents.size ()) == gssize (contents.size ()) && fsync (fd) == 0;
  ok = fd >= 0 && close (fd) == 0 && ok && rename (temp.c_str (), copy.c_str ()) == 0;
  ok = ok && (!with_directory || sync_directory (directory_of (copy)));
  double s = seconds_since (start);
  if (!ok)
    g_unlink (temp.c_str ());
  check (ok, "the durable replace of " + copy + " failed");
  return s;
}

struct Turn {
  const char *impl;
  Repetition repetition;
};

struct Figure {
  std::string name; /* "store.FIGURE.FILE" */
  std::vector<Turn> turns;
};

std::string slurp (const std::string &path)
{
  char *contents = nullptr;
  gsize length = 0;
  check (g_file_get_contents (path.c_str (), &contents, &length, nullptr), "cannot read " + path);
  std::string text (contents, length);
  g_free (contents);
  return text;
}

/* What each figure's readers do on one file. The state they keep between
 * repetitions (a loaded file, a copy to save) lives as long as the list. */
struct FileFigures {
  const StoreFixture &f;
  std::vector<size_t> order;
  std::vector<NewKey> keys;
  YxConfig *yx_loaded = nullptr;
  GKeyFile *keyfile_loaded = nullptr;
  std::string yx_copy, yx_dir_copy, keyfile_copy, replace_copy, replace_dir_copy, contents;
  std::string yx_memory_copy, replace_memory_copy;
  YxConfig *yx_saving = nullptr, *yx_dir_saving = nullptr, *yx_memory_saving = nullptr;
  GKeyFile *keyfile_saving = nullptr;

  /* memory_dir: a directory in memory (tmpfs), where a flush costs
   * nothing and a save's own work shows. */
  FileFigures (const StoreFixture &fixture, const std::string &memory_dir)
    : f (fixture), order (lookup_order (fixture)), keys (new_keys (fixture))
  {
    yx_memory_copy = copy_for_save (f, "yx", memory_dir);
    replace_memory_copy = copy_for_save (f, "replace", memory_dir);
    yx_memory_saving = yx_config_new (yx_memory_copy.c_str ());
    yx_loaded = yx_config_new (f.path.c_str ());
    keyfile_loaded = keyfile_load (f.path);
    check (keyfile_loaded, "GKeyFile could not load " + f.path);
    yx_copy = copy_for_save (f, "yx");
    yx_dir_copy = copy_for_save (f, "yx-dir");
    keyfile_copy = copy_for_save (f, "keyfile");
    replace_copy = copy_for_save (f, "replace");
    replace_dir_copy = copy_for_save (f, "replace-dir");
    contents = slurp (f.path);
    yx_saving = yx_config_new (yx_copy.c_str ());
    yx_dir_saving = yx_config_new (yx_dir_copy.c_str ());
    keyfile_saving = keyfile_load (keyfile_copy);
    check (keyfile_saving, "GKeyFile could not load " + keyfile_copy);
  }
  ~FileFigures ()
  {
    yx_config_destroy (yx_loaded);
    g_key_file_free (keyfile_loaded);
    yx_config_destroy (yx_saving);
    yx_config_destroy (yx_dir_saving);
    yx_config_destroy (yx_memory_saving);
    g_key_file_free (keyfile_saving);
    for (const auto *copy : {&yx_copy, &yx_dir_copy, &keyfile_copy, &replace_copy, &replace_dir_copy, &yx_memory_copy,
                             &replace_memory_copy})
      g_unlink (copy->c_str ());
  }
  FileFigures (const FileFigures &) = delete;
  FileFigures &operator= (const FileFigures &) = delete;

  std::vector<Figure> figures ()
  {
    const std::string file = "." + f.name;
    std::vector<Figure> list;
    for (bool read_all : {false, true})
      list.push_back ({std::string ("store.") + (read_all ? "load_read" : "load") + file,
                       {{"yx", [this, read_all] { return yx_load (f, read_all); }},
                        {"gkeyfile", [this, read_all] { return keyfile_load_turn (f, read_all); }},
                        {"inih", [this, read_all] { return inih_load (f, read_all); }}}});
    list.push_back ({"store.lookup1000" + file,
                     {{"yx",
                       [this] {
                         auto start = Clock::now ();
                         size_t found = yx_read_keys (yx_loaded, f, &order);
                         double s = seconds_since (start);
                         check (found == order.size (), "the store missed keys of " + f.path);
                         return s;
                       }},
                      {"gkeyfile", [this] {
                         auto start = Clock::now ();
                         size_t found = keyfile_read_keys (keyfile_loaded, f, &order);
                         double s = seconds_since (start);
                         check (found == order.size (), "GKeyFile missed keys of " + f.path);
                         return s;
                       }}}});
    list.push_back ({"store.set100" + file,
                     {{"yx",
                       [this] {
                         YxConfig *config = yx_config_new (f.path.c_str ());
                         auto start = Clock::now ();
                         for (const auto &k : keys)
                           yx_config_set_string (config, k.full.c_str (), k.value.c_str ());
                         double s = seconds_since (start);
                         yx_config_destroy (config);
                         return s;
                       }},
                      {"gkeyfile", [this] {
                         GKeyFile *kf = keyfile_load (f.path);
                         check (kf, "GKeyFile could not load " + f.path);
                         auto start = Clock::now ();
                         for (const auto &k : keys)
                           g_key_file_set_string (kf, k.section.c_str (), k.key.c_str (), k.value.c_str ());
                         double s = seconds_since (start);
                         g_key_file_free (kf);
                         return s;
                       }}}});
    list.push_back ({"store.save" + file,
                     {{"yx",
                       [this] {
                         auto start = Clock::now ();
                         bool ok = yx_config_save (yx_saving, TRUE);
                         double s = seconds_since (start);
                         check (ok, "the store could not save " + yx_copy);
                         return s;
                       }},
                      {"durable-replace", [this] { return durable_replace (replace_copy, contents, false); }}}});
    list.push_back ({"store.save_dir" + file,
                     {{"yx",
                       [this] {
                         auto start = Clock::now ();
                         bool ok = yx_config_save (yx_dir_saving, TRUE) && sync_directory (directory_of (yx_dir_copy));
                         double s = seconds_since (start);
                         check (ok, "the store could not save " + yx_dir_copy);
                         return s;
                       }},
                      {"gkeyfile",
                       [this] {
                         auto start = Clock::now ();
                         bool ok = g_key_file_save_to_file (keyfile_saving, keyfile_copy.c_str (), nullptr);
                         double s = seconds_since (start);
                         check (ok, "GKeyFile could not save " + keyfile_copy);
                         return s;
                       }},
                      {"durable-replace-dir", [this] { return durable_replace (replace_dir_copy, contents, true); }}}});
    list.push_back ({"store.save_memory" + file,
                     {{"yx",
                       [this] {
                         auto start = Clock::now ();
                         bool ok = yx_config_save (yx_memory_saving, TRUE);
                         double s = seconds_since (start);
                         check (ok, "the store could not save " + yx_memory_copy);
                         return s;
                       }},
                      {"durable-replace", [this] { return durable_replace (replace_memory_copy, contents, false); }}}});
    return list;
  }
};

/* One turn: repetitions until min_time of measured time and at least three;
 * their median in microseconds. */
double run_turn (const Repetition &repetition, double min_time)
{
  std::vector<double> times;
  double total = 0;
  while (total < min_time || times.size () < 3) {
    double s = repetition ();
    times.push_back (s * 1e6);
    total += s;
  }
  return stw::bench::median (times);
}

void usage ()
{
  std::fprintf (stderr, "usage: bench-store [--runs R] [--min-time SECONDS] [--only TEXT]\n");
  std::exit (2);
}

} // namespace

int main (int argc, char **argv)
{
  int runs = 5;
  double min_time = 0.05;
  std::string only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      usage ();
    std::string v = argv[++i];
    if (a == "--runs")
      runs = std::stoi (v);
    else if (a == "--min-time")
      min_time = std::stod (v);
    else if (a == "--only")
      only = v;
    else
      usage ();
  }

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
  char memory_template[] = "/dev/shm/stw-bench-store-XXXXXX";
  if (!mkdtemp (memory_template)) {
    std::fprintf (stderr, "bench-store: cannot make a directory in /dev/shm\n");
    g_rmdir (tmp.c_str ());
    return 1;
  }
  const std::string memory_dir = memory_template;
  int status = 0;
  try {
    auto fixtures = stw::bench::write_store_fixtures (tmp);
    std::vector<std::unique_ptr<FileFigures>> files;
    std::vector<Figure> figures;
    for (const auto &f : fixtures) {
      files.push_back (std::make_unique<FileFigures> (f, memory_dir));
      for (auto &figure : files.back ()->figures ())
        if (figure.name.find (only) != std::string::npos)
          figures.push_back (std::move (figure));
    }
    for (int run = 1; run <= runs; run++) {
      stw::bench::note_load ();
      std::fprintf (stderr, "bench-store: run %d\n", run);
      for (auto &figure : figures) {
        std::vector<Turn *> turns;
        for (auto &turn : figure.turns)
          turns.push_back (&turn);
        if (run % 2 == 0)
          std::reverse (turns.begin (), turns.end ());
        for (Turn *turn : turns)
          stw::bench::emit (figure.name, turn->impl, run, run_turn (turn->repetition, min_time), "us");
      }
    }
    files.clear ();
    for (const auto &f : fixtures)
      g_unlink (f.path.c_str ());
  } catch (const std::exception &e) {
    std::fprintf (stderr, "bench-store: %s\n", e.what ());
    status = 1;
  }
  g_rmdir (tmp.c_str ());
  g_rmdir (memory_dir.c_str ());
  return status;
}
