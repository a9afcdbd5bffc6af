/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A library that stands for another user's code: loading it runs its
 * constructor, which leaves the file STW_PAYLOAD_MARK behind, so a test
 * sees that it ran. It is no PKCS #11 driver. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__ ((constructor)) static void
leave_mark (void)
{
  const char *mark = getenv ("STW_PAYLOAD_MARK");
  if (mark)
    close (open (mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}
