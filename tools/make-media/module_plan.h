#pragma once
// Which module files of a Debian kernel go where in a netboot image. Every
// path the installer's lists name gets the Debian module that serves it (the
// same path, or a substitute where Debian's layout differs); the modules those
// need but the lists do not name are loaded by the image's pre-init, before
// the installer starts.
#include <string>
#include <vector>

namespace qv::media {

struct ModuleSubstitute {
  const char* listPath;    // as the installer's list names it
  const char* debianPath;  // the Debian module placed there
  const char* why;
};
// Where the Debian kernel's module sits elsewhere or is another driver.
extern const ModuleSubstitute kModuleSubstitutes[];
extern const size_t kModuleSubstituteCount;

struct ModulePlan {
  struct Placement {
    std::string imagePath;  // relative to lib/modules/<release>
    std::string source;     // relative to the kernel tree's module directory
    // At a path of the disk-driver or USB list: what a drivers package
    // carries (make-media drivers).
    bool driverList = false;
  };
  std::vector<Placement> placements;
  // For the pre-init, in load order (what a module needs comes first).
  std::vector<std::string> preinitModules;
  // List paths this kernel has no module for (left out, as on a real image).
  std::vector<std::string> absent;
  // Modules needed by listed ones that themselves need a listed module, so
  // the pre-init cannot load them first ("name (needs other)").
  std::vector<std::string> unloadable;
  // Modules asked for if present that this kernel has no file of.
  std::vector<std::string> notPreloaded;
};

// preloads: further modules (by name) for the pre-init, with everything
// they need, listed modules included; a name this kernel has no module of
// fails. preloadsIfPresent: the same for modules an image carries where the
// kernel has them; the others go to notPreloaded. Prints what went wrong.
bool planModules(const std::string& moduleDirectory, const std::vector<std::string>& preloads, ModulePlan& plan,
                 const std::vector<std::string>& preloadsIfPresent = {});

// For an image whose disk and USB drivers come in a drivers package: removes
// the placements at disk-driver and USB list paths, except those of modules
// the pre-init loads (a preloaded module needs them). The pre-init runs
// before any package arrives, so those must stay in the image; their paths
// go to kept. Returns how many placements were removed.
size_t leaveOutDriverLists(ModulePlan& plan, std::vector<std::string>& kept);

}  // namespace qv::media
