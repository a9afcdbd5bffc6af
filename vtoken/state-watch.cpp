/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "state-watch.h"

#include <algorithm>
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace vtoken {

// Keeps one inotify instance per process and tells whether the watched state may have changed.
// After open, arm places a watch on the directory or its nearest reachable ancestor, and changed
// drains the events and clears intact_ when that watch is lost, so that the next arm places a new
// one. Both return false without an instance of this process.
StateWatch::~StateWatch ()
{
  if (fd_ >= 0 && owner_ == getpid ())
    close (fd_);
}

bool
StateWatch::open ()
{
  if (is_open ())
    return true;
  /* A forked child's copy of the parent's instance is closed, not used. */
  if (fd_ >= 0)
    close (fd_);
  // The old watch numbers mean nothing in a new instance, so they are forgotten, not removed.
  watches_.clear ();
  dir_.clear ();
  child_.clear ();
  intact_ = false;
  fd_ = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
  owner_ = getpid ();
  return fd_ >= 0;
}

bool
StateWatch::is_open () const
{
  return fd_ >= 0 && owner_ == getpid ();
}

void
StateWatch::drop_watches ()
{
  for (int wd : watches_)
    inotify_rm_watch (fd_, wd); /* fails for a watch the kernel dropped */
  watches_.clear ();
  dir_.clear ();
  child_.clear ();
  intact_ = false;
}

bool
StateWatch::arm (const std::string &dir)
{
  if (!is_open ())
    return false;
  // An ancestor watch never sets intact_, so each later call tries dir itself again.
  if (intact_ && dir == dir_)
    return true;
  drop_watches ();
  const uint32_t self = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
  int wd = inotify_add_watch (fd_, dir.c_str (), IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | self);
  if (wd >= 0)
    {
      watches_.push_back (wd);
      dir_ = dir;
      intact_ = true;
      return true;
    }
  std::string path = dir;
  while (!path.empty () && path != "/")
    {
      // Without this, "/a/b/" would give an empty child_, which changed takes as no name filter.
      while (path.size () > 1 && path.back () == '/')
        path.pop_back ();
      std::size_t slash = path.rfind ('/');
      if (slash == std::string::npos)
        return false;
      // If "/a/b/c" and "/a/b" are missing, child_ ends as "b" with the watch on "/a".
      child_ = path.substr (slash + 1);
      path = slash == 0 ? "/" : path.substr (0, slash);
      wd = inotify_add_watch (fd_, path.c_str (), IN_CREATE | IN_MOVED_TO | self);
      if (wd >= 0)
        {
          watches_.push_back (wd);
          return true;
        }
    }
  return false;
}

bool
StateWatch::changed ()
{
  if (!is_open ())
    return false;
  alignas (inotify_event) char buf[4096];
  bool relevant = false;
  for (;;)
    {
      ssize_t n = read (fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      // The instance is non-blocking, so an empty queue ends the loop here.
      if (n <= 0)
        break;
      for (char *p = buf; p < buf + n;)
        {
          auto *ev = reinterpret_cast<inotify_event *> (p);
          p += sizeof (inotify_event) + ev->len;
          /* What is left of a watch dropped by arm () is of no interest. */
          if (!(ev->mask & IN_Q_OVERFLOW) && std::find (watches_.begin (), watches_.end (), ev->wd) == watches_.end ())
            continue;
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
            intact_ = false;
          // An event without a name concerns the watched directory itself, and an overflow means
          // events were lost, so both count as a change.
          if (child_.empty () || !ev->len || (ev->mask & (IN_IGNORED | IN_Q_OVERFLOW)) || child_ == ev->name)
            relevant = true;
        }
    }
  return relevant;
}

} // namespace vtoken
