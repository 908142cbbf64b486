/*
 * Tests how vault keys are parsed, generated and used to seal secrets. Some tests build keys from
 * chosen bytes to pin the exact associated data, others generate random ones and seal and open
 * values under a scope, a name and a number. Opening must repeat the same binding, nonce and key,
 * and a mismatch must come back as corrupt_vault instead of as altered text. The bare AES-GCM
 * functions are checked separately against known results, because VaultKey picks its own nonce and
 * so gives no repeatable output.
 */
#include "secret_vault/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "digest/digest.hpp"

namespace caldermoss::secret_vault::crypto {
namespace {

// A key file image with a chosen identifier byte and key byte.
VaultKey key_with(std::byte id_byte, std::byte key_byte) {
  // The image is 8 bytes of magic, 16 of identifier and 32 of key, 56 in all.
  secret::SecretBuffer bytes(kKeyFileSize);
  auto out = bytes.bytes();
  for (std::size_t i = 0; i < kKeyMagic.size(); ++i)
    out[i] = static_cast<std::byte>(kKeyMagic[i]);
  for (std::size_t i = 8; i < 24; ++i)
    out[i] = id_byte;
  for (std::size_t i = 24; i < kKeyFileSize; ++i)
    out[i] = key_byte;
  return std::move(*VaultKey::from_file_bytes(std::move(bytes)));
}

// Only a view: the text must outlive the span, as the string literals passed here do.
std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s));
}

// Compares whole strings because the associated data is authenticated byte for byte: a change in
// spacing, field order or escaping would make values that are already sealed impossible to open.
TEST(VaultKeyTest, AssociatedDataHasTheExactLayout) {
  const auto key = key_with(std::byte{0}, std::byte{7});
  auto header = key.aad(SecretScope::provider("openai"), "vault-header", 1);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, R"([1,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],{"kind":"provider","id":"openai"},)"
                     R"("vault-header",1])");

  // Identifier bytes of 255 show that they are written as unsigned decimals and not as -1.
  const auto other = key_with(std::byte{255}, std::byte{7});
  auto escaped = other.aad(SecretScope::project("p/1"), "a\"b\\c\b\t\n\f\r\x1f\x7f\xc3\xa9", -1);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped,
            "[1,[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255],"
            "{\"kind\":\"project\",\"id\":\"p/1\"},"
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u001f\x7f\xc3\xa9\",-1]");
  // The byte 0xff never occurs in valid UTF-8, so the name is refused before any text is built
  // from it.
  EXPECT_EQ(other.aad(SecretScope::project("p"), "\xff", 1).error(), VaultError::invalid_input);
}

TEST(VaultKeyTest, SealsWithFreshNoncesAndOpensWithTheSameBinding) {
  auto key = VaultKey::generate();
  ASSERT_TRUE(key);
  const auto scope = SecretScope::project("p1");
  const std::string name = "we\"ird\\name";
  auto a = key->encrypt(scope, name, 3, "value");
  auto b = key->encrypt(scope, name, 3, "value");
  ASSERT_TRUE(a && b);
  // The same input sealed twice must differ. Reusing a nonce under one key breaks the secrecy and
  // the authentication of GCM.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // GCM does not pad: the five bytes of "value" stay five, and the tag follows them.
  EXPECT_EQ(a->ciphertext.size(), 5 + kTagSize);
  for (const auto* sealed : {&*a, &*b}) {
    auto opened = key->decrypt(scope, name, 3, sealed->nonce, sealed->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->equals("value"));
  }
}

