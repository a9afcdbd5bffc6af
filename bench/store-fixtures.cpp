/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "store-fixtures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace stw::bench {

namespace {

/* A small file of the kind a system ships: comments, blank lines,
 * commented-out templates and translated keys; exactly 60 lines. */
const char *const realistic_text =
  "# Configuration of the login screen and its security tokens.\n"
  "# Lines starting with '#' are comments; keys are written key=value.\n"
  "# Remove the '#' in front of a key to change its default.\n"
  "\n"
  "[SecurityTokens]\n"
  "# Watch for token insertion and removal.\n"
  "Enabled=true\n"
  "# Driver=/usr/lib/pkcs11/libexample.so\n"
  "Driver=/usr/lib/x86_64-linux-gnu/pkcs11/p11-virtual.so\n"
  "RemovalAction=lock-screen\n"
  "# LoginTokenName=\n"
  "\n"
  "[Greeter]\n"
  "Title=Welcome\n"
  "Title[de]=Willkommen\n"
  "Title[fr]=Bienvenue\n"
  "Title[es]=Bienvenido\n"
  "Title[pt_BR]=Bem-vindo\n"
  "Message=Insert your security token or type your user name.\n"
  "Message[de]=Stecken Sie Ihr Sicherheits-Token ein oder geben Sie Ihren Benutzernamen ein.\n"
  "Message[fr]=Ins\xc3\xa9rez votre jeton de s\xc3\xa9"
  "curit\xc3\xa9 ou saisissez votre nom.\n"
  "Logo=/usr/share/pixmaps/login-logo.png\n"
  "# BackgroundColor=#2e3436\n"
  "ShowUserList=false\n"
  "ShowClock=true\n"
  "ClockFormat=%a %d %b, %H:%M\n"
  "\n"
  "[Daemon]\n"
  "# Automatic login after the given delay, in seconds.\n"
  "TimedLoginEnable=false\n"
  "TimedLogin=\n"
  "TimedLoginDelay=30\n"
  "AutomaticLoginEnable=false\n"
  "# AutomaticLogin=guest\n"
  "User=root\n"
  "Group=root\n"
  "PidFile=/run/login.pid\n"
  "\n"
  "[Security]\n"
  "AllowRoot=false\n"
  "AllowRemoteRoot=false\n"
  "DisallowTCP=true\n"
  "RetryDelay=1\n"
  "# PasswordRequired=false\n"
  "UserAuthDir=/run/user\n"
  "\n"
  "[Session]\n"
  "DefaultSession=default.desktop\n"
  "SessionDesktopDir=/etc/X11/sessions/:/usr/share/xsessions/\n"
  "BaseXsession=/etc/X11/Xsession\n"
  "Path=/usr/local/bin:/usr/bin:/bin\n"
  "# Locale=C\n"
  "Locale=en_US.UTF-8\n"
  "\n"
  "[Debug]\n"
  "# Verbose messages go to the system log.\n"
  "Enable=false\n"
  "Gestures=false\n"
  "\n"
  "# End of file.\n";

/* Deterministic text generator, so every run writes identical files. */
class Lcg {
public:
  explicit Lcg (unsigned seed) : state_ (seed) {}
  unsigned next ()
  {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 16) & 0x7fff;
  }

private:
  unsigned state_;
};

void write_text (const std::string &path, const std::string &text)
{
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out << text;
  // One test covers a failed open too: the stream is then already in a failed state and the
  // insertion writes nothing.
  if (!out)
    throw std::runtime_error ("cannot write " + path);
}

/* Fills the key lists by a simple scan, the way all three readers agree on
 * for these files: "[name]" opens a section, "key=value" is a key. */
