/*
 * Gets second opinions on curve arithmetic by running two outside programs, a Python script fed
 * one request per line and the openssl command. Both exchange data through files in a scratch
 * directory made for that call. The converters between them turn hex or decimal text into 32
 * bytes, least significant first, and back.
 */
#include "curve_reference.h"

#include <sstream>

#include "test_support.h"

namespace qv::test {

std::vector<std::string> askCurveReference(const std::vector<std::string>& requests) {
  TempDir dir;
  std::string text;
  for (const auto& r : requests) text += r + "\n";
  writeText(dir.file("requests"), text);
  std::string output;
  int status = runCommand("python3 '" + sourcePath("tests/unit/curve_reference.py") + "' < '" +
                              dir.file("requests") + "'",
                          &output);
  std::vector<std::string> lines;
  // A failed script yields no lines at all, so a caller must check the count before indexing an
  // answer.
  if (status != 0) return lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string hex32(const Bytes32& bytes) { return hex(bytes.data(), bytes.size()); }

Bytes32 fromHex32(const std::string& text) {
  Bytes32 out{};
  // Stops at 32 bytes or the last full pair, so an odd final digit is dropped; "0102" gives 1, 2
  // and thirty zeros.
  for (size_t i = 0; i < 32 && 2 * i + 1 < text.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

Bytes32 fromDecimal(const std::string& decimal) {
  Bytes32 out{};
  for (char c : decimal) {
    unsigned carry = static_cast<unsigned>(c - '0');
    // Multiplies the whole number by ten and adds the digit. The carry never exceeds 9, as 255 *
    // 10 + 9 = 2559 and 2559 >> 8 = 9. For "256" the last step turns 25 into 25 * 10 + 6 = 256:
    // byte 0 becomes 0, byte 1 becomes 1.
    for (auto& b : out) {
      unsigned v = b * 10u + carry;
      b = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
  }
  return out;
}

bool opensslX25519(const Bytes32& k, const Bytes32& u, Bytes32& out) {
  // PKCS#8 and SubjectPublicKeyInfo wrappers around the raw 32 bytes.
  TempDir dir;
  std::vector<uint8_t> priv = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                               0x65, 0x6e, 0x04, 0x22, 0x04, 0x20};
  priv.insert(priv.end(), k.begin(), k.end());
  std::vector<uint8_t> pub = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};
  pub.insert(pub.end(), u.begin(), u.end());
  writeFile(dir.file("k.der"), priv);
  writeFile(dir.file("u.der"), pub);
  int status = runCommand("openssl pkeyutl -derive -inkey '" + dir.file("k.der") +
                          "' -keyform DER -peerkey '" + dir.file("u.der") +
                          "' -peerform DER -out '" + dir.file("out") + "' 2>/dev/null");
  std::vector<uint8_t> result = readFile(dir.file("out"));
  // On failure out keeps its old contents.
  if (status != 0 || result.size() != 32) return false;
  std::copy(result.begin(), result.end(), out.begin());
  return true;
}

}  // namespace qv::test
