/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Tokens that carry keys, as PKCS #11 clients that know nothing of this
 * project see them: OpenSSH's ssh-keygen, OpenSC's pkcs11-tool (and its
 * self-test), GnuTLS's p11tool, OpenSSL's pkcs11 engine, NSS's modutil and
 * certutil, Python's PyKCS11; signatures checked with openssl; PIN lockout
 * and PIN changes as clients meet them; writable tokens with the clients
 * that enrol keys; and keys that openssl makes put on tokens or refused. */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/virtual-tokens.h"

using stw::test::CommandOutput;
using stw::test::read_file;
using stw::test::run_command;
using stw::test::TempDir;
using stw::test::TestKeys;
using stw::test::VirtualTokens;

namespace {

const char kPin[] = "4321";

bool
contains (const std::string &text, const std::string &part)
{
  return text.find (part) != std::string::npos;
}

/* Runs a command that must succeed; its output, or the failure. */
std::string
ok (const std::vector<std::string> &argv, const std::string &dir = "")
{
  // A failure is recorded with EXPECT, so the caller goes on and gets whatever was printed.
  // Standard output and standard error come back joined, so a check finds its text whichever
  // stream a tool writes to.
  CommandOutput r = run_command (argv, dir);
  std::string line;
  for (const auto &a : argv)
    line += a + " ";
  EXPECT_EQ (r.status, 0) << line << ":\n" << r.out << r.err;
  return r.out + r.err;
}

/* A token with an RSA and an EC pair in slot 0, which needs the login. */
class VtokenClients : public ::testing::Test {
protected:
  void SetUp () override
  {
    tokens_.mode ({"login", "0", "required"});
    tokens_.insert (0, "Key card", kPin, TestKeys::options ({"rsa", "ec"}));
  }

  std::vector<std::string> pkcs11_tool (const std::vector<std::string> &args) const
  {
    std::vector<std::string> argv{"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", "0"};
    argv.insert (argv.end (), args.begin (), args.end ());
    return argv;
  }

  std::vector<std::string> p11tool (const std::vector<std::string> &args) const
  {
    std::vector<std::string> argv{"p11tool", "--provider", VirtualTokens::module_path ()};
    argv.insert (argv.end (), args.begin (), args.end ());
    return argv;
  }

  /* The CKA_ID of a test pair, as pkcs11-tool lists it. */
  std::string id_of (const std::string &kind) const
  {
    // Relies on pkcs11-tool's layout, where an object's label line comes before its ID line: finds
    // the label, then the next ID after it. The listing is made without a login, so the ID comes
    // from a public object of the pair; signing with it works because the private key has the same
    // one.
    std::string objects = ok (pkcs11_tool ({"--list-objects"}));
    std::size_t label = objects.find ("label:      " + TestKeys::common_name (kind) + "\n");
    std::size_t id = objects.find ("ID:         ", label);
    if (label == std::string::npos || id == std::string::npos)
      return "";
    // Skips "ID:" and its nine blanks, 12 characters, so the result runs from the first digit to
    // the end of the line.
    id += 12;
    return objects.substr (id, objects.find ('\n', id) - id);
  }

  /* The public key of a test certificate, for openssl to verify with. */
  std::string public_key (const std::string &kind) const
  {
    // Taken from the certificate file and not from the token, so a signature is checked against a
    // key the driver had no part in handing over. A second call for the same kind writes the same
    // file again.
    std::string path = files_.file (kind + ".pub");
    ok ({"openssl", "x509", "-in", TestKeys::cert (kind), "-pubkey", "-noout", "-out", path});
    return path;
  }

