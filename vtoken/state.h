/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The shared state of the virtual token slots, read by the driver in every
 * process that loads it and written by the control command.
 *
 * The state lives in one directory (VTOKEN_DIR, see default_state_dir) with
 * one small text file per concern, each made of "key value" lines:
 *   slots        "first-id K" and "count N": the slot ids K..K+N-1;
 *   slot-ID      one slot: "present 0|1", "login none|required|protected",
 *                and while present "label", "serial", "instance" (a random
 *                64-bit id, new on every insertion), "sequence" (orders the
 *                changes of all slots), optionally "pin" and, for a token
 *                that carries keys, "objects N": the number of pairs in
 *                objects-INSTANCE;
 *   objects-INSTANCE  the certificates and keys of one insertion: "pairs N",
 *                then for each pair I from 0: "label-I" (the objects'
 *                CKA_LABEL), "cert-I" (the X.509 certificate, DER in hex)
 *                and "key-I" (its private key, PKCS #8 DER in hex). Written
 *                before the slot file that names it, removed once no slot
 *                file does;
 *   wait         "mode NAME" (one of modes.h's wait modes) and, for the
 *                modes that tell one setting from the next, "nonce": a
 *                random 64-bit id, new on every setting.
 * Writers replace a file whole (write a temporary file, rename it in), so a
 * reader sees either the old or the new contents, never a mixture. A missing
 * or malformed layout reads as one empty slot with id 0, a missing or
 * malformed slot file (or objects file it names) as an empty slot, a missing
 * or malformed wait file as the blocking wait. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modes.h"

namespace vtoken {

/* PKCS #11 fixed field sizes. */
constexpr std::size_t kLabelMax = 32;
constexpr std::size_t kSerialMax = 16;
constexpr std::size_t kPinMax = 64;
constexpr unsigned long kSlotsMax = 64;
/* Certificate and key pairs on one token, and the size of their texts. */
constexpr std::size_t kPairsMax = 8;
constexpr std::size_t kObjectLabelMax = 128;
constexpr std::size_t kStateFileMax = 4096;
constexpr std::size_t kObjectsFileMax = 1 << 20;

struct Layout {
  unsigned long first_id = 0;
  unsigned long count = 1;
};

struct SlotState {
  bool present = false;
  Login login = Login::none;
  std::string label;
  std::string serial;
  std::string pin;       /* empty: no user PIN set */
  uint64_t instance = 0; /* 0 while empty */
  uint64_t sequence = 0;
  std::size_t objects = 0; /* pairs in objects-INSTANCE; 0: no objects file */
};

/* One certificate with its private key, as DER. */
struct ObjectPair {
  std::string label;
  std::string cert;
  std::string key;
};

struct WaitState {
  WaitMode mode = default_wait_mode ();
  uint64_t nonce = 0;
};

/* The directory the state lives in: $VTOKEN_DIR if set and not empty, else
 * $XDG_RUNTIME_DIR/vtoken, else /run/vtoken for root, else /tmp/vtoken-UID. */
std::string default_state_dir ();

/* Empty if dir is a usable state directory: a real directory owned by this
 * user (or root), writable by nobody else. Otherwise why it is not. */
std::string check_state_dir (const std::string &dir);

std::string slot_file_name (unsigned long slot_id);
std::string objects_file_name (uint64_t instance);
/* The instance of an objects file's name, or 0 when it is not one. */
uint64_t objects_file_instance (const char *name);

/* Parsers: nullopt when the text is malformed. */
std::optional<Layout> parse_layout (const std::string &text);
std::optional<SlotState> parse_slot (const std::string &text);
std::optional<WaitState> parse_wait (const std::string &text);
std::optional<std::vector<ObjectPair>> parse_objects (const std::string &text);

std::string format_layout (const Layout &layout);
std::string format_slot (const SlotState &slot);
std::string format_wait (const WaitState &wait);
std::string format_objects (const std::vector<ObjectPair> &pairs);

/* Reads a whole small state file (regular file, no symlink). nullopt when it
 * is missing, unreadable or larger than max_size. */
std::optional<std::string> read_state_file (const std::string &path, std::size_t max_size = kStateFileMax);

/* Writes all of contents to fd, open on path, and closes it. Empty on
 * success, else the reason. */
std::string write_and_close (int fd, const std::string &path, const std::string &contents);

/* Replaces path atomically with contents, mode 0600. Empty on success, else
 * the reason. */
std::string write_state_file (const std::string &path, const std::string &contents);

/* Why a label, serial or PIN is unacceptable, or empty when it is fine. */
std::string check_label (const std::string &label);
std::string check_serial (const std::string &serial);
std::string check_pin (const std::string &pin);
std::string check_object_label (const std::string &label);

/* A random non-zero 64-bit value. */
uint64_t random_id ();

} // namespace vtoken