TEST(VaultKeyTest, DamagedSealsFailAsCorrupt) {
  auto key = VaultKey::generate();
  ASSERT_TRUE(key);
  const auto scope = SecretScope::provider("gemini");
  auto sealed = key->encrypt(scope, "k", 1, "value");
  ASSERT_TRUE(sealed);
  const std::vector<std::byte> nonce(sealed->nonce.begin(), sealed->nonce.end());

  struct Case {
    std::string label;
    std::vector<std::byte> nonce;
    std::vector<std::byte> ciphertext;
  };
  // Takes the vector by value, so each case changes its own copy and the original seal stays
  // intact for the rest.
  auto flipped = [](std::vector<std::byte> v, std::size_t i) {
    v[i] ^= std::byte{1};
    return v;
  };
  // The nonce lengths lie one to either side of the valid 12 bytes. Flipping the first ciphertext
  // byte hits the body and flipping the last hits the tag. The truncated case keeps 4 bytes, fewer
  // than the 16 of a tag, so there is not even a whole tag to check.
  const Case cases[] = {
      {"nonce of 11 bytes", {nonce.begin(), nonce.end() - 1}, sealed->ciphertext},
      {"nonce of 13 bytes",
       [&] {
         auto n = nonce;
         n.push_back(std::byte{0});
         return n;
       }(),
       sealed->ciphertext},
      {"altered nonce", flipped(nonce, 0), sealed->ciphertext},
      {"altered body", nonce, flipped(sealed->ciphertext, 0)},
      {"altered tag", nonce, flipped(sealed->ciphertext, sealed->ciphertext.size() - 1)},
      {"truncated", nonce, {sealed->ciphertext.begin(), sealed->ciphertext.begin() + 4}},
  };
  for (const auto& c : cases) {
    auto opened = key->decrypt(scope, "k", 1, c.nonce, c.ciphertext);
    ASSERT_FALSE(opened) << c.label;
    EXPECT_EQ(opened.error(), VaultError::corrupt_vault) << c.label;
  }
  // The seal is undamaged here; only the key differs, and the error is the same as for damage.
  auto other_key = VaultKey::generate();
  EXPECT_EQ(other_key->decrypt(scope, "k", 1, nonce, sealed->ciphertext).error(),
            VaultError::corrupt_vault);
}

