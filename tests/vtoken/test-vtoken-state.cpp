/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The state file format: what the command writes, the driver reads back
 * unchanged, and the limits of the PKCS #11 fields. */
#include <gtest/gtest.h>

#include <tuple>

#include "state.h"

namespace {

// Formats slot, wait-mode, layout and object state as text, parses it back and compares the
// fields, then tries texts on both sides of the PKCS #11 field limits. The parse functions give a
// result that tests false on malformed text, so it is asserted before it is read through. The
// check functions return an empty string for text they accept and something else for text they
// refuse. Slots and objects are also formatted a second time, which must give the same text.
TEST (VtokenState, SlotsReadBackAsWritten)
{
  vtoken::SlotState present;
  present.present = true;
  present.login = vtoken::Login::protected_path;
  // The leading blank, the = and the # would be lost or cut by a parser that trims values, splits
  // at the wrong = or takes # for a comment.
  present.label = " spaced = # label";
  present.serial = "SN 1";
  present.pin = "p in=#";
  present.instance = 0xfedcba9876543210ull;
  // The largest 64-bit value; like the instance above, whose top bit is set, it does not fit a
  // signed 64-bit integer.
  present.sequence = 18446744073709551615ull;
  vtoken::SlotState empty;
  empty.login = vtoken::Login::required;
  empty.sequence = 7;

  for (const auto &slot : {present, empty})
    {
      std::string text = vtoken::format_slot (slot);
      auto back = vtoken::parse_slot (text);
      ASSERT_TRUE (back) << text;
      EXPECT_EQ (back->present, slot.present);
      EXPECT_EQ (back->login, slot.login);
      EXPECT_EQ (back->label, slot.label);
      EXPECT_EQ (back->serial, slot.serial);
      EXPECT_EQ (back->pin, slot.pin);
      EXPECT_EQ (back->instance, slot.instance);
      EXPECT_EQ (back->sequence, slot.sequence);
      EXPECT_EQ (vtoken::format_slot (*back), text);
    }

  /* Every wait mode, with the nonce of those that carry one. */
  for (const auto &mode : vtoken::wait_modes ())
    {
      vtoken::WaitState set{&mode, vtoken::wait_mode_has_nonce (&mode) ? 0x1234u : 0u};
      auto wait = vtoken::parse_wait (vtoken::format_wait (set));
      ASSERT_TRUE (wait) << mode.name;
      // Compared by address: the parser has to point into the table wait_modes () gives, not to an
      // equal entry elsewhere.
      EXPECT_EQ (wait->mode, &mode);
      EXPECT_EQ (wait->nonce, set.nonce) << mode.name;
    }
  auto layout = vtoken::parse_layout (vtoken::format_layout ({5, 64}));
  ASSERT_TRUE (layout);
  EXPECT_EQ (layout->first_id, 5u);
  EXPECT_EQ (layout->count, 64u);
}

/* The objects of a token: every class and flag reads back as written,
 * values holding any byte; a handle not below the next one is malformed. */
TEST (VtokenState, ObjectsReadBackAsWritten)
{
  vtoken::StoredObjects stored;
  stored.next_handle = 40;
  // The length is given because the bytes hold a zero: 3 + 1 + 1 + 1 + 5 = 11. Without it the
  // string would end after "any".
  const std::string bytes ("any\0\n\xff byte", 11);
  std::vector<vtoken::StoredObject> objects (4);
  CK_OBJECT_CLASS classes[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_DATA};
  for (std::size_t i = 0; i < objects.size (); i++)
    {
      auto &o = objects[i];
      o.handle = 3 + 10 * i;
      o.object_class = classes[i];
      o.label = i ? bytes : "";
      o.id = std::string (i, '\x01');
      o.value = o.object_class == CKO_DATA ? "" : bytes;
      o.subject = o.object_class == CKO_PUBLIC_KEY ? bytes : "";
      o.application = o.object_class == CKO_DATA ? "app" : "";
      o.object_id = o.object_class == CKO_DATA ? bytes : "";
      // Over the four objects the flags read 0101, 0111, 0010 and 0100, all different, so a flag
      // read back into another's place shows.
      o.private_object = i % 2;
      o.sign = i >= 1;
      o.decrypt = i == 2;
      o.local = i == 1;
    }
  stored.objects = objects;
  std::string text = vtoken::format_objects (stored);
  auto back = vtoken::parse_objects (text);
  ASSERT_TRUE (back) << text;
  EXPECT_EQ (back->next_handle, 40u);
  ASSERT_EQ (back->objects.size (), objects.size ());
  for (std::size_t i = 0; i < objects.size (); i++)
    {
      const auto &a = objects[i], &b = back->objects[i];
      EXPECT_EQ (std::tie (a.handle, a.object_class, a.label, a.id, a.value, a.subject, a.application, a.object_id,
                           a.private_object, a.sign, a.decrypt, a.local),
                 std::tie (b.handle, b.object_class, b.label, b.id, b.value, b.subject, b.application, b.object_id,
                           b.private_object, b.sign, b.decrypt, b.local))
          << i;
    }
  EXPECT_EQ (vtoken::format_objects (*back), text);

  // The handles are 3, 13, 23 and 33, so with 33 as the next one a handle in use would be given
  // out again.
  stored.next_handle = 33;
  EXPECT_FALSE (vtoken::parse_objects (vtoken::format_objects (stored)));
  EXPECT_TRUE (vtoken::parse_objects ("objects 0\nnext-handle 1\n"));
}

TEST (VtokenState, FieldLimitsCountBytes)
{
  EXPECT_EQ (vtoken::check_label (std::string (32, 'x')), "");
  EXPECT_NE (vtoken::check_label (std::string (33, 'x')), "");
  /* 11 three-byte characters are 33 bytes, though only 11 characters. */
  std::string wide;
  for (int i = 0; i < 11; i++)
    wide += "\xe2\x82\xac";
  EXPECT_NE (vtoken::check_label (wide), "");
  EXPECT_EQ (vtoken::check_serial (std::string (16, '9')), "");
  EXPECT_NE (vtoken::check_serial (std::string (17, '9')), "");
  EXPECT_NE (vtoken::check_pin ("12\t34"), "");
  EXPECT_NE (vtoken::check_label ("a\x7f"), "");
  /* Blank-padded fields cannot keep trailing blanks. */
  EXPECT_NE (vtoken::check_label ("   "), "");
  EXPECT_NE (vtoken::check_label ("card "), "");
  EXPECT_NE (vtoken::check_serial ("12 "), "");
  // Only trailing blanks are refused; padding does not hide a leading one.
  EXPECT_EQ (vtoken::check_label (" card"), "");
}

} // namespace