  // Slot 0 is filled by SetUp; slot 1 stays empty for the tests that insert a card of their own
  // there.
  VirtualTokens tokens_{2};
  TempDir files_;
};

TEST_F (VtokenClients, Pkcs11ToolListsTheObjectsAndHidesThePrivateKeysUntilLogin)
{
  // Each command is a new process with its own PKCS #11 session, so the login of one listing does
  // not carry over to another.
  std::string anonymous = ok (pkcs11_tool ({"--list-objects"}));
  EXPECT_TRUE (contains (anonymous, "Certificate Object; type = X.509 cert")) << anonymous;
  EXPECT_TRUE (contains (anonymous, "label:      RSA test")) << anonymous;
  EXPECT_TRUE (contains (anonymous, "Public Key Object; RSA 2048 bits")) << anonymous;
  EXPECT_TRUE (contains (anonymous, "Public Key Object; EC")) << anonymous;
  EXPECT_FALSE (contains (anonymous, "Private Key Object")) << anonymous;

  std::string user = ok (pkcs11_tool ({"--login", "--pin", kPin, "--list-objects"}));
  EXPECT_TRUE (contains (user, "Private Key Object; RSA")) << user;
  EXPECT_TRUE (contains (user, "Private Key Object; EC")) << user;
  EXPECT_TRUE (contains (user, "Usage:      sign")) << user;
  EXPECT_TRUE (contains (user, "Access:     sensitive")) << user;
  EXPECT_TRUE (contains (user, "Allowed mechanisms: RSA-PKCS,SHA256-RSA-PKCS,RSA-PKCS-PSS,SHA256-RSA-PKCS-PSS"))
      << user;

  std::string mechanisms = ok (pkcs11_tool ({"--list-mechanisms"}));
  // The trailing comma ends the name, so that "ECDSA," is not satisfied by "ECDSA-SHA256,".
  for (const char *m :
       {"RSA-PKCS,", "SHA256-RSA-PKCS,", "RSA-PKCS-PSS,", "SHA256-RSA-PKCS-PSS,", "ECDSA,", "ECDSA-SHA256,"})
    EXPECT_TRUE (contains (mechanisms, m)) << m << "\n" << mechanisms;
}

/* pkcs11-tool --sign, then openssl verifies the signature. */
struct ToolSignCase {
  const char *name;
  const char *kind;
  std::vector<std::string> sign;   /* pkcs11-tool's mechanism options */
  bool input_is_hash;              /* pkcs11-tool gets the SHA-256 of the challenge */
  std::vector<std::string> verify; /* openssl's command, PUB, DATA and SIG filled in */
};

void
PrintTo (const ToolSignCase &c, std::ostream *os)
{
  *os << c.name;
}

// The mechanisms without a hash in their name sign the 32 bytes they are given, so those cases
// pass a hash and verify with pkeyutl, which does not hash either; dgst hashes DATA itself. A salt
// length of -1 means as long as the digest, 32 bytes for SHA-256, and must agree on both sides.
// PKCS #11 gives an ECDSA signature as r and s side by side; --signature-format openssl has it
// turned into the DER form that openssl reads.
const ToolSignCase tool_sign_cases[] = {
    {"Sha256RsaPkcs",
     "rsa",
     {"-m", "SHA256-RSA-PKCS"},
     false,
     {"openssl", "dgst", "-sha256", "-verify", "PUB", "-signature", "SIG", "DATA"}},
    {"Sha256RsaPkcsPss",
     "rsa",
     {"-m", "SHA256-RSA-PKCS-PSS"},
     false,
     {"openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:-1", "-verify",
      "PUB", "-signature", "SIG", "DATA"}},
    {"RsaPkcsPssOnAHash",
     "rsa",
     {"-m", "RSA-PKCS-PSS", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--salt-len", "-1"},
     true,
     {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", "PUB", "-in", "DATA", "-sigfile", "SIG", "-pkeyopt",
      "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:-1", "-pkeyopt", "digest:sha256"}},
    {"EcdsaSha256",
     "ec",
     {"-m", "ECDSA-SHA256", "--signature-format", "openssl"},
     false,
     {"openssl", "dgst", "-sha256", "-verify", "PUB", "-signature", "SIG", "DATA"}},
    {"EcdsaOnAHash",
     "ec",
     {"-m", "ECDSA", "--signature-format", "openssl"},
     true,
     {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", "PUB", "-in", "DATA", "-sigfile", "SIG"}},
};

class VtokenPkcs11ToolSign : public VtokenClients, public ::testing::WithParamInterface<ToolSignCase> {};

TEST_P (VtokenPkcs11ToolSign, MakesSignaturesOpensslVerifies)
{
  const ToolSignCase &c = GetParam ();
  std::string data = files_.write ("challenge", "a challenge from the login service");
  if (c.input_is_hash)
    {
      std::string hash = files_.file ("challenge.sha256");
      ok ({"openssl", "dgst", "-sha256", "-binary", "-out", hash, data});
      data = hash;
    }
  std::string sig = files_.file ("signature");
  std::string id = id_of (c.kind);
  // 40 hexadecimal digits are an ID of 20 bytes. An empty or shortened ID stops the test here
  // instead of failing later in a less clear way.
  ASSERT_EQ (id.size (), 40u) << id;
  std::vector<std::string> sign = pkcs11_tool ({"--login", "--pin", kPin, "--sign", "--id", id, "-i", data, "-o", sig});
  sign.insert (sign.end (), c.sign.begin (), c.sign.end ());
  ok (sign);

  std::vector<std::string> verify = c.verify;
  // A placeholder is replaced only where it is the whole argument; the others pass through.
  // public_key () runs openssl when "PUB" comes up, so the file exists before the verifying
  // command starts.
  for (auto &arg : verify)
    arg = arg == "PUB" ? public_key (c.kind) : arg == "DATA" ? data : arg == "SIG" ? sig : arg;
  std::string verified = ok (verify);
  // The shorter word covers both commands: dgst prints "Verified OK", pkeyutl "Signature Verified
  // Successfully".
  EXPECT_TRUE (contains (verified, "Verified")) << verified;

  /* Without the login there is no key to sign with. */
  std::vector<std::string> anonymous = pkcs11_tool ({"--sign", "--id", id, "-i", data, "-o", sig});
  // Names the same output file as the first signature, so this step has to stay after the
  // verification.
  anonymous.insert (anonymous.end (), c.sign.begin (), c.sign.end ());
  EXPECT_NE (run_command (anonymous).status, 0);
}

INSTANTIATE_TEST_SUITE_P (Cases, VtokenPkcs11ToolSign, ::testing::ValuesIn (tool_sign_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST_F (VtokenClients, P11toolListsTheCertificatesAndSignsWithEachKey)
{
  std::string certs = ok (p11tool ({"--list-all-certs"}));
  EXPECT_TRUE (contains (certs, "Type: X.509 Certificate (RSA-2048)")) << certs;
  EXPECT_TRUE (contains (certs, "Type: X.509 Certificate (EC/ECDSA-SECP256R1)")) << certs;
  EXPECT_TRUE (contains (certs, "Label: RSA test")) << certs;
  EXPECT_TRUE (contains (certs, "token=Key%20card")) << certs;

  std::string keys = ok (p11tool ({"--list-all-privkeys", "--login", "--set-pin", kPin}));
  EXPECT_TRUE (contains (keys, "Type: Private key (RSA-2048)")) << keys;
  EXPECT_TRUE (contains (keys, "Type: Private key (EC/ECDSA-SECP256R1)")) << keys;
  EXPECT_TRUE (contains (keys, "CKA_PRIVATE; CKA_SENSITIVE")) << keys;

  /* --test-sign signs and verifies with the certificate's and the token's public key. */
  for (const auto &[object, params] : std::vector<std::pair<std::string, std::string>>{
           {"RSA%20test", ""}, {"RSA%20test", "rsa-pss"}, {"EC%20test", ""}})
    {
      std::vector<std::string> args{"--test-sign", "--login", "--set-pin", kPin};
      // An empty string leaves the option out, and p11tool then uses its default for the key;
      // rsa-pss is tried as a second way to sign with the same RSA key.
      if (!params.empty ())
        args.insert (args.end (), {"--sign-params", params});
      args.push_back ("pkcs11:token=Key%20card;object=" + object + ";type=private");
      std::string out = ok (p11tool (args));
      EXPECT_TRUE (contains (out, "Verifying against public key in the token... ok")) << object << params << out;
    }
}

/* OpenSSH's certificate login starts here: the public keys of the token. */
TEST_F (VtokenClients, SshKeygenListsTheKeysOfTheToken)
{
  std::string listed = ok ({"ssh-keygen", "-D", VirtualTokens::module_path ()});
  for (const char *kind : {"rsa", "ec"})
    {
      std::string pub = public_key (kind);
      // ssh-keygen turns the PEM key into its own one-line form, to be compared with what the
      // driver's listing gives. The cut below finds the first blank, at 7 for "ssh-rsa", and
      // searches from 8 for the blank or newline that ends the blob, so it works with or without a
      // comment behind it.
      std::string expected = ok ({"ssh-keygen", "-i", "-m", "PKCS8", "-f", pub});
      /* "TYPE BLOB", the comment aside. */
      std::string key = expected.substr (0, expected.find_first_of (" \n", expected.find (' ') + 1));
      EXPECT_TRUE (contains (listed, key + " " + TestKeys::common_name (kind) + "\n")) << key << "\n" << listed;
    }
  EXPECT_TRUE (contains (listed, "ssh-rsa ")) << listed;
  EXPECT_TRUE (contains (listed, "ecdsa-sha2-nistp256 ")) << listed;
}

/* pkcs11-tool's own test of a token: random numbers, digests, signatures,
 * verification and, with a key that may decrypt, decryption. */
TEST_F (VtokenClients, Pkcs11ToolSelfTestFindsNoErrors)
{
  // Makes a key of its own, since the keys of slot 0 may not decrypt and that part of the
  // self-test would have nothing to work on. The relative names land in files_.path (), where
  // files_.file () finds them below.
  ok ({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Decrypting", "-days", "2", "-out",
       "cert.pem", "-keyout", "key.pem"},
      files_.path ());
  tokens_.mode ({"login", "1", "required"});
  tokens_.insert (1, "Decrypting card", kPin, {"--cert", files_.file ("cert.pem"), "--key", files_.file ("key.pem")});
  for (const char *slot : {"0", "1"})
    {
      std::string out = ok ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", slot, "--test",
                             "--login", "--pin", kPin});
      EXPECT_TRUE (contains (out, "C_SeedRandom() and C_GenerateRandom():\n  seems to be OK")) << out;
      EXPECT_TRUE (contains (out, "all 4 signature functions seem to work")) << out;
      EXPECT_TRUE (contains (out, "No errors")) << out;
      if (slot == std::string ("1"))
        {
          EXPECT_TRUE (contains (out, "Decryption (currently only for RSA)\n  testing key 0 (Decrypting)")) << out;
          EXPECT_TRUE (contains (out, "RSA-PKCS-OAEP")) << out;
        }
    }
}

TEST_F (VtokenClients, OpensslEngineSignsWhatOpensslVerifies)
{
  // The openssl_conf line leads through [init] and [engines] to the section that names the driver.
  // With init = 0 reading the file sets the engine up but does not start it.
  std::string config = files_.write ("engine.cnf",
                                     "openssl_conf = init\n"
                                     "[init]\nengines = engines\n"
                                     "[engines]\npkcs11 = pkcs11\n"
                                     "[pkcs11]\nengine_id = pkcs11\ninit = 0\nMODULE_PATH = " +
                                         std::string (VirtualTokens::module_path ()) + "\n");
  std::string data = files_.write ("challenge", "a challenge from the login service");
  for (const char *kind : {"rsa", "ec"})
    {
      SCOPED_TRACE (kind);
      std::string sig = files_.file (std::string (kind) + ".sig");
      std::string uri = "pkcs11:token=Key%20card;object=" + std::string (kind == std::string ("rsa") ? "RSA" : "EC") +
                        "%20test;type=private;pin-value=" + kPin;
      // The configuration goes in through env for this one command, so the verification below runs
      // in plain openssl, without the driver. The PIN is part of the URI, so nothing prompts for
      // it.
      ok ({"env", "OPENSSL_CONF=" + config, "openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
           "-sign", uri, "-out", sig, data});
      std::string verified = ok ({"openssl", "dgst", "-sha256", "-verify", public_key (kind), "-signature", sig, data});
      EXPECT_TRUE (contains (verified, "Verified OK")) << verified;
    }
}

/* Wrong PINs as pkcs11-tool users meet them: the count is the token's, so
 * it holds across the client's runs; a PIN change holds the same way. */
TEST_F (VtokenClients, WrongPinsLockTheTokenForEveryClientAndThePinChanges)
{
  tokens_.mode ({"pin-tries", "0", "3"});
  // Uses run_command and not ok (), because several of these logins are meant to fail and ok ()
  // would record that as a test failure.
  auto login = [&] (const char *pin) {
    CommandOutput r = run_command (pkcs11_tool ({"--login", "--pin", pin, "--list-objects"}));
    return r.status == 0 ? std::string ("ok") : r.out + r.err;
  };
  // With three tries, the first wrong PIN leaves two and the flag for a low count; the second
  // leaves one, the final try. The third uses that up: it is still answered as incorrect, and from
  // then on even the right PIN gets CKR_PIN_LOCKED. Each step is another process, so the driver
  // has to keep the count outside its own memory.
  EXPECT_TRUE (contains (login ("0000"), "CKR_PIN_INCORRECT"));
  EXPECT_TRUE (contains (ok (pkcs11_tool ({"--list-token-slots"})), "user PIN count low"));
  EXPECT_TRUE (contains (login ("0000"), "CKR_PIN_INCORRECT"));
  EXPECT_TRUE (contains (ok (pkcs11_tool ({"--list-token-slots"})), "final user PIN try"));
  EXPECT_TRUE (contains (login ("0000"), "CKR_PIN_INCORRECT"));
  EXPECT_TRUE (contains (login (kPin), "CKR_PIN_LOCKED"));
  EXPECT_TRUE (contains (ok (pkcs11_tool ({"--list-token-slots"})), "user PIN locked"));
  // Must come before the PIN change, which has to present the old PIN and would meet a locked
  // token.
  ASSERT_EQ (tokens_.run ({"unlock", "0"}), 0);
  EXPECT_EQ (login (kPin), "ok");

  ok (pkcs11_tool ({"--change-pin", "--pin", kPin, "--new-pin", "87654321"}));
  EXPECT_TRUE (contains (login (kPin), "CKR_PIN_INCORRECT"));
  EXPECT_EQ (login ("87654321"), "ok");
}

/* Enrolment on a writable token: each client makes or writes a key (and a
 * certificate), then signs with it in another run. */
struct EnrolCase {
  const char *name;
  // Run in order in the test's directory, so a later step can use a file that an earlier one
  // wrote, such as key.der. An argument such as "@rsa.key" names a file of the test keys.
  std::vector<std::vector<std::string>> enrol; /* "TOOL" and "P11TOOL" stand for the client with its module */
  std::vector<std::string> sign;               /* ... and "DATA", "SIG" for the files */
  // Empty for p11tool, whose --test-sign verifies by itself; the test then looks at the output of
  // sign.
  std::vector<std::string> verify;             /* openssl's check of SIG, with "PUB" */
};

void
PrintTo (const EnrolCase &c, std::ostream *os)
{
  *os << c.name;
}

// Has to stand above enrol_cases, which copies it during static initialization: within one source
// file that runs from top to bottom. The blank of "Enrol card" is written %20 in the URI.
const std::string kToken = "pkcs11:token=Enrol%20card";

// pkcs11-tool writes the public key it reads back as DER, hence -keyform DER in the key pair
// cases; the written key is checked against the PEM public key of its certificate instead. Each
// case gets a card of its own, so labels such as "made" may repeat.
const EnrolCase enrol_cases[] = {
    {"Pkcs11ToolRsaKeyPair",
     {{"TOOL", "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "made"},
      {"TOOL", "--read-object", "--type", "pubkey", "--id", "01", "-o", "PUB"}},
     {"TOOL", "--sign", "--id", "01", "-m", "SHA256-RSA-PKCS", "-i", "DATA", "-o", "SIG"},
     {"openssl", "dgst", "-sha256", "-verify", "PUB", "-keyform", "DER", "-signature", "SIG", "DATA"}},
    /* pkcs11-tool 0.23 reads no P-384 public key back (on any token), so P-256 here. */
    {"Pkcs11ToolEcKeyPair",
     {{"TOOL", "--keypairgen", "--key-type", "EC:prime256v1", "--id", "02", "--label", "made"},
      {"TOOL", "--read-object", "--type", "pubkey", "--id", "02", "-o", "PUB"}},
     {"TOOL", "--sign", "--id", "02", "-m", "ECDSA-SHA256", "--signature-format", "openssl", "-i", "DATA", "-o", "SIG"},
     {"openssl", "dgst", "-sha256", "-verify", "PUB", "-keyform", "DER", "-signature", "SIG", "DATA"}},
    {"Pkcs11ToolWrittenKeyAndCertificate",
     {{"openssl", "pkey", "-in", "@rsa.key", "-outform", "DER", "-out", "key.der"},
      {"TOOL", "--write-object", "key.der", "--type", "privkey", "--id", "03", "--label", "written"},
      {"TOOL", "--write-object", "@rsa.pem", "--type", "cert", "--id", "03", "--label", "written"},
      {"TOOL", "--write-object", "DATA", "--type", "data", "--label", "written data"}},
     {"TOOL", "--sign", "--id", "03", "-m", "SHA256-RSA-PKCS", "-i", "DATA", "-o", "SIG"},
     {"openssl", "dgst", "-sha256", "-verify", "@rsa.pub", "-signature", "SIG", "DATA"}},
    {"P11toolRsaKey",
     {{"P11TOOL", "--generate-privkey", "rsa", "--bits", "2048", "--label", "made", kToken}},
     {"P11TOOL", "--test-sign", kToken + ";object=made;type=private"},
     {}},
    {"P11toolEcKey",
     {{"P11TOOL", "--generate-privkey", "ecdsa", "--curve", "secp384r1", "--label", "made", kToken}},
     {"P11TOOL", "--test-sign", kToken + ";object=made;type=private"},
     {}},
    {"P11toolWrittenKeyAndCertificate",
     {{"openssl", "pkey", "-in", "@ec.key", "-pubout", "-out", "public.pem"},
      {"P11TOOL", "--write", "--load-privkey", "@ec.key", "--label", "written", kToken},
      {"P11TOOL", "--write", "--load-pubkey", "public.pem", "--label", "written", kToken},
      {"P11TOOL", "--write", "--load-certificate", "@ec.pem", "--label", "written", kToken}},
     {"P11TOOL", "--test-sign", kToken + ";object=written;type=private"},
     {}},
};

class VtokenEnrol : public VtokenClients, public ::testing::WithParamInterface<EnrolCase> {
protected:
  // Turns a row into a command line. "TOOL" and "P11TOOL" grow into several arguments, the first
  // with slot 1 and the second without a slot, both with the login; the other placeholders become
  // one path each.
  std::vector<std::string> command (const std::vector<std::string> &args)
  {
    std::vector<std::string> out;
    for (const auto &arg : args)
      {
        if (arg == "TOOL")
          out.insert (out.end (), {"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", "1", "--login",
                                   "--pin", kPin});
        else if (arg == "P11TOOL")
          out.insert (out.end (),
                      {"p11tool", "--provider", VirtualTokens::module_path (), "--login", "--set-pin", kPin});
        else if (arg == "DATA")
          out.push_back (data_);
        else if (arg == "SIG" || arg == "PUB")
          out.push_back (files_.file (arg));
        else if (arg.starts_with ("@"))
          {
            // For "@rsa.key" the dot is at 4, so the kind is the 3 characters from 1, "rsa", and
            // the suffix is ".key". A suffix other than .pem and .key, in the table ".pub", means
            // the public key, which public_key () first has to extract.
            std::string kind = arg.substr (1, arg.find ('.') - 1), suffix = arg.substr (arg.find ('.'));
            out.push_back (suffix == ".pem"   ? TestKeys::cert (kind)
                           : suffix == ".key" ? TestKeys::key (kind)
                                              : public_key (kind));
          }
        else
          out.push_back (arg);
      }
    return out;
  }

  std::string data_;
};

TEST_P (VtokenEnrol, MakesOrWritesAKeyThatSignsAfterwards)
{
  const EnrolCase &c = GetParam ();
  tokens_.mode ({"login", "1", "required"});
  tokens_.mode ({"writable", "1", "yes"});
  tokens_.insert (1, "Enrol card", kPin);
  data_ = files_.write ("challenge", "a challenge for the new key");
  for (const auto &step : c.enrol)
    ok (command (step), files_.path ());
  std::string signed_out = ok (command (c.sign), files_.path ());
  if (c.verify.empty ())
    EXPECT_TRUE (contains (signed_out, "Verifying against public key in the token... ok")) << signed_out;
  else
    EXPECT_TRUE (contains (ok (command (c.verify)), "Verified OK"));

  /* What was made stays with the token: a new one is empty. */
  std::string listed = ok ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", "1", "--login", "--pin",
                            kPin, "--list-objects"});
  EXPECT_TRUE (contains (listed, "Private Key Object")) << listed;
  // The listing above has to come first: it proves there was a key to lose, without which the
  // empty listing below would mean little.
  tokens_.swap (1, "Enrol card");
  listed = ok ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", "1", "--list-objects"});
  EXPECT_FALSE (contains (listed, "Object")) << listed;
}

INSTANTIATE_TEST_SUITE_P (Cases, VtokenEnrol, ::testing::ValuesIn (enrol_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST_F (VtokenClients, NssToolsListTheCertificatesAndTheKeys)
{
  // NSS gets a database of its own in the temporary directory, so the user's is not touched. The
  // database has an empty password; the password file holds the PIN of the card, which certutil
  // needs for the private keys further down.
  std::string db = "sql:" + files_.path ();
  std::string password = files_.write ("password", std::string (kPin) + "\n");
  ok ({"certutil", "-N", "-d", db, "--empty-password"});
  ok ({"modutil", "-dbdir", db, "-add", "vtoken", "-libfile", VirtualTokens::module_path (), "-force"});

  /* Public certificates need no PIN. */
  std::string certs = ok ({"certutil", "-L", "-d", db, "-h", "Key card"});
  EXPECT_TRUE (contains (certs, "Key card:RSA test")) << certs;
  EXPECT_TRUE (contains (certs, "Key card:EC test")) << certs;
  std::string pem = ok ({"certutil", "-L", "-d", db, "-n", "Key card:EC test", "-a"});
  // certutil ends its PEM lines with CR LF, the file with LF alone. ok () returns both streams, so
  // the comparison also fails if certutil prints a warning.
  std::erase (pem, '\r');
  EXPECT_EQ (pem, read_file (TestKeys::cert ("ec")));

  std::string keys = ok ({"certutil", "-K", "-d", db, "-h", "Key card", "-f", password});
  EXPECT_TRUE (contains (keys, "rsa")) << keys;
  EXPECT_TRUE (contains (keys, "ec ")) << keys;
  EXPECT_TRUE (contains (keys, "RSA test")) << keys;
}

TEST_F (VtokenClients, PyKcs11FindsSignsAndGetsNoSecret)
{
  /* A client that is missing fails the test; scripts/install-deps installs it. */
  ASSERT_EQ (run_command ({"/usr/bin/python3", "-c", "import PyKCS11"}).status, 0)
      << "python3-pykcs11 is not installed (scripts/install-deps installs it)";
  // With -c, sys.argv[0] is "-c", so the module path is argv[1] and the PIN argv[2]. The count of
  // private keys is printed before the login to show that they are hidden until then.
  const char script[] = R"(
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(0)
private = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]
print("before login", len(s.findObjects(private)))
s.login(sys.argv[2])
for key in s.findObjects(private):
    label, sensitive = s.getAttributeValue(key, [PyKCS11.CKA_LABEL, PyKCS11.CKA_SENSITIVE])
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS if label == "RSA test" else PyKCS11.CKM_ECDSA_SHA256)
    signature = s.sign(key, b"challenge", mechanism)
    # PyKCS11 gives None for a value the token does not give out.
    secret = s.getAttributeValue(key, [PyKCS11.CKA_PRIME_1 if label == "RSA test" else PyKCS11.CKA_VALUE])[0]
    print(label, sensitive, len(signature), secret)
)";
  std::string out = ok ({"/usr/bin/python3", "-c", script, VirtualTokens::module_path (), kPin});
  EXPECT_TRUE (contains (out, "before login 0\n")) << out;
  // An RSA signature is as long as the modulus, 2048 bits or 256 bytes; one on P-256 is r and s of
  // 32 bytes each, 64. None in the last place means the prime or the private value was withheld,
  // although the login was made.
  EXPECT_TRUE (contains (out, "RSA test True 256 None")) << out;
  EXPECT_TRUE (contains (out, "EC test True 64 None")) << out;
}

/* Files that openssl makes: PKCS #12 files go on a token, keys a token
 * cannot hold are refused before anything changes. */
struct ForeignKeyCase {
  const char *name;
  std::vector<std::vector<std::string>> make; /* openssl commands, run in the test's directory */
  std::vector<std::string> insert;            /* the KEYS options of vtoken insert */
  // Decides which half of the test runs; a row sets either this or message and leaves the other
  // null.
  const char *label;                          /* on the token, or null if refused */
  const char *message;                        /* what the refusal says */
};

void
PrintTo (const ForeignKeyCase &c, std::ostream *os)
{
  *os << c.name;
}

// Everything but the kind of key, which self_signed () appends. -nodes leaves key.pem unencrypted,
// so nothing asks for a passphrase. Has to stay above foreign_key_cases, whose rows are built from
// it during static initialization.
const std::vector<std::string> kSelfSigned{"openssl", "req",    "-x509", "-subj",    "/CN=Foreign", "-days",
                                           "2",       "-nodes", "-out",  "cert.pem", "-keyout",     "key.pem"};

std::vector<std::string>
self_signed (std::vector<std::string> key_options)
{
  std::vector<std::string> command = kSelfSigned;
  command.insert (command.end (), key_options.begin (), key_options.end ());
  return command;
}

// The first row expects the friendly name from the bundle as the label; the other accepted rows
// expect "Foreign", the common name of the certificate. Each refused row makes files that openssl
// itself accepts, so the refusal comes from the insertion.
const ForeignKeyCase foreign_key_cases[] = {
    {"Pkcs12WithFriendlyName",
     {self_signed ({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"}),
      {"openssl", "pkcs12", "-export", "-in", "cert.pem", "-inkey", "key.pem", "-name", "Bundle key", "-passout",
       "pass:bundle secret", "-out", "bundle.p12"}},
     {"--pkcs12", "bundle.p12", "--pkcs12-password", "bundle secret"},
     "Bundle key",
     nullptr},
    {"LegacyPkcs12",
     {self_signed ({"-newkey", "rsa:2048"}),
      {"openssl", "pkcs12", "-export", "-legacy", "-in", "cert.pem", "-inkey", "key.pem", "-passout", "pass:old",
       "-out", "old.p12"}},
     {"--pkcs12", "old.p12", "--pkcs12-password", "old"},
     "Foreign",
     nullptr},
    {"TraditionalPemKeyOnP521",
     {self_signed ({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"}),
      {"openssl", "ec", "-in", "key.pem", "-out", "ec.pem"}},
     {"--cert", "cert.pem", "--key", "ec.pem"},
     "Foreign",
     nullptr},
    {"DerFiles",
     {self_signed ({"-newkey", "rsa:3072"}),
      {"openssl", "x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"},
      {"openssl", "pkey", "-in", "key.pem", "-outform", "DER", "-out", "key.der"}},
     {"--cert", "cert.der", "--key", "key.der"},
     "Foreign",
     nullptr},
    {"WrongPkcs12Password",
     {self_signed ({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}),
      {"openssl", "pkcs12", "-export", "-in", "cert.pem", "-inkey", "key.pem", "-passout", "pass:right", "-out",
       "b.p12"}},
     {"--pkcs12", "b.p12", "--pkcs12-password", "wrong"},
     nullptr,
     "wrong password"},
    {"Pkcs12WithoutKey",
     {self_signed ({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}),
      {"openssl", "pkcs12", "-export", "-nokeys", "-in", "cert.pem", "-passout", "pass:x", "-out", "b.p12"}},
     {"--pkcs12", "b.p12", "--pkcs12-password", "x"},
     nullptr,
     "no certificate with its private key"},
    {"Ed25519",
     {self_signed ({"-newkey", "ed25519"})},
     {"--cert", "cert.pem", "--key", "key.pem"},
     nullptr,
     "only RSA and EC keys"},
    {"CurveP224",
     {self_signed ({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-224"})},
     {"--cert", "cert.pem", "--key", "key.pem"},
     nullptr,
     "P-256, P-384 or P-521"},
    {"Rsa768",
     {self_signed ({"-newkey", "rsa:768"})},
     {"--cert", "cert.pem", "--key", "key.pem"},
     nullptr,
     "1024 to 16384 bits"},
    {"EncryptedKey",
     {self_signed ({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}),
      {"openssl", "pkey", "-in", "key.pem", "-aes256", "-passout", "pass:x", "-out", "enc.pem"}},
     {"--cert", "cert.pem", "--key", "enc.pem"},
     nullptr,
     "encrypted key"},
};

// Not built on VtokenClients: the single slot has to start empty, so that "0 empty" after a
// refusal shows that nothing was inserted.
class VtokenForeignKeys : public ::testing::TestWithParam<ForeignKeyCase> {};

TEST_P (VtokenForeignKeys, GoOnTheTokenOrAreRefused)
{
  const ForeignKeyCase &c = GetParam ();
  VirtualTokens tokens (1);
  TempDir files;
  for (const auto &command : c.make)
    ok (command, files.path ());
  // Runs the command directly instead of through VirtualTokens::insert (), because the exit status
  // and the message are what is tested. It runs in the directory of the files, which the options
  // name by relative paths.
  std::vector<std::string> insert{VirtualTokens::command_path (), "insert", "0", "Foreign card"};
  insert.insert (insert.end (), c.insert.begin (), c.insert.end ());
  CommandOutput r = run_command (insert, files.path ());
  if (c.label)
    {
      ASSERT_EQ (r.status, 0) << r.err;
      std::string objects =
          ok ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", "0", "--list-objects"});
      EXPECT_TRUE (contains (objects, std::string ("label:      ") + c.label)) << objects;
      // Seen without a login, as no PIN is given and the slot is not set to require one.
      EXPECT_TRUE (contains (objects, "Private Key Object")) << objects;
    }
  else
    {
      EXPECT_EQ (r.status, 2);
      EXPECT_TRUE (contains (r.err, c.message)) << r.err;
      // The first newline must be the last character, so the message is exactly one line: for
      // three letters and a newline, both sides are 3.
      EXPECT_EQ (r.err.find ('\n'), r.err.size () - 1) << r.err;
      EXPECT_TRUE (contains (ok ({VirtualTokens::command_path (), "list"}), "0 empty"));
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, VtokenForeignKeys, ::testing::ValuesIn (foreign_key_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
