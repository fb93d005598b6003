/*
 * Converts package references between text and PackageRef. parseRefText cuts the weight off the
 * end, takes the name up to the first comparison character, then consumes version bounds from the
 * left until nothing remains. A zero bound means "no bound" to describeRef, and takeBound keeps
 * that meaning free by refusing version zero.
 */
#include "ref_text.h"

#include <cerrno>
#include <cstdlib>

namespace qv {

bool validPackageName(std::string_view name, std::string& error) {
  if (name.empty()) {
    error = "empty package name";
    return false;
  }
  if (name.size() > kMaxNameLength) {
    error = "package name '" + std::string(name) + "' is longer than 16 characters";
    return false;
  }
  // The installed-package database passes over entries beginning with ".".
  if (name[0] == '.') {
    error = "package name '" + std::string(name) + "' begins with '.'";
    return false;
  }
  for (char c : name) {
    // Compared as unsigned: bytes from 0x80 up would be negative in a signed char and fail the
    // test against ' '.
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '/' || c == '<' || c == '>' || c == '=' || c == ':') {
      error = "package name '" + std::string(name) + "' holds a character that is not allowed";
      return false;
    }
  }
  return true;
}

namespace {

// rest must begin with op. With ">=6.40<=6.45" the version is "6.40" and rest is left at "<=6.45"
// for the caller's next round.
bool takeBound(std::string_view& rest, std::string_view op, PackageVersion& bound,
               std::string& error) {
  rest.remove_prefix(op.size());
  size_t end = rest.find_first_of("<>=:");
  std::string_view text = rest.substr(0, end);
  if (!parseVersion(text, bound) || bound == 0) {
    error = "bad version '" + std::string(text) + "'";
    return false;
  }
  rest.remove_prefix(text.size());
  return true;
}

}  // namespace

bool parseRefText(std::string_view text, bool allowWeight, PackageRef& ref, std::string& error) {
  ref = PackageRef{};
  std::string_view rest = text;
  if (allowWeight) {
    // Without allowWeight a colon stays in the text and is refused later, by the name check or as
    // a bad reference.
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      std::string weight(rest.substr(colon + 1));
      char* end = nullptr;
      errno = 0;
      long value = std::strtol(weight.c_str(), &end, 10);
      // strtol returns 0 for an empty string without complaint, hence the separate test; errno
      // catches values beyond long.
      if (weight.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        error = "bad weight '" + weight + "' in '" + std::string(text) + "'";
        return false;
      }
      ref.weight = static_cast<int32_t>(value);
      rest = rest.substr(0, colon);
    }
  }
  size_t opStart = rest.find_first_of("<>=");
  std::string_view name = rest.substr(0, opStart);
  if (!validPackageName(name, error)) return false;
  ref.name = std::string(name);
  rest.remove_prefix(name.size());
  bool haveMin = false, haveMax = false;
  while (!rest.empty()) {
    std::string_view op = rest.substr(0, 2);
    // Each bound is taken once, in either order; a repeated one, or a bare '<' or '>', falls
    // through to the error.
    if (op == ">=" && !haveMin) {
      if (!takeBound(rest, ">=", ref.minVersion, error)) return false;
      haveMin = true;
    } else if (op == "<=" && !haveMax) {
      if (!takeBound(rest, "<=", ref.maxVersion, error)) return false;
      haveMax = true;
    } else if (rest[0] == '=' && !haveMin && !haveMax) {
      if (!takeBound(rest, "=", ref.minVersion, error)) return false;
      ref.maxVersion = ref.minVersion;
      // Setting both flags makes a further operator fail, as in "base=6.40<=6.45".
      haveMin = haveMax = true;
    } else {
      error = "bad reference '" + std::string(text) +
              "' (use NAME, NAME>=V, NAME<=V, NAME=V or NAME>=V<=V)";
      return false;
    }
  }
  if (haveMin && haveMax && ref.minVersion > ref.maxVersion) {
    error = "empty version range in '" + std::string(text) + "'";
    return false;
  }
  return true;
}

std::string describeRef(const PackageRef& ref, bool withWeight) {
  std::string text = ref.name;
  // Equal bounds print in the short form, so "base>=6.40<=6.40" comes back as "base=6.40".
  if (ref.minVersion != 0 && ref.minVersion == ref.maxVersion) {
    text += "=" + formatVersion(ref.minVersion);
  } else {
    if (ref.minVersion != 0) text += ">=" + formatVersion(ref.minVersion);
    if (ref.maxVersion != 0) text += "<=" + formatVersion(ref.maxVersion);
  }
  if (withWeight) text += ":" + std::to_string(ref.weight);
  return text;
}

}  // namespace qv
