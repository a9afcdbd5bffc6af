/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The state file format: what the command writes, the driver reads back
 * unchanged, and the limits of the PKCS #11 fields. */
#include <gtest/gtest.h>

#include "state.h"

namespace {

TEST (VtokenState, SlotsReadBackAsWritten)
{
  vtoken::SlotState present;
  present.present = true;
  present.login = vtoken::Login::protected_path;
  present.label = " spaced = # label";
  present.serial = "SN 1";
  present.pin = "p in=#";
  present.instance = 0xfedcba9876543210ull;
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
      EXPECT_EQ (wait->mode, &mode);
      EXPECT_EQ (wait->nonce, set.nonce) << mode.name;
    }
  auto layout = vtoken::parse_layout (vtoken::format_layout ({5, 64}));
  ASSERT_TRUE (layout);
  EXPECT_EQ (layout->first_id, 5u);
  EXPECT_EQ (layout->count, 64u);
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
  EXPECT_EQ (vtoken::check_label (" card"), "");
}

} // namespace
