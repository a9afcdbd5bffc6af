/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A parent as a careless or hostile login service would be, for tests:
 * it sets up what a child inherits, then runs the child program.
 *
 *   stw-odd-parent [OPTION]... -- PROGRAM [ARG]...
 *
 *   --output PATH      standard output reopened for writing on PATH
 *   --pipe-size N      the capacity of the pipe on standard output (F_SETPIPE_SZ)
 *   --fill-output C    fills the pipe on standard output with the byte C
 *                      until it takes no more; its blocking mode stays as it was
 *   --nonblock-output  O_NONBLOCK on standard output
 *   --close FD         closes FD (repeatable)
 *   --block SIG        blocks SIG in the signal mask (repeatable)
 *   --ignore SIG       sets SIG to be ignored (repeatable)
 *   --overlay DIR UPPER WORK
 *                      in a private mount namespace, DIR as it is with the
 *                      files of UPPER laid over it (overlayfs; WORK is an
 *                      empty directory on UPPER's file system), so that the
 *                      child sees files of the test's in a system directory
 *                      that nobody else sees changed (needs root)
 *   --user UID:GID     runs PROGRAM as that user and group, with no
 *                      supplementary groups (needs root)
 *   --orphan PIDFILE   runs PROGRAM in a child, writes the child's pid to
 *                      PIDFILE and waits to be killed, holding no descriptor
 *                      of the child's (the parent that dies)
 *   --from-thread      with --orphan: the child is made by another thread of
 *                      this process, which ends once the child has armed
 *                      its parent-death signal (SIGRTMIN caught); PIDFILE is
 *                      written after that thread has ended
 *
 * SIG is a number or TERM, PIPE, HUP, INT. The options act in the order
 * above, whatever their order on the command line. Exit status 127 when the
 * set-up or the exec fails (a word on standard error, if it is open). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#define MAX_LIST 16

static void
fail (const char *what)
{
  fprintf (stderr, "stw-odd-parent: %s: %s\n", what, strerror (errno));
  _exit (127);
}

static void
usage (const char *why)
{
  fprintf (stderr, "stw-odd-parent: %s\n", why);
  _exit (127);
}

static int
parse_signal (const char *text)
{
  static const struct {
    const char *name;
    int number;
  } names[] = {
    {"TERM", SIGTERM},
    {"PIPE", SIGPIPE},
    {"HUP", SIGHUP},
    {"INT", SIGINT},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
    if (strcmp (text, names[i].name) == 0)
      return names[i].number;
  char *end;
  long n = strtol (text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 1 || n >= NSIG)
    usage ("unknown signal");
  return (int) n;
}

static int
parse_number (const char *text)
{
  char *end;
  long n = strtol (text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 0 || n > 1 << 30)
    usage ("bad number");
  return (int) n;
}

static void
fill_output (char byte)
{
  int flags = fcntl (STDOUT_FILENO, F_GETFL);
  if (flags < 0 || fcntl (STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) < 0)
    fail ("fcntl");
  char block[4096];
  memset (block, byte, sizeof block);
  for (size_t size = sizeof block; size > 0;)
    {
      ssize_t n = write (STDOUT_FILENO, block, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN)
        {
          size /= 2; /* a pipe takes what fits, down to one byte */
          continue;
        }
      if (n <= 0)
        fail ("write");
    }
  if (fcntl (STDOUT_FILENO, F_SETFL, flags) < 0)
    fail ("fcntl");
}

/* Whether the process catches sig (its SigCgt line in /proc). */
static int
catches (pid_t pid, int sig)
{
  char path[64], line[256];
  snprintf (path, sizeof path, "/proc/%d/status", (int) pid);
  FILE *status = fopen (path, "re");
  if (!status)
    return 0;
  unsigned long long caught = 0;
  while (fgets (line, sizeof line, status))
    if (strncmp (line, "SigCgt:", 7) == 0)
      caught = strtoull (line + 7, NULL, 16);
  fclose (status);
  return (caught >> (sig - 1)) & 1;
}

struct forked {
  char **program;
  pid_t pid;
};

static void *
fork_and_end (void *data)
{
  struct forked *f = data;
  f->pid = fork ();
  if (f->pid == 0)
    {
      execvp (f->program[0], f->program);
      _exit (127);
    }
  /* The death signal is armed right after its handler is installed. */
  struct timespec pause = {0, 10 * 1000 * 1000};
  for (int waited = 0; f->pid > 0 && !catches (f->pid, SIGRTMIN) && waited < 2000; waited++)
    nanosleep (&pause, NULL);
  pause.tv_nsec = 100 * 1000 * 1000;
  nanosleep (&pause, NULL);
  return NULL;
}

int
main (int argc, char **argv)
{
  const char *output = NULL, *pid_file = NULL, *overlay[3] = {NULL, NULL, NULL};
  long uid = -1, gid = -1;
  int pipe_size = -1, fill = -1, nonblock = 0, from_thread = 0;
  int closes[MAX_LIST], blocks[MAX_LIST], ignores[MAX_LIST];
  int n_closes = 0, n_blocks = 0, n_ignores = 0;

  int i = 1;
  for (; i < argc && strcmp (argv[i], "--") != 0; i++)
    {
      const char *opt = argv[i];
      const char *value = i + 1 < argc ? argv[i + 1] : NULL;
      int takes_value = strcmp (opt, "--nonblock-output") != 0 && strcmp (opt, "--from-thread") != 0;
      if (takes_value && !value)
        usage ("option needs a value");
      if (strcmp (opt, "--output") == 0)
        output = value;
      else if (strcmp (opt, "--pipe-size") == 0)
        pipe_size = parse_number (value);
      else if (strcmp (opt, "--fill-output") == 0)
        fill = (unsigned char) value[0];
      else if (strcmp (opt, "--nonblock-output") == 0)
        nonblock = 1;
      else if (strcmp (opt, "--from-thread") == 0)
        from_thread = 1;
      else if (strcmp (opt, "--close") == 0 && n_closes < MAX_LIST)
        closes[n_closes++] = parse_number (value);
      else if (strcmp (opt, "--block") == 0 && n_blocks < MAX_LIST)
        blocks[n_blocks++] = parse_signal (value);
      else if (strcmp (opt, "--ignore") == 0 && n_ignores < MAX_LIST)
        ignores[n_ignores++] = parse_signal (value);
      else if (strcmp (opt, "--orphan") == 0)
        pid_file = value;
      else if (strcmp (opt, "--overlay") == 0)
        {
          if (i + 3 >= argc)
            usage ("--overlay needs DIR UPPER WORK");
          overlay[0] = argv[i + 1];
          overlay[1] = argv[i + 2];
          overlay[2] = argv[i + 3];
          i += 2;
        }
      else if (strcmp (opt, "--user") == 0)
        {
          char *end;
          uid = strtol (value, &end, 10);
          if (*end != ':' || uid < 0)
            usage ("--user takes UID:GID");
          gid = strtol (end + 1, &end, 10);
          if (*end != '\0' || gid < 0)
            usage ("--user takes UID:GID");
        }
      else
        usage ("unknown option");
      i += takes_value;
    }
  if (i + 1 >= argc)
    usage ("no program");
  char **program = argv + i + 1;

  if (output)
    {
      int fd = open (output, O_WRONLY | O_NOCTTY);
      if (fd < 0 || dup2 (fd, STDOUT_FILENO) < 0)
        fail (output);
      if (fd != STDOUT_FILENO)
        close (fd);
    }
  if (pipe_size >= 0 && fcntl (STDOUT_FILENO, F_SETPIPE_SZ, pipe_size) < 0)
    fail ("F_SETPIPE_SZ");
  if (fill >= 0)
    fill_output ((char) fill);
  if (nonblock)
    {
      int flags = fcntl (STDOUT_FILENO, F_GETFL);
      if (flags < 0 || fcntl (STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) < 0)
        fail ("fcntl");
    }

  if (overlay[0])
    {
      char options[3 * 4096];
      snprintf (options, sizeof options, "lowerdir=%s,upperdir=%s,workdir=%s", overlay[0], overlay[1], overlay[2]);
      if (unshare (CLONE_NEWNS) != 0 || mount (NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0
          || mount ("overlay", overlay[0], "overlay", 0, options) != 0)
        fail ("overlay");
    }
  if (uid >= 0 && (setgroups (0, NULL) != 0 || setgid ((gid_t) gid) != 0 || setuid ((uid_t) uid) != 0))
    fail ("--user");

  /* From here on standard error may be gone. */
  sigset_t mask;
  sigemptyset (&mask);
  for (int k = 0; k < n_blocks; k++)
    sigaddset (&mask, blocks[k]);
  sigprocmask (SIG_BLOCK, &mask, NULL);
  for (int k = 0; k < n_ignores; k++)
    signal (ignores[k], SIG_IGN);
  for (int k = 0; k < n_closes; k++)
    close (closes[k]);

  if (from_thread && !pid_file)
    usage ("--from-thread needs --orphan");
  if (pid_file)
    {
      pid_t child;
      if (from_thread)
        {
          struct forked f = {program, -1};
          pthread_t thread;
          if (pthread_create (&thread, NULL, fork_and_end, &f) != 0 || pthread_join (thread, NULL) != 0)
            _exit (127);
          child = f.pid;
        }
      else
        child = fork ();
      if (child < 0)
        fail ("fork");
      if (child > 0)
        {
          char text[32];
          int len = snprintf (text, sizeof text, "%d\n", (int) child);
          char temporary[4096];
          snprintf (temporary, sizeof temporary, "%s.new", pid_file);
          int fd = open (temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0 || write (fd, text, (size_t) len) != len || close (fd) != 0 || rename (temporary, pid_file) != 0)
            _exit (127);
          /* Hold nothing of the child's: its reader is whoever else has the pipe. */
          int null_fd = open ("/dev/null", O_RDWR);
          for (int fd_no = 0; fd_no <= 2; fd_no++)
            dup2 (null_fd, fd_no);
          if (null_fd > 2)
            close (null_fd);
          for (;;)
            pause ();
        }
    }

  execvp (program[0], program);
  fail (program[0]);
  return 127;
}