// Published AES-256-GCM vectors (zero key, zero nonce, no associated data): the tag-only case of
// an empty plaintext, and one block of zeros.
TEST(VaultKeyTest, GcmMatchesPublishedVectorsIncludingAnEmptyPlaintext) {
  struct Case {
    std::string label;
    std::string plaintext_hex;
    std::string sealed_hex;  // ciphertext followed by the tag
  };
  const Case cases[] = {
      {"empty plaintext", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"one zero block", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  const std::vector<std::byte> key(32, std::byte{0});
  const std::vector<std::byte> nonce(kNonceSize, std::byte{0});
  for (const auto& c : cases) {
    const auto plaintext = digest::from_hex(c.plaintext_hex).value();
    // Calls the primitive directly with a fixed nonce and empty associated data, which
    // VaultKey::encrypt does not allow.
    auto sealed = gcm_seal(key, nonce, {}, plaintext);
    ASSERT_TRUE(sealed) << c.label << ": " << serialized_name(sealed.error());
    EXPECT_EQ(digest::hex(*sealed), c.sealed_hex) << c.label;
    auto opened = gcm_open(key, nonce, {}, *sealed);
    ASSERT_TRUE(opened) << c.label;
    EXPECT_EQ(digest::hex(opened->bytes()), c.plaintext_hex) << c.label;
    // The last byte belongs to the tag. With the empty plaintext the tag is all there is, so this
    // shows that it is checked even when there is nothing to decrypt.
    auto damaged = *sealed;
    damaged.back() ^= std::byte{1};
    EXPECT_EQ(gcm_open(key, nonce, {}, damaged).error(), VaultError::corrupt_vault) << c.label;
  }
}

// Saved secrets are never empty, but the sealing itself must carry an empty value through the
// vault's own binding.
TEST(VaultKeyTest, AnEmptyValueSealsAndOpensUnderItsBinding) {
  auto key = VaultKey::generate();
  ASSERT_TRUE(key);
  const auto scope = SecretScope::project("p1");
  auto sealed = key->encrypt(scope, "EMPTY", 2, std::string_view());
  ASSERT_TRUE(sealed) << serialized_name(sealed.error());
  // With no plaintext, only the tag is left.
  EXPECT_EQ(sealed->ciphertext.size(), kTagSize);
  auto opened = key->decrypt(scope, "EMPTY", 2, sealed->nonce, sealed->ciphertext);
  ASSERT_TRUE(opened) << serialized_name(opened.error());
  EXPECT_TRUE(opened->empty());
  // Sealed under 2 and opened under 3: the binding is enforced even when there is no content to
  // protect.
  EXPECT_EQ(key->decrypt(scope, "EMPTY", 3, sealed->nonce, sealed->ciphertext).error(),
            VaultError::corrupt_vault);
}

TEST(VaultKeyTest, PlaintextThatIsNotUtf8IsRefused) {
  auto key = VaultKey::generate();
  const auto scope = SecretScope::provider("expo");
  // 0xc3 starts a two-byte UTF-8 character, but "(" cannot continue it. Encrypting raw bytes does
  // not check for this, so the seal is genuine and the refusal comes from the text check when it
  // is opened.
  auto sealed = key->encrypt(scope, "k", 1, bytes_of("\xc3("));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(key->decrypt(scope, "k", 1, sealed->nonce, sealed->ciphertext).error(),
            VaultError::corrupt_vault);
}

TEST(VaultKeyTest, KeyFileFormatIsChecked) {
  // Pads the head with 'k' up to the given size, so the identifier and key bytes are arbitrary but
  // present.
  auto image = [](std::string_view head, std::size_t size) {
    std::string s(head);
    s.resize(size, 'k');
    return secret::SecretBuffer::copy_of(s);
  };
  struct Case {
    std::string label;
    secret::SecretBuffer bytes;
    std::optional<VaultError> expected;
  };
  // The sizes 55 and 57 sit on either side of the only valid one. The 9-byte CMVAULT2 image shows
  // that the version is judged before the length: it is reported as an unsupported format, not as
  // a bad key. The array is not const because each buffer is moved out of it.
  Case cases[] = {
      {"current format", image("CMVAULT1", 56), std::nullopt},
      {"empty", image("", 0), VaultError::invalid_master_key},
      {"seven bytes", image("CMVAULT", 7), VaultError::invalid_master_key},
      {"55 bytes", image("CMVAULT1", 55), VaultError::invalid_master_key},
      {"57 bytes", image("CMVAULT1", 57), VaultError::invalid_master_key},
      {"wrong magic", image("XMVAULT1", 56), VaultError::invalid_master_key},
      {"later version", image("CMVAULT2", 56), VaultError::unsupported_format},
      {"later version, short", image("CMVAULT2", 9), VaultError::unsupported_format},
  };
  for (auto& c : cases) {
    auto key = VaultKey::from_file_bytes(std::move(c.bytes));
    if (c.expected) {
      ASSERT_FALSE(key) << c.label;
      EXPECT_EQ(key.error(), *c.expected) << c.label;
    } else {
      EXPECT_TRUE(key) << c.label;
    }
  }
}

TEST(VaultKeyTest, GeneratedKeysAreDistinctKeyFiles) {
  auto a = VaultKey::generate();
  auto b = VaultKey::generate();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->file_bytes().size(), kKeyFileSize);
  // The span's bytes are not terminated, so the view is given the length of the magic, 8.
  const std::string_view magic(reinterpret_cast<const char*>(a->file_bytes().data()), 8);
  EXPECT_EQ(magic, kKeyMagic);
  // Only the identifiers are compared; two random 16-byte values have a negligible chance of being
  // equal.
  EXPECT_FALSE(std::ranges::equal(a->vault_id(), b->vault_id()));
}

}  // namespace
}  // namespace caldermoss::secret_vault::crypto
