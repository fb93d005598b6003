/*
 * Puts into words which build this is and which package key is compiled in. Both key texts take
 * the key from packagePublicKey, shorten it with keyFingerprint and ask packagePublicKeyIsTestKey,
 * so a description and the --version output agree.
 */
#include "tool_version.h"

#include <cstdio>

#include "pkgfile/package_public_key.h"
#include "pkgfile/signature_hash.h"

#ifndef QV_VERSION
#define QV_VERSION "dev"
#endif

namespace qv {

const char* toolsVersion() { return QV_VERSION; }

std::string keyFingerprint(const std::array<uint8_t, 32>& publicKey) {
  // The signature scheme's hash has the structure of SHA-256; with the
  // standard constants it is SHA-256 itself.
  SignatureHash::Digest digest =
      SignatureHash::of(publicKey.data(), publicKey.size(), standardSha256Constants());
  std::string text;
  // Two hex digits and the terminating zero that snprintf writes.
  char digits[3];
  // Eight digest bytes give 16 digits; %02x keeps a leading zero, so byte 0x0a becomes "0a" and
  // the length never varies.
  for (size_t i = 0; i < 8; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", digest[i]);
    text += digits;
  }
  return text;
}

std::string builtInKeyDescription() {
  std::string text = "the installer's key " + keyFingerprint(packagePublicKey());
  if (packagePublicKeyIsTestKey()) text += " (the TEST key)";
  return text;
}

std::string versionText(const char* toolName, bool namesPackageKey) {
  std::string text = std::string(toolName) + " " + toolsVersion() + " (Quorvant Router Software)\n";
  if (!namesPackageKey) return text;
  text += "package key: " + keyFingerprint(packagePublicKey());
  if (packagePublicKeyIsTestKey())
    text += ", the TEST key of tests/keys: packages signed with its published private key are accepted\n";
  else
    text += ", set at build time (PACKAGE_PUBLIC_KEY)\n";
  return text;
}

}  // namespace qv
