/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reader for the files written by the syslog capture library. */
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace stw::test {

struct SyslogRecord {
  int priority = -1;
  std::string message;

  bool operator== (const SyslogRecord &) const = default;
};

/* Parses one line "<PRIORITY>MESSAGE" with "\\" and "\n" escapes undone.
 * A line that does not start with a priority gives priority -1 and the raw
 * line, so that a damaged file shows up in a comparison. */
inline SyslogRecord
parse_syslog_record (const std::string &line)
{
  SyslogRecord record;
  size_t close = line.find ('>');
  if (line.empty () || line[0] != '<' || close == std::string::npos || close == 1)
    {
      record.message = line;
      return record;
    }
  try
    {
      record.priority = std::stoi (line.substr (1, close - 1));
    }
  catch (...)
    {
      record.priority = -1;
      record.message = line;
      return record;
    }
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
