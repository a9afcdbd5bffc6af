/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The shared state of the virtual token slots, read by the driver in every
 * process that loads it and written by the control command.
 *
 * The state lives in one directory (VTOKEN_DIR, see default_state_dir) with
 * one small text file per concern, each made of "key value" lines:
 *   slots        "first-id K" and "count N": the slot ids K..K+N-1;
 *   slot-ID      one slot: "present 0|1", "login none|required|protected",
 *                "pin-tries N" (absent: unlimited), "writable 0|1", and
 *                while present "label", "serial", "instance" (a random
 *                64-bit id, new on every insertion), "sequence" (orders the
 *                insertions and removals of all slots), optionally "pin",
 *                "pin-failures K" (wrong PINs since the last right one) and,
 *                for a token that holds objects, "objects G": a number that
 *                changes with every change of objects-INSTANCE;
 *   objects-INSTANCE  the objects of one insertion: "objects N" and
 *                "next-handle H", then for each object I from 0: "handle-I",
 *                "class-I certificate|public-key|private-key|data",
 *                "flags-I" (some of private, sign, decrypt, local, or "-"),
 *                and in hex "label-I", "id-I", "value-I" (the DER
 *                certificate, SubjectPublicKeyInfo or PKCS #8 key, or the
 *                data), "subject-I" (keys), "application-I" and
 *                "object-id-I" (data). Written before the slot file that
 *                names it, removed once no slot file does;
 *   wait         "mode NAME" (one of modes.h's wait modes) and, for the
 *                modes that tell one setting from the next, "nonce": a
 *                random 64-bit id, new on every setting.
 * Writers replace a file whole (write a temporary file, rename it in), so a
 * reader sees either the old or the new contents, never a mixture; they hold
 * an exclusive lock on DIR/lock: the command while it runs, the driver while
 * it changes a token (its PIN, its failed logins, its objects). A missing
 * or malformed layout reads as one empty slot with id 0, a missing or
 * malformed slot file (or objects file it names) as an empty slot, a missing
 * or malformed wait file as the blocking wait. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pkcs11.h>

#include "modes.h"

namespace vtoken {

/* PKCS #11 fixed field sizes. */
constexpr std::size_t kLabelMax = 32;
constexpr std::size_t kSerialMax = 16;
constexpr std::size_t kPinMax = 64;
constexpr unsigned long kSlotsMax = 64;
/* Certificate and key pairs `vtoken insert` puts on one token, the objects
 * a token holds in all, and the size of their texts. */
constexpr std::size_t kPairsMax = 8;
constexpr std::size_t kObjectsMax = 64;
constexpr std::size_t kObjectLabelMax = 128;
/* Object handles stay below this one, the profile object's. */
constexpr unsigned long kHandleMax = 1ul << 24;
/* The most wrong PINs a token can be set to take. */
constexpr unsigned kPinTriesMax = 100;
constexpr std::size_t kStateFileMax = 4096;
constexpr std::size_t kObjectsFileMax = 1 << 20;

struct Layout {
  unsigned long first_id = 0;
  unsigned long count = 1;
};

struct SlotState {
  bool present = false;
  /* Modes of the slot, kept across its tokens. */
  Login login = Login::none;
  unsigned pin_tries = 0; /* wrong PINs that lock a token; 0: unlimited */
  bool writable = false;
  /* The token in it. */
  std::string label;
  std::string serial;
  std::string pin; /* empty: no user PIN set */
  unsigned pin_failures = 0;
  uint64_t instance = 0; /* 0 while empty */
  uint64_t sequence = 0;
  uint64_t objects = 0; /* the version of objects-INSTANCE; 0: no objects file */
};

/* One certificate with its private key, as DER. */
struct ObjectPair {
  std::string label;
  std::string cert;
  std::string key;
};

/* One object of a token. Certificates, public keys and data objects are
 * public unless private_object; private keys are always private. */
struct StoredObject {
  unsigned long handle = 0;
  CK_OBJECT_CLASS object_class = CKO_DATA; /* certificate, public or private key, data */
  std::string label;
  std::string id;
  std::string value;                  /* the DER certificate, SubjectPublicKeyInfo or PKCS #8 key; the data */
  std::string subject;                /* keys: the DER name of their certificate's subject, or empty */
  std::string application, object_id; /* data objects */
  bool private_object = false;
  bool sign = false;    /* private keys: CKA_SIGN; public keys: CKA_VERIFY */
  bool decrypt = false; /* private keys: CKA_DECRYPT; public keys: CKA_ENCRYPT */
  bool local = false;   /* made on the token (CKA_LOCAL) */
};

/* The objects of one insertion. */
struct StoredObjects {
  unsigned long next_handle = 1; /* handles are never used twice */
  std::vector<StoredObject> objects;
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
std::optional<StoredObjects> parse_objects (const std::string &text);

std::string format_layout (const Layout &layout);
std::string format_slot (const SlotState &slot);
std::string format_wait (const WaitState &wait);
std::string format_objects (const StoredObjects &objects);
/* Overwrites the secret parts of objects (the private keys). */
void cleanse_objects (StoredObjects &objects);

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
