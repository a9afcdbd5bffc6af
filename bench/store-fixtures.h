/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration files the store benchmark reads, generated at start so that
 * every run measures the same bytes without shipping large fixtures. */
#pragma once

#include <string>
#include <vector>

namespace stw::bench {

struct StoreKey {
  std::string section;
  std::string key;
  std::string full; /* "section/key", the store's key syntax */
};

struct StoreFixture {
  std::string name;           /* short label used in benchmark names */
  std::string path;           /* the generated file */
  std::vector<StoreKey> keys; /* every key of the file, in file order */
  std::vector<std::string> sections;
};

/* Writes the fixtures into dir (which must exist) and describes them. */
std::vector<StoreFixture> write_store_fixtures (const std::string &dir);

} // namespace stw::bench