void describe (StoreFixture &fixture, const std::string &text)
{
  // Stays empty until the first header, so a key above any header would get a full name starting
  // with "/".
  std::string section;
  size_t pos = 0;
  while (pos < text.size ()) {
    size_t end = text.find ('\n', pos);
    // A last line without a newline ends at the text's end; pos then lands one past the size,
    // which stops the loop.
    if (end == std::string::npos)
      end = text.size ();
    std::string line = text.substr (pos, end - pos);
    pos = end + 1;
    // The test for an empty line has to come first, as the later ones look at line[0].
    if (line.empty () || line[0] == '#')
      continue;
    if (line[0] == '[') {
      // For "[Greeter]" the bracket is found at 8, so 7 characters are taken from index 1.
      section = line.substr (1, line.find (']') - 1);
      fixture.sections.push_back (section);
      continue;
    }
    // The first '=' splits the line, so a value may hold more of them, and "TimedLogin=" still
    // counts as a key. Brackets stay in the name: "Title[de]=Willkommen" under Greeter gives
    // "Greeter/Title[de]".
    size_t eq = line.find ('=');
    if (eq == std::string::npos)
      continue;
    std::string key = line.substr (0, eq);
    fixture.keys.push_back ({section, key, section + "/" + key});
  }
}

std::string large_text ()
{
  /* 50 sections of 100 lines each: header, comment, 97 keys, blank. */
  std::string text;
  // Must hold the longest single snprintf result, header and comment together included; a longer
  // one would be cut and lose its newline.
  char buf[160];
  for (int s = 0; s < 50; s++) {
    std::snprintf (buf, sizeof buf, "[Section%02d]\n# settings of group %d\n", s, s);
    text += buf;
    for (int k = 0; k < 97; k++) {
      // The number in a name is k itself, so names are unique within a section (Key00, Count01,
      // Flag02, Path03, Key04) but recur in every section.
      switch (k % 4) {
      case 0: std::snprintf (buf, sizeof buf, "Key%02d=value of key %d in section %d\n", k, k, s); break;
      case 1: std::snprintf (buf, sizeof buf, "Count%02d=%d\n", k, s * 1000 + k); break;
      // Mixes both values: in section 0, Flag02 is true (2 % 3 is 2) and Flag06 is false (6 % 3 is
      // 0).
      case 2: std::snprintf (buf, sizeof buf, "Flag%02d=%s\n", k, (k + s) % 3 ? "true" : "false"); break;
      default: std::snprintf (buf, sizeof buf, "Path%02d=/usr/share/example/%02d/%02d/data.file\n", k, s, k); break;
      }
      text += buf;
    }
    text += "\n";
  }
  return text;
}

std::string escaped_text ()
{
  /* 10 sections of 20 keys whose values are about 1600 bytes of words with
   * the escapes both readers understand (\t \n \r \\), each line well
   * below the 2047-byte line limit of the store. */
  static const char *const words[] = {"token", "slot",  "reader",  "insert",  "remove", "driver", "module", "session",
                                      "login", "value", "section", "comment", "escape", "line",   "config", "watcher"};
  static const char *const escapes[] = {"\\t", "\\n", "\\r", "\\\\"};
  Lcg rng (42);
  std::string text = "# Values with many escape sequences.\n\n";
  char buf[64];
  for (int s = 0; s < 10; s++) {
    std::snprintf (buf, sizeof buf, "[Escaped%02d]\n", s);
    text += buf;
    for (int k = 0; k < 20; k++) {
      std::snprintf (buf, sizeof buf, "Long%02d=", k);
      std::string line = buf;
      while (line.size () < 1600) {
        line += words[rng.next () % 16];
        line += (rng.next () % 8 == 0) ? escapes[rng.next () % 4] : " ";
      }
      text += line + "\n";
    }
    text += "\n";
  }
  return text;
}

} // namespace

std::vector<StoreFixture> write_store_fixtures (const std::string &dir)
{
  const std::pair<const char *, std::string> sources[] = {
    {"realistic60", realistic_text},
    {"large5000", large_text ()},
    {"escaped", escaped_text ()},
  };
  std::vector<StoreFixture> fixtures;
  for (const auto &[name, text] : sources) {
    /* The store reads no more than 5001 lines of a file: every fixture
     * stays below that, so that each one is read whole. */
    if (std::count (text.begin (), text.end (), '\n') >= 5001)
      throw std::runtime_error (std::string (name) + " reaches the store's line limit");
    StoreFixture fixture;
    fixture.name = name;
    fixture.path = dir + "/" + name + ".conf";
    write_text (fixture.path, text);
    describe (fixture, text);
    fixtures.push_back (std::move (fixture));
  }
  return fixtures;
}

} // namespace stw::bench
