/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reader for the files written by the syslog capture library. */
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace stw::test {

struct SyslogRecord {
  int priority = -1;
  std::string message;
  long tid = -1; /* the thread that logged it */
};

/* Parses one line "TID <PRIORITY>MESSAGE" with "\\" and "\n" escapes
 * undone. A line without a thread id and a priority gives priority -1 and
 * the raw line after any thread id, so that a damaged file or datagram
 * shows up in a comparison. */
inline SyslogRecord
parse_syslog_record (const std::string &line)
{
  SyslogRecord record;
  size_t start = 0;
  const size_t space = line.find (' ');
  if (space != std::string::npos && space > 0 && line.find_first_not_of ("0123456789") == space)
    {
      record.tid = std::strtol (line.c_str (), nullptr, 10);
      start = space + 1;
    }
  const size_t close = line.find ('>', start);
  if (record.tid < 0 || start >= line.size () || line[start] != '<' || close == std::string::npos || close == start + 1
      || line.find_first_not_of ("0123456789", start + 1) != close)
    {
      record.message = line.substr (start);
      return record;
    }
  record.priority = static_cast<int> (std::strtol (line.c_str () + start + 1, nullptr, 10));
  for (size_t i = close + 1; i < line.size (); i++)
    {
      if (line[i] == '\\' && i + 1 < line.size ())
        {
          char next = line[++i];
          record.message += next == 'n' ? '\n' : next;
        }
      else
        record.message += line[i];
    }
  return record;
}

/* Every complete record in the file, in the order written; a missing file
 * gives none. A last line without its newline is still being written and is
 * left out. */
inline std::vector<SyslogRecord>
read_syslog_records (const std::string &path)
{
  std::vector<SyslogRecord> records;
  std::ifstream in (path, std::ios::binary);
  std::string line;
  while (std::getline (in, line))
    {
      if (in.eof ())
        break;
      records.push_back (parse_syslog_record (line));
    }
  return records;
}

} // namespace stw::test
