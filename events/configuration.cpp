/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "configuration.h"

#include "output.h"

#include "common/glib-ptr.h"
#include "yx/yx-config.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stw::events {

namespace {

enum class FileState { absent, readable, unreadable };

/* The configuration store reads what it can and stays silent about the
 * rest; a file the user wrote but that cannot be read must not pass for
 * an empty one. */
FileState
examine (const std::string &path)
{
  /* Not blocking: a FIFO in the file's place must not hang the start. */
  int fd = open (path.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    {
      if (errno == ENOENT || errno == ENOTDIR)
        return FileState::absent;
      report ("cannot read the configuration file '%s': %s", path.c_str (), strerror (errno));
      return FileState::unreadable;
    }
  struct stat st;
  const char *why = nullptr;
  char byte;
  if (fstat (fd, &st) != 0)
    why = strerror (errno);
  else if (S_ISDIR (st.st_mode))
    why = strerror (EISDIR);
  else if (!S_ISREG (st.st_mode))
    why = "not a regular file";
  else if (read (fd, &byte, 1) < 0)
    why = strerror (errno);
  close (fd);
  if (why)
    {
      report ("cannot read the configuration file '%s': %s", path.c_str (), why);
      return FileState::unreadable;
    }
  return FileState::readable;
}

struct ConfigDeleter {
  void operator() (YxConfig *config) const { yx_config_destroy (config); }
};

void
take_key (YxConfig *config, const std::string &path, const char *key, std::optional<ConfiguredCommand> &ret)
{
  if (ret)
    return;
  std::string full_key = std::string ("Actions/") + key;
  GUniquePtr<char> value (yx_config_get_string (config, full_key.c_str ()));
  if (value)
    ret = ConfiguredCommand{value.get (), path + ": " + key};
}

} // namespace

bool
read_configured_actions (const std::string &user_file, const std::string &system_file, ConfiguredActions &ret_actions)
{
  ConfiguredActions actions;
  for (const std::string *path : {&user_file, &system_file})
    {
      switch (examine (*path))
        {
        case FileState::absent: continue;
        case FileState::unreadable: return false;
        case FileState::readable: break;
        }
      std::unique_ptr<YxConfig, ConfigDeleter> config (yx_config_new (path->c_str ()));
      take_key (config.get (), *path, "OnInsert", actions.on_insert);
      take_key (config.get (), *path, "OnRemove", actions.on_remove);
    }
  ret_actions = std::move (actions);
  return true;
}

} // namespace stw::events
