/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "state.h"

#include "common/fd-write.h"
#include "common/replace-file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtoken {

namespace {

using Fields = std::map<std::string, std::string>;

/* "key value" lines; the value runs to the end of the line and may hold
 * spaces. A line without a space, or a repeated key, makes the text malformed. */
std::optional<Fields>
parse_fields (const std::string &text)
{
  // Each line is split at its first space, so "label My Token" gives the key "label" and the value
  // "My Token". A value may be empty as long as the space is there, and an empty text gives no
  // fields, which is not an error here.
  Fields fields;
  std::size_t pos = 0;
  while (pos < text.size ())
    {
      std::size_t end = text.find ('\n', pos);
      if (end == std::string::npos)
        return std::nullopt; /* every line ends with a newline */
      std::string line = text.substr (pos, end - pos);
      pos = end + 1;
      std::size_t space = line.find (' ');
      if (space == std::string::npos || space == 0)
        return std::nullopt;
      // emplace does not overwrite, so a repeated key shows up as a failed insertion.
      if (!fields.emplace (line.substr (0, space), line.substr (space + 1)).second)
        return std::nullopt;
    }
  return fields;
}

std::optional<uint64_t>
parse_number (const std::string &text, int base = 10)
{
  // strtoull would skip leading blanks and take a sign, turning "-1" into the largest number;
  // demanding a digit first rules both out. Twenty characters are enough for any 64-bit number in
  // decimal.
  if (text.empty () || text.size () > 20 || !std::isxdigit (static_cast<unsigned char> (text[0])))
    return std::nullopt;
  // strtoull reports overflow through errno alone and does not reset it on success, so it has to
  // be cleared first.
  errno = 0;
  char *end = nullptr;
  // A letter at the start passes the test above even in base 10, but then nothing is converted,
  // end stays on that letter and the text is refused.
  unsigned long long value = std::strtoull (text.c_str (), &end, base);
  if (errno != 0 || *end != '\0')
    return std::nullopt;
  return value;
}

// The pointer leads into the map and is good only while fields lives; null means the key is
// missing.
const std::string *
field (const Fields &fields, const char *key)
{
  auto it = fields.find (key);
  return it == fields.end () ? nullptr : &it->second;
}

std::string
hex (uint64_t value)
{
  char buf[17];
  // Sixteen digits with leading zeros, plus the terminator. The fixed width is what
  // objects_file_instance relies on to recognise a file name.
  snprintf (buf, sizeof buf, "%016llx", static_cast<unsigned long long> (value));
  return buf;
}

std::string
to_hex (const std::string &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve (bytes.size () * 2);
  for (unsigned char c : bytes)
    {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  return out;
}

int
hex_digit (char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

/* Lower-case hex only, so that every value has one spelling. */
std::optional<std::string>
from_hex (const std::string &text, bool may_be_empty = false)
{
  // Two digits make a byte, so "0aff" becomes the bytes 0x0a and 0xff, and an odd length cannot be
  // right. Empty text is refused unless the caller allows it.
  if ((text.empty () && !may_be_empty) || text.size () % 2)
    return std::nullopt;
  std::string out (text.size () / 2, '\0');
  for (std::size_t i = 0; i < out.size (); i++)
    {
      int hi = hex_digit (text[2 * i]), lo = hex_digit (text[2 * i + 1]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out[i] = static_cast<char> (hi << 4 | lo);
    }
  return out;
}

bool
has_control_chars (const std::string &s)
{
  // Read as unsigned, bytes from 0x80 up, as in UTF-8 text, are not taken for control characters;
  // as signed values they would fall below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

} // namespace

// The environment decides first, then the user's runtime directory if its path is absolute, then
// the user ID. The fallback in /tmp carries the ID, as in /tmp/vtoken-1000, so that users do not
// meet in one directory.
std::string
default_state_dir ()
{
  const char *env = getenv ("VTOKEN_DIR");
  if (env && *env)
    return env;
  const char *runtime = getenv ("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/')
    return std::string (runtime) + "/vtoken";
  if (geteuid () == 0)
    return "/run/vtoken";
  return "/tmp/vtoken-" + std::to_string (geteuid ());
}

// Returns the reason the directory is refused, or "" when it may be used. A missing directory is
// refused too, with the text of the system error.
std::string
check_state_dir (const std::string &dir)
{
  struct stat st;
  // lstat does not follow a symbolic link in the last component, so a link counts as "not a
  // directory" wherever it leads.
  if (lstat (dir.c_str (), &st) != 0)
    return std::strerror (errno);
  if (!S_ISDIR (st.st_mode))
    return "not a directory";
  /* The default may sit in /tmp: never trust a directory someone else made. */
  if (st.st_uid != geteuid () && st.st_uid != 0)
    return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return "writable by other users";
  return "";
}

std::string
slot_file_name (unsigned long slot_id)
{
  return "slot-" + std::to_string (slot_id);
}

std::string
objects_file_name (uint64_t instance)
{
  return "objects-" + hex (instance);
}

// The reverse of objects_file_name. Zero means that the name is not one of an objects file, which
// works because parse_slot accepts no instance of 0.
uint64_t
objects_file_instance (const char *name)
{
  // The length is looked at only after the prefix has matched; otherwise name + 8 could lie beyond
  // the end of a short name.
  if (std::strncmp (name, "objects-", 8) != 0 || std::strlen (name + 8) != 16)
    return 0; /* also skips the writers' temporary files */
  for (const char *p = name + 8; *p; p++)
    if (hex_digit (*p) < 0)
      return 0;
  return std::strtoull (name + 8, nullptr, 16);
}

std::optional<Layout>
parse_layout (const std::string &text)
{
  auto fields = parse_fields (text);
  if (!fields)
    return std::nullopt;
  const std::string *first = field (*fields, "first-id");
  const std::string *count = field (*fields, "count");
  if (!first || !count)
    return std::nullopt;
  auto f = parse_number (*first);
  auto c = parse_number (*count);
  // The last test makes sure that first-id plus count stays within 64 bits, so the sum below
  // cannot wrap.
  if (!f || !c || *c < 1 || *c > kSlotsMax || *f > static_cast<uint64_t> (-1) - *c)
    return std::nullopt;
  // The last slot ID must fit an unsigned long, which has only 32 bits on some platforms. With
  // first-id 4 and count 3 the last ID is 6.
  if (*f + *c - 1 > static_cast<unsigned long> (-1))
    return std::nullopt;
  return Layout{static_cast<unsigned long> (*f), static_cast<unsigned long> (*c)};
}

// Optional fields that are missing leave the defaults of SlotState, while one that is there but
// malformed makes the whole text unusable. Unknown keys are ignored, unlike in parse_objects.
std::optional<SlotState>
parse_slot (const std::string &text)
{
  auto fields = parse_fields (text);
  if (!fields)
    return std::nullopt;
  SlotState slot;
  const std::string *present = field (*fields, "present");
  if (!present || (*present != "0" && *present != "1"))
    return std::nullopt;
  slot.present = *present == "1";
  if (const std::string *login = field (*fields, "login"))
    {
      auto l = login_from_name (*login);
      if (!l)
        return std::nullopt;
      slot.login = *l;
    }
  if (const std::string *sequence = field (*fields, "sequence"))
    {
      auto seq = parse_number (*sequence);
      if (!seq)
        return std::nullopt;
      slot.sequence = *seq;
    }
  if (const std::string *tries = field (*fields, "pin-tries"))
    {
      auto n = parse_number (*tries);
      if (!n || *n < 1 || *n > kPinTriesMax)
        return std::nullopt;
      slot.pin_tries = static_cast<unsigned> (*n);
    }
  if (const std::string *writable = field (*fields, "writable"))
    {
      if (*writable != "0" && *writable != "1")
        return std::nullopt;
      slot.writable = *writable == "1";
    }
  // The fields above belong to the slot and are read with or without a token. Those below describe
  // the token, so in an empty slot they are neither required nor looked at.
  if (!slot.present)
    return slot;

  const std::string *label = field (*fields, "label");
  const std::string *serial = field (*fields, "serial");
  const std::string *instance = field (*fields, "instance");
  if (!label || !serial || !instance)
    return std::nullopt;
  // The checkers return a reason, so a text that is not empty means failure.
  if (!check_label (*label).empty () || !check_serial (*serial).empty ())
    return std::nullopt;
  auto inst = parse_number (*instance, 16);
  if (!inst || *inst == 0)
    return std::nullopt;
  slot.label = *label;
  slot.serial = *serial;
  slot.instance = *inst;
  if (const std::string *pin = field (*fields, "pin"))
    {
      if (!check_pin (*pin).empty ())
        return std::nullopt;
      slot.pin = *pin;
    }
  if (const std::string *failures = field (*fields, "pin-failures"))
    {
      auto n = parse_number (*failures);
      if (!n || *n > kPinTriesMax)
        return std::nullopt;
      slot.pin_failures = static_cast<unsigned> (*n);
    }
  if (const std::string *objects = field (*fields, "objects"))
    {
      auto n = parse_number (*objects);
      // format_slot leaves the field out when it is zero, so a written 0 is malformed.
      if (!n || *n < 1)
        return std::nullopt;
      slot.objects = *n;
    }
  return slot;
}

// A missing nonce is read as 0, whatever the mode.
std::optional<WaitState>
parse_wait (const std::string &text)
{
  auto fields = parse_fields (text);
  if (!fields)
    return std::nullopt;
  const std::string *mode = field (*fields, "mode");
  if (!mode)
    return std::nullopt;
  auto m = wait_mode_from_name (*mode);
  if (!m)
    return std::nullopt;
  WaitState wait{*m, 0};
  if (const std::string *nonce = field (*fields, "nonce"))
    {
      auto n = parse_number (*nonce, 16);
      if (!n)
        return std::nullopt;
      wait.nonce = *n;
    }
  return wait;
}

namespace {

struct ClassName {
  CK_OBJECT_CLASS object_class;
  const char *name;
};

// parse_objects and format_objects both use this table. The names are part of the file format, so
// changing one makes existing files unreadable.
const ClassName kClassNames[] = {{CKO_CERTIFICATE, "certificate"},
                                 {CKO_PUBLIC_KEY, "public-key"},
                                 {CKO_PRIVATE_KEY, "private-key"},
                                 {CKO_DATA, "data"}};

/* The words of flags-I, each for one boolean of an object. */
struct FlagName {
  bool StoredObject::*flag;
  const char *name;
};

// The pointers to members let parse_flags and format_flags share one table. Its order is the order
// in which flags are written; reading accepts them in any order.
const FlagName kFlagNames[] = {{&StoredObject::private_object, "private"},
                               {&StoredObject::sign, "sign"},
                               {&StoredObject::decrypt, "decrypt"},
                               {&StoredObject::local, "local"}};

// Expects an object whose flags are all still false. "-" stands for no flags, and an empty text is
// refused.
bool
parse_flags (const std::string &text, StoredObject &object)
{
  if (text == "-")
    return true;
  std::size_t pos = 0;
  // With <= a comma at the end leads to one more, empty word, which is unknown: "sign," is
  // refused, while "sign" ends the loop with pos at 5.
  while (pos <= text.size ())
    {
      std::size_t end = std::min (text.find (',', pos), text.size ());
      std::string word = text.substr (pos, end - pos);
      bool known = false;
      // A flag that is already set does not count as known, so "sign,sign" fails at its second
      // word.
      for (const auto &f : kFlagNames)
        if (word == f.name && !(object.*f.flag))
          known = object.*f.flag = true;
      if (!known)
        return false;
      pos = end + 1;
    }
  return true;
}

std::string
format_flags (const StoredObject &object)
{
  std::string out;
  for (const auto &f : kFlagNames)
    if (object.*f.flag)
      out += (out.empty () ? "" : ",") + std::string (f.name);
  return out.empty () ? "-" : out;
}

} // namespace

// Strict in both directions: every field an object needs must be there, and any other key makes
// the text malformed. An object's fields carry its index, as in "handle-0", counted from 0 without
// gaps.
std::optional<StoredObjects>
parse_objects (const std::string &text)
{
  auto fields = parse_fields (text);
  if (!fields)
    return std::nullopt;
  const std::string *count = field (*fields, "objects");
  const std::string *next = field (*fields, "next-handle");
  auto n = count ? parse_number (*count) : std::nullopt;
  auto next_handle = next ? parse_number (*next) : std::nullopt;
  // next-handle may be kHandleMax itself. As object handles must be lower, kHandleMax stays free
  // for the profile object.
  if (!n || *n > kObjectsMax || !next_handle || *next_handle < 1 || *next_handle > kHandleMax)
    return std::nullopt;
  StoredObjects stored;
  stored.next_handle = static_cast<unsigned long> (*next_handle);
  // Counts the keys that must be present, beginning with "objects" and "next-handle".
  std::size_t expected = 2;
  for (std::size_t i = 0; i < *n; i++)
    {
      std::string index = std::to_string (i);
      auto get = [&] (const char *key) { return field (*fields, (key + index).c_str ()); };
      StoredObject o;
      const std::string *handle = get ("handle-"), *object_class = get ("class-"), *flags = get ("flags-");
      auto h = handle ? parse_number (*handle) : std::nullopt;
      if (!h || *h < 1 || *h >= stored.next_handle || !object_class || !flags || !parse_flags (*flags, o))
        return std::nullopt;
      o.handle = static_cast<unsigned long> (*h);
      const ClassName *known = nullptr;
      for (const auto &c : kClassNames)
        if (*object_class == c.name)
          known = &c;
      if (!known)
        return std::nullopt;
      o.object_class = known->object_class;
      /* The hex fields of the class; all of them, and no others. */
      std::vector<std::pair<const char *, std::string *>> hex_fields{
          {"label-", &o.label}, {"id-", &o.id}, {"value-", &o.value}};
      if (o.object_class == CKO_PUBLIC_KEY || o.object_class == CKO_PRIVATE_KEY)
        hex_fields.push_back ({"subject-", &o.subject});
      if (o.object_class == CKO_DATA)
        hex_fields.insert (hex_fields.end (), {{"application-", &o.application}, {"object-id-", &o.object_id}});
      for (const auto &[key, out] : hex_fields)
        {
          const std::string *hex_text = get (key);
          // Comparing out with the address of o.value picks out the value, which may be empty only
          // in a data object; labels, IDs and the other hex fields may be empty in any class.
          auto bytes = hex_text ? from_hex (*hex_text, out != &o.value || o.object_class == CKO_DATA) : std::nullopt;
          if (!bytes)
            return std::nullopt;
          *out = std::move (*bytes);
        }
      if (o.label.size () > kObjectLabelMax)
        return std::nullopt;
      // Handles need not be in order here, but each must be unique, since an object is looked up
      // by its handle.
      for (const StoredObject &other : stored.objects)
        if (other.handle == o.handle)
          return std::nullopt;
      // Three for handle, class and flags, plus the hex fields: 6 for a certificate, 7 for a key,
      // 8 for a data object.
      expected += 3 + hex_fields.size ();
      stored.objects.push_back (std::move (o));
    }
  // All expected keys were found and no key can occur twice, so an equal count proves that there
  // are no others. A certificate and a private key make 2 + 6 + 7 = 15 fields.
  if (fields->size () != expected)
    return std::nullopt;
  return stored;
}

std::string
format_layout (const Layout &layout)
{
  return "first-id " + std::to_string (layout.first_id) + "\ncount " + std::to_string (layout.count) + "\n";
}

// Zero, false and empty optional values are left out, and parse_slot falls back to its defaults
// for them. Label, serial and PIN are written as they stand, so they must have passed their
// checks: a newline in one would start another field.
std::string
format_slot (const SlotState &slot)
{
  std::string out = std::string ("present ") + (slot.present ? "1" : "0") + "\nlogin " + login_name (slot.login) +
                    "\nsequence " + std::to_string (slot.sequence) + "\n";
  if (slot.pin_tries)
    out += "pin-tries " + std::to_string (slot.pin_tries) + "\n";
  if (slot.writable)
    out += "writable 1\n";
  if (!slot.present)
    return out;
  out += "label " + slot.label + "\nserial " + slot.serial + "\ninstance " + hex (slot.instance) + "\n";
  if (!slot.pin.empty ())
    out += "pin " + slot.pin + "\n";
  if (slot.pin_failures)
    out += "pin-failures " + std::to_string (slot.pin_failures) + "\n";
  if (slot.objects)
    out += "objects " + std::to_string (slot.objects) + "\n";
  return out;
}

std::string
format_wait (const WaitState &wait)
{
  std::string out = std::string ("mode ") + wait_mode_name (wait.mode) + "\n";
  // parse_wait reads the missing nonce of the other modes as 0.
  if (wait_mode_has_nonce (wait.mode))
    out += "nonce " + hex (wait.nonce) + "\n";
  return out;
}

// Texts and values are written in hex because they may hold any byte, and a newline would
// otherwise break the line format.
std::string
format_objects (const StoredObjects &stored)
{
  std::string out = "objects " + std::to_string (stored.objects.size ()) + "\nnext-handle " +
                    std::to_string (stored.next_handle) + "\n";
  for (std::size_t i = 0; i < stored.objects.size (); i++)
    {
      const StoredObject &o = stored.objects[i];
      std::string index = std::to_string (i);
      const char *class_name = "data";
      for (const auto &c : kClassNames)
        if (c.object_class == o.object_class)
          class_name = c.name;
      out += "handle-" + index + " " + std::to_string (o.handle) + "\n";
      out += "class-" + index + " " + class_name + "\n";
      out += "flags-" + index + " " + format_flags (o) + "\n";
      out += "label-" + index + " " + to_hex (o.label) + "\n";
      out += "id-" + index + " " + to_hex (o.id) + "\n";
      out += "value-" + index + " " + to_hex (o.value) + "\n";
      // The extra fields of each class must match the hex fields that parse_objects expects, or
      // its count of keys rejects the file.
      if (o.object_class == CKO_PUBLIC_KEY || o.object_class == CKO_PRIVATE_KEY)
        out += "subject-" + index + " " + to_hex (o.subject) + "\n";
      if (o.object_class == CKO_DATA)
        out += "application-" + index + " " + to_hex (o.application) + "\nobject-id-" + index + " " +
               to_hex (o.object_id) + "\n";
    }
  return out;
}

// Overwrites the values of private keys in place. The strings keep their length and the objects
// stay in the list, but the keys can no longer be used.
void
cleanse_objects (StoredObjects &stored)
{
  for (StoredObject &o : stored.objects)
    if (o.object_class == CKO_PRIVATE_KEY)
      OPENSSL_cleanse (o.value.data (), o.value.size ());
}

// Gives the whole content or nothing: a missing file, a symbolic link, something other than a
// regular file, a read error and too large a size all give no result. An empty file gives an empty
// string.
std::optional<std::string>
read_state_file (const std::string &path, std::size_t max_size)
{
  /* O_NONBLOCK: a FIFO put in a file's place must not hang the reader. */
  int fd = open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  struct stat st;
  std::optional<std::string> result;
  // The type and size come from the open descriptor, not the path, so they describe the very file
  // that is read even if another takes its name.
  if (fstat (fd, &st) == 0 && S_ISREG (st.st_mode) && static_cast<uint64_t> (st.st_size) <= max_size)
    {
      std::string text;
      char buf[16384];
      for (;;)
        {
          ssize_t n = read (fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0)
            break;
          if (n == 0)
            {
              // The result is set only at the end of the file, so leaving the loop in any other
              // way returns nothing rather than a part.
              result = std::move (text);
              break;
            }
          text.append (buf, static_cast<std::size_t> (n));
          // The file may have grown since fstat, so the limit is applied again to what was really
          // read.
          if (text.size () > max_size)
            break;
        }
    }
  close (fd);
  return result;
}

// path serves the error message only; the data goes to fd. Like the other writers and checks here,
// it returns "" on success.
std::string
write_and_close (int fd, const std::string &path, const std::string &contents)
{
  if (!stw::close_after (fd, stw::write_all (fd, contents.data (), contents.size ())))
    return "cannot write " + path + ": " + std::strerror (errno);
  return "";
}

// Fills a new file beside path and then renames it over the old one, so a reader finds either the
// old content or the new, not a mixture. Mode 0600 keeps other users from reading it, which
// matters because a slot file holds the PIN as plain text.
std::string
write_state_file (const std::string &path, const std::string &contents)
{
  stw::ReplacementFile file (AT_FDCWD, path, 0600);
  if (!file.made ())
    return "cannot create a file next to " + path + ": " + std::strerror (errno);
  if (!file.fill (contents, false))
    return "cannot write " + file.temp_path () + ": " + std::strerror (errno);
  if (!file.rename_over ())
    return "cannot replace " + path + ": " + std::strerror (errno);
  return "";
}

namespace {

/* Why text cannot be what its name says, or "". Fields that PKCS #11 pads
 * with blanks cannot keep trailing ones, and all blanks is empty there. */
std::string
check_text (const std::string &text, const std::string &what, size_t max, bool blank_padded)
{
  // For padded fields this catches both an empty text and one of blanks alone, so the call of back
  // () below has a last character to look at.
  if (blank_padded ? text.find_first_not_of (' ') == std::string::npos : text.empty ())
    return "the " + what + " is empty";
  if (blank_padded && text.back () == ' ')
    return "the " + what + " ends with a blank, which a PKCS #11 " + what + " cannot keep";
  // The limit is in bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
  if (text.size () > max)
    return "the " + what + " is longer than " + std::to_string (max) + " bytes";
  if (has_control_chars (text))
    return "the " + what + " holds control characters";
  return "";
}

} // namespace

std::string
check_label (const std::string &label)
{
  return check_text (label, "label", kLabelMax, true);
}

std::string
check_serial (const std::string &serial)
{
  return check_text (serial, "serial", kSerialMax, true);
}

// A PIN is not padded, so blanks at its end, or even a PIN of blanks alone, are kept and count as
// part of it.
std::string
check_pin (const std::string &pin)
{
  return check_text (pin, "PIN", kPinMax, false);
}

std::string
check_object_label (const std::string &label)
{
  return check_text (label, "object label", kObjectLabelMax, false);
}

uint64_t
random_id ()
{
  uint64_t value = 0;
  // A failure returns -1, which differs from the size just as a short read does, so both lead to
  // the fallback.
  if (getrandom (&value, sizeof value, 0) != sizeof value)
    {
      /* Only uniqueness matters here, not secrecy. */
      struct timespec ts;
      clock_gettime (CLOCK_REALTIME, &ts);
      static uint64_t counter;
      // The process ID tells apart processes that ask at the same moment, and the counter tells
      // apart calls within one process that see the same clock value.
      value = (static_cast<uint64_t> (ts.tv_sec) << 32) ^ static_cast<uint64_t> (ts.tv_nsec) ^
              (static_cast<uint64_t> (getpid ()) << 40) ^ ++counter;
    }
  // Zero is not a usable ID, as parse_slot refuses it for an instance and objects_file_instance
  // returns it for "none".
  return value ? value : 1;
}

} // namespace vtoken
