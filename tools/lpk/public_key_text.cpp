/*
 * Turns a key given as text into 32 raw bytes, and raw bytes back into hex. readPublicKeyArgument
 * tries its argument as hex digits first and as a file path second, with parseHexKey reading both
 * the argument and the file's lines. checkingKey sits on top and takes the built-in key when there
 * is no argument.
 */
#include "public_key_text.h"

#include <cstdio>

#include "base/io.h"
#include "package_signer.h"
#include "pkgfile/package_public_key.h"
#include "tool_version.h"

namespace qv {

namespace {

// Fills key as it goes, so a bad digit late in the text leaves it partly overwritten; key counts
// only when the result is true.
bool parseHexKey(const std::string& text, std::array<uint8_t, 32>& key) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
      // High digit first: "a7" gives 10, then 10 * 16 + 7 = 167.
      value = value * 16 + digit;
    }
    key[i] = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace

bool readPublicKeyArgument(const std::string& argument, std::array<uint8_t, 32>& key,
                           std::string& error) {
  if (parseHexKey(argument, key)) return true;
  std::string text;
  if (!readWholeFile(argument, text)) {
    error = "'" + argument + "' is neither 64 hex digits nor a readable key file";
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // A '#' counts only in the first column; an indented one is taken as content and ends the
    // search below.
    if (line.empty() || line[0] == '#') continue;
    if (parseHexKey(line, key)) return true;
    if (line == kPrivateKeyFileHeader) {
      PrivateKey privateKey;
      if (!readPrivateKeyFile(argument, privateKey, error)) return false;
      if (derivePublicKey(privateKey, key)) return true;
      error = argument + ": not a usable private key";
      return false;
    }
    // The first line with content decides, so a key further down is not looked for.
    break;
  }
  error = "no public key (64 hex digits) or private key in '" + argument + "'";
  return false;
}

bool checkingKey(const std::string* argument, std::array<uint8_t, 32>& key, std::string& description,
                 std::string& error) {
  if (!argument) {
    key = packagePublicKey();
    description = builtInKeyDescription();
    return true;
  }
  if (!readPublicKeyArgument(*argument, key, error)) return false;
  description = "the given key " + keyFingerprint(key);
  return true;
}

std::string publicKeyHex(const std::array<uint8_t, 32>& key) {
  std::string out;
  char digits[3];
  for (uint8_t b : key) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

}  // namespace qv
